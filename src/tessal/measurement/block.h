// The runtime every measurement block stands on. A block exchanges traffic with the peer, records
// rows and ships them as fragments when flushed. The probe builds one BlockEnv per agent session,
// turns each line task or test phase into a BlockSpec, creates the block through the block
// catalogue, runs it as a RunningBlock, flushes it and stops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/core/log.h"
#include "corvan/core/scoped_registration.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/fragment_sink.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/protocol/kinds.h"
#include "tessal/protocol/params.h"
#include "tessal/protocol/raw_chunk.h"

namespace tessal::measurement {

class UdpMux;
// One inbound data-plane TCP connection as an agent's acceptor hands it to a listener block.
class TcpConnection;

// A block that cannot run: no data session, no peer address, no valid port. Its owner keeps it,
// its flush ships what it has and stopping it swallows the fault.
class BlockFaultException : public corvan::core::Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "BlockFaultException"; }
};

// What a flush is for: a periodic one ships what a block has so far, the final one ends a test
// phase (and may count what the peer says it sent).
enum class FlushMode { kPeriodic, kFinal };

class IBlock {
 public:
  virtual ~IBlock() = default;

  // Runs the measurement until `token` is cancelled (or the block's own work is done). Ends
  // normally on cancellation; BlockFaultException when the block cannot run.
  virtual boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) = 0;

  // Ships the rows gathered so far and returns the number of fragments shipped. `mode` says
  // whether this is the final flush of a test phase. `peer_sent_count` is the number of
  // packets the peer reports to have sent (0 on periodic flushes). Safe to call at any time from
  // any thread: while the block runs and after it stopped.
  virtual std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) = 0;

  // Ends the block's own requests while it goes on receiving until it is stopped, so that the
  // replies to its last requests still arrive: a request without a reply then means a lost
  // packet, never one cut off by the stop. True when replies may still come (the owner then waits
  // its grace before the stop); blocks that send no requests of their own keep the default.
  virtual bool StopSending() { return false; }
};

// A resolved request to run one block. Immutable.
class BlockSpec {
 public:
  // Nothing when the kind is unknown or the supplied parameters (nullptr: none) do not resolve
  // against it; why is not passed on.
  static std::optional<BlockSpec> TryCreate(std::string_view kind_id,
                                            const boost::json::object* supplied,
                                            std::uint32_t stream_id, std::int32_t port,
                                            FragmentScope scope);

  const protocol::KindSpec& Kind() const noexcept { return *kind_; }
  // Every parameter of the kind, supplied or defaulted.
  const protocol::ParamValues& Params() const noexcept { return params_; }
  const FragmentScope& Scope() const noexcept { return scope_; }
  // The UDP dispatch key, the stream id of TCP link hellos and the key of test phases.
  std::uint32_t StreamId() const noexcept { return stream_id_; }
  // The agent's port as requested; 0 means the "port" parameter (see BlockBase::DialPort).
  std::int32_t Port() const noexcept { return port_; }

  // "udp_echo|7443|port=7443,rate_hz=10,size=64": kind, port and every resolved parameter by
  // name, as its JSON text. Equal for equal requests however the parameters were given.
  std::string Signature() const;
  // The stream id, "|" and the signature: a line task whose key changes is restarted.
  std::string Key() const;

 private:
  BlockSpec(const protocol::KindSpec& kind, protocol::ParamValues params, FragmentScope scope,
            std::uint32_t stream_id, std::int32_t port)
      : kind_(&kind),
        params_(std::move(params)),
        scope_(std::move(scope)),
        stream_id_(stream_id),
        port_(port) {}

  const protocol::KindSpec* kind_;
  protocol::ParamValues params_;
  FragmentScope scope_;
  std::uint32_t stream_id_;
  std::int32_t port_;
};

// Handles one inbound TCP connection of a listener block; the task ends when the listener is
// done with it.
using TcpResponder = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<TcpConnection> connection, corvan::core::CancelToken token)>;

// Where an agent's TCP listener blocks register their responders, by stream id. The newest live
// registration of a stream id answers; ending a registration removes only its own entry, so the
// previous one that is still live answers again. Thread-safe.
class TcpResponders : public std::enable_shared_from_this<TcpResponders> {
 public:
  // Removes one entry, unless the registry is gone already.
  struct Removal {
    void operator()() const noexcept {
      if (auto registry = owner.lock()) registry->Remove(stream_id, id);
    }
    std::weak_ptr<TcpResponders> owner;
    std::uint32_t stream_id;
    std::uint64_t id;
  };
  using Registration = corvan::core::ScopedRegistration<Removal>;

  static std::shared_ptr<TcpResponders> Create() {
    return std::shared_ptr<TcpResponders>(new TcpResponders());
  }

  [[nodiscard]] Registration Register(std::uint32_t stream_id, TcpResponder responder);
  // The responder that answers this stream id, if any.
  std::optional<TcpResponder> Find(std::uint32_t stream_id) const;

 private:
  TcpResponders() = default;
  void Remove(std::uint32_t stream_id, std::uint64_t id) noexcept;

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  // Per stream id, the live registrations oldest first.
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, TcpResponder>>> entries_;
};

// What every block of one agent session shares. Filled once when the session is set up; blocks
// keep a copy, so the shared pieces live as long as the last block that uses them (a block
// abandoned by its stop may outlive the session).
struct BlockEnv {
  // The session's clock: timestamps, timers and delays.
  std::shared_ptr<const MonoClock> clock;
  std::shared_ptr<corvan::core::INodeLog> log;
  // The session's current data-plane session, or nullptr.
  std::function<std::shared_ptr<const DataSession>()> sessions;
  std::shared_ptr<UdpMux> udp;
  // An agent's admission policy; the probe sets none.
  std::shared_ptr<IAdmission> admission;
  // Counters of the TCP listener side; nothing in the probe reads them.
  std::shared_ptr<DataPlaneCounters> counters = std::make_shared<DataPlaneCounters>();
  // Where TCP listener blocks register; the probe sets none.
  std::shared_ptr<TcpResponders> tcp_responders;
  // The agent's address (the remote end of the control connection); every dialer targets it.
  std::optional<boost::asio::ip::address> peer_address;
  // SHA-256 pin of the agent's TLS public key, for TLS data links.
  std::optional<std::vector<std::uint8_t>> peer_spki;
  std::shared_ptr<IFragmentSink> sink;
  // Rate cap of bulk senders.
  double max_test_mbps = 100.0;
  // Packet-rate cap that sizes UDP train rows.
  std::int64_t max_total_pps = 20000;
};

// The base of every block: its environment and block spec, and the helpers blocks share.
class BlockBase : public IBlock {
 public:
  const BlockEnv& Env() const noexcept { return env_; }
  const BlockSpec& Spec() const noexcept { return spec_; }

  // Ships nothing; every listener keeps it.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

 protected:
  BlockBase(BlockEnv env, BlockSpec spec) : env_(std::move(env)), spec_(std::move(spec)) {}

  // The agent's port this block dials: the block spec's port, or the resolved "port" parameter when
  // the block spec gives 0. A port outside 1..65535 is never narrowed: it logs one warn line
  // ("invalid port") and throws BlockFaultException("invalid port"). Call it once, at start.
  std::uint16_t DialPort() const;

  // The peer's address with `port`. Throws BlockFaultException("the peer's address is unknown")
  // when the environment has none.
  template <class Protocol>
  typename Protocol::endpoint TargetEndpoint(std::uint16_t port) const {
    if (!env_.peer_address) throw BlockFaultException("the peer's address is unknown");
    return typename Protocol::endpoint(*env_.peer_address, port);
  }

  // Ships one fragment: `rows` first, then `further`, stamped with the kind, scope, resolved
  // parameters and port of the block spec. Its start is the first row's `time_column` (now when
  // there is no row or no such column), its duration the span to the last row's, in whole ms.
  void Ship(protocol::RawStream rows, std::string_view time_column,
            std::vector<protocol::RawStream> further = {}) const;

  // Waits on the block clock's time source until `token` is cancelled, then ends normally. The
  // body of listeners and of blocks that only react to received packets.
  boost::asio::awaitable<void> WaitUntilCancelledAsync(corvan::core::CancelToken token) const;

 private:
  BlockEnv env_;
  BlockSpec spec_;
};

// A started block with its own cancellation, linked to nothing: cancelling a session does not
// stop its blocks, only StopAsync does.
class RunningBlock {
 public:
  // How long StopAsync waits for the block's task.
  static constexpr std::chrono::seconds kStopBound{5};

  // Starts `block`'s RunAsync on `executor` and returns at once. `key` is the owner's name of the
  // block (the probe passes BlockSpec::Key). The stop bound runs on `stop_time`, the system
  // clock unless a test gives its own.
  static std::shared_ptr<RunningBlock> Start(
      const boost::asio::any_io_executor& executor, std::shared_ptr<IBlock> block, std::string key,
      corvan::core::ITimeSource& stop_time = corvan::core::SystemTimeSource::Instance());

  RunningBlock(const RunningBlock&) = delete;
  RunningBlock& operator=(const RunningBlock&) = delete;
  ~RunningBlock() = default;

  const std::shared_ptr<IBlock>& Block() const noexcept { return block_; }
  const std::string& Key() const noexcept { return key_; }
  // The task of the block's RunAsync.
  const corvan::core::Task<void>& RunTask() const noexcept { return run_task_; }

  // Cancels the block (its cancellation callbacks have run when this goes on), waits for its task
  // at most kStopBound and releases the cancellation. Cancellation, time-outs and
  // BlockFaultException are swallowed; any other failure of the block is rethrown unchanged. A
  // block still running after the bound is abandoned: it runs on until it notices, and its rows
  // stay readable through Flush. Never ships anything.
  boost::asio::awaitable<void> StopAsync();

  // Releases the cancellation, for an owner that drops the block without stopping it.
  void Dispose() noexcept;

 private:
  RunningBlock(std::shared_ptr<IBlock> block, std::string key,
               corvan::core::ITimeSource& stop_time);

  std::shared_ptr<IBlock> block_;
  std::string key_;
  corvan::core::ITimeSource& stop_time_;
  corvan::core::Task<void> run_task_;
  std::mutex mutex_;
  std::optional<corvan::core::CancelSource> cts_;  // none once released
  corvan::core::CancelToken token_;
};

}  // namespace tessal::measurement
