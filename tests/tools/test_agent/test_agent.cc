/*
 * Plays the agent's side for a probe inside the test process: it accepts TLS connections, answers
 * the handshake and turns a connection that passes into a session. A connection runs through
 * AcceptLoopAsync and ServeAsync into the RPC loop; binary frames go to OnChunkFrameAsync, which
 * checks, stores and acknowledges chunks, while listener blocks serve the measurement traffic.
 * Test threads use AgentSession and TestAgent, whose calls spawn work on the pool and block for
 * it, so they do not belong in code running on the strand they wait for. State shared by the two
 * sides is kept under mutexes, and changes made through Update wake waiting tests.
 */
#include "test_agent.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvan/core/base64.h"
#include "corvan/core/json.h"
#include "corvan/core/json_record.h"
#include "corvan/core/runtime.h"
#include "corvan/identity/node_identity.h"
#include "corvan/link/tls_frame_transport.h"
#include "corvan/rpc/rpc_records.h"
#include "corvan/rpc/rpc_router.h"
#include "corvan/rpc/rpc_session.h"
#include "support/link/handshake_test_agent.h"
#include "support/link/tls_test_util.h"
#include "tessal/measurement/agent_side/tcp_acceptor.h"
#include "tessal/measurement/agent_side/train_listener.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/protocol/chunk_id.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::test_agent {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace link = corvan::link;
namespace rpc = corvan::rpc;
using asio::ip::tcp;

// ---- chunks ----

namespace {

// A member that is missing and one of another type both give nullopt, so a malformed header does
// not throw here. An empty string is still a value.
std::optional<std::string> OptionalString(const boost::json::object& header, const char* name) {
  const boost::json::value* value = header.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

// A missing kind reads as an empty string. The two ids below keep absence apart from emptiness,
// because ReadChunkFrame tests which of them is present.
std::string Chunk::Kind() const { return OptionalString(Header(), "kind").value_or(""); }
std::optional<std::string> Chunk::TaskId() const { return OptionalString(Header(), "task_id"); }
std::optional<std::string> Chunk::TestId() const { return OptionalString(Header(), "test_id"); }
// Takes the number only when it is held as a signed 64-bit integer; a phase written as 1.0 is
// parsed as a double and gives nullopt.
std::optional<std::int64_t> Chunk::Phase() const {
  const boost::json::value* value = Header().if_contains("phase");
  if (value == nullptr || !value->is_int64()) return std::nullopt;
  return value->get_int64();
}
// Rows and Column look at the first stream alone. A chunk whose container could not be decoded has
// no streams and gives 0 here and null there.
std::int64_t Chunk::Rows() const {
  return decoded.streams.empty() ? 0 : decoded.streams.front().count;
}
// The pointer leads into this chunk's own decoded data, so it is good only while the chunk lives
// and is not changed.
const protocol::testing::DecodedColumn* Chunk::Column(std::string_view name) const {
  if (decoded.streams.empty()) return nullptr;
  for (const auto& column : decoded.streams.front().columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// Pairs t1 and t4 row by row up to the shorter column. A chunk without both columns, such as one
// of another kind, gives default figures, so callers can pass in whatever arrived.
EchoFigures EchoFiguresOf(const Chunk& chunk) {
  EchoFigures figures;
  const auto* t1 = chunk.Column("t1");
  const auto* t4 = chunk.Column("t4");
  if (t1 == nullptr || t4 == nullptr) return figures;
  std::vector<std::int64_t> rtts;
  for (std::size_t i = 0; i < t1->values.size() && i < t4->values.size(); ++i) {
    if (t1->values[i] && t4->values[i]) {
      rtts.push_back(*t4->values[i] - *t1->values[i]);
    } else {
      // Either time missing makes the row a lost one, so answered plus lost is the number of rows
      // compared.
      ++figures.lost;
    }
  }
  figures.answered = static_cast<std::int64_t>(rtts.size());
  if (!rtts.empty()) {
    // Only the middle element has to be in its place, so a full sort is not needed. With an even
    // count the upper middle is taken: round trips of 90 and 50 have size 2, index 1, and give 90.
    std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
    figures.median_rtt_us = rtts[rtts.size() / 2];
  }
  return figures;
}

// ---- the agent ----

// The agent keeps its own data-plane log quiet: the probe's log is what the tests read.
class QuietLog final : public core::INodeLog {
 public:
  void Log(core::NodeLogLevel, std::string_view,
           std::span<const core::LogField>) noexcept override {}
};

// Listener blocks ship nothing: an agent's listeners are never flushed here.
class NoSink final : public measurement::IFragmentSink {
 public:
  void Ship(std::string_view, const measurement::FragmentScope&,
            std::span<const protocol::RawStream>, const boost::json::object*, std::int64_t,
            std::int32_t, std::int32_t) override {}
};

// The data sessions of every connected probe, for the agent's TCP acceptor.
class SessionRegistry final : public measurement::IDataSessions {
 public:
  // Hands out shared ownership, so a session found here stays usable even if Remove drops it from
  // the map a moment later. An unknown id gives null.
  std::shared_ptr<const measurement::DataSession> Find(std::uint64_t id) const override {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
  }
  void Add(std::shared_ptr<const measurement::DataSession> session) {
    std::lock_guard lock(mutex_);
    // std::move is only a cast at this point; the pointer is emptied inside the assignment, after
    // session->id has been read for the key. A second session with the same id would replace the
    // first.
    sessions_[session->id] = std::move(session);
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const measurement::DataSession>> sessions_;
};

// What the sessions share with their agent; outlives every session.
struct AgentShared {
  AgentOptions options;
  // Guards agent_list and the probe's id and public key in options, which the test may change
  // while connections are being served. The other options are set in the TestAgent constructor and
  // read without the lock.
  mutable std::mutex mutex;
  std::optional<protocol::ProbeAgentsResult> agent_list;

  // Borrowed from the TestAgent constructor's caller; the pool has to outlive the agent.
  core::IoPool* pool = nullptr;
  measurement::DataPlaneThread plane{"agent-plane"};
  std::shared_ptr<const measurement::MonoClock> clock =
      std::make_shared<const measurement::MonoClock>(core::SystemTimeSource::Instance());
  std::shared_ptr<core::INodeLog> log = std::make_shared<QuietLog>();
  std::shared_ptr<measurement::IFragmentSink> sink = std::make_shared<NoSink>();
  std::shared_ptr<measurement::TcpResponders> responders = measurement::TcpResponders::Create();
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  // Declared last and so destroyed first, while the registry and responders it was given are still
  // held here.
  std::unique_ptr<measurement::TcpAcceptor> tcp;
};

// One listener block of a session, for a line task or a phase.
struct Listener {
  std::string kind;
  std::shared_ptr<measurement::RunningBlock> running;
  // Counter readings taken when the listener started. The counters cover more than this listener,
  // so WaitForPhaseTraffic looks at the difference: 500 packets at the start and 520 now count as
  // 20.
  std::int64_t packets_at_start = 0;
  std::int64_t accepted_at_start = 0;
};

// Everything one session owns. ServeAsync builds it and moves it into the AgentSession, while the
// RPC handlers and the frame callback work on it through a raw pointer. The listener map and the
// train times have their own mutex, apart from the one guarding what the tests read, such as
// chunks and counts.
struct AgentSession::Impl {
  std::shared_ptr<AgentShared> agent;
  asio::any_io_executor strand;
  std::unique_ptr<rpc::RpcSession<Impl*>> rpc;
  std::string probe_id;
  core::Task<void> run;

  // The data plane of the session: its key, its own UDP socket and its listener blocks.
  std::shared_ptr<const measurement::DataSession> data;
  // The mux is constructed from single and counters. Both are declared before it, so they are
  // destroyed after this struct has let go of the mux.
  std::unique_ptr<measurement::SingleSession> single;
  measurement::DataPlaneCounters counters;
  std::shared_ptr<measurement::UdpMux> mux;
  core::CancelSource mux_stop;
  core::Task<void> mux_task;
  asio::ip::address probe_address;
  std::mutex listeners_mutex;
  // The flag lets a line task and a phase use the same stream number at once: {false, 3} and
  // {true, 3} are two entries.
  std::map<std::pair<bool, std::uint32_t>, Listener> listeners;  // (phase?, stream id)
  // Send times of ended train phases, by "<test id>/<phase>"; under `listeners_mutex`.
  std::map<std::string, std::vector<std::optional<std::int64_t>>> train_send_times;

  measurement::BlockEnv ListenerEnv() const {
    measurement::BlockEnv env;
    env.clock = agent->clock;
    env.log = agent->log;
    // The lambda holds its own shared pointer, so a block can ask for the session's data without
    // reaching back into this struct. It yields this one session and no other.
    env.sessions = [session = data] { return session; };
    env.udp = mux;
    env.tcp_responders = agent->responders;
    env.peer_address = probe_address;
    env.sink = agent->sink;
    return env;
  }

  // Starts the listener of `kind` on `stream`, unless one of that kind runs there already.
  // Starts the listener of `kind` on `stream`, unless one of that kind runs there already;
  // true when it started one.
  bool StartListener(bool phase, const std::string& kind, std::uint32_t stream,
                     const protocol::ParamMap& params);
  void StopListener(bool phase, std::uint32_t stream);
  asio::awaitable<void> StopListenerAsync(bool phase, std::uint32_t stream);
  asio::awaitable<void> StopDataPlaneAsync();

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Chunk> chunks;
  bool closed = false;
  int clock_requests = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> clock_rounds;  // (probe's t0, agent's reading)
  int agent_list_requests = 0;

  // Notifies after the lock is released, so a woken waiter can take it at once. The change must
  // not call Update or a getter of the session, as the mutex is not recursive.
  template <class F>
  void Update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace {

using SessionState = AgentSession::Impl*;

// Counts from the epoch of Clock, so a value has meaning only against other readings of that
// clock. Parts of a microsecond are cut off.
std::int64_t AgentMonoUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Writes the high half of each byte first and keeps leading zeros: 0x0F gives "0f", so the text is
// twice as long as the input.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Reads one binary frame of the probe: a tagged outbox entry holding a raw chunk container.
Chunk ReadChunkFrame(const rpc::SharedBytes& payload, const std::string& agent_id,
                     const std::string& probe_id) {
  // Defects of the frame are written into problem and not thrown, and the first one found ends the
  // checks. What was read before it stays in the chunk for the test to look at; an empty problem
  // is the condition for an ack.
  Chunk chunk;
  const auto bytes = payload.Span();
  // The fixed offsets below need this check first: the tag is byte 0, the id bytes 1 to 16, and
  // the container starts at byte 17.
  if (bytes.size() < link::TaggedFrame::kHeaderSize) {
    chunk.problem = "frame shorter than its tag and id";
    return chunk;
  }
  if (bytes[0] != link::TaggedFrame::kRawChunkTag) {
    chunk.problem = "frame tag is not that of a raw chunk";
    return chunk;
  }
  std::copy(bytes.begin() + 1, bytes.begin() + 17, chunk.frame_id.begin());
  chunk.frame_id_text = protocol::ChunkId(chunk.frame_id).ToString();
  try {
    chunk.decoded = protocol::testing::DecodeRawChunk(bytes.subspan(17));
  } catch (const std::exception& e) {
    chunk.problem = std::string("container: ") + e.what();
    return chunk;
  }
  // Must come before the member checks, which read the header as an object.
  if (!chunk.decoded.header.is_object()) {
    chunk.problem = "header is not an object";
    return chunk;
  }
  const auto& header = chunk.Header();
  // An empty optional never equals a string, so a missing member is reported in the same way as a
  // wrong one. The same holds for the two ids after it.
  if (OptionalString(header, "chunk_id") != chunk.frame_id_text) {
    chunk.problem = "chunk_id differs from the frame id";
  } else if (OptionalString(header, "probe_id") != probe_id) {
    chunk.problem = "probe_id differs from the session's probe";
  } else if (OptionalString(header, "agent_id") != agent_id) {
    chunk.problem = "agent_id differs from this agent";
  } else if (chunk.TaskId().has_value() == chunk.TestId().has_value()) {
    // The two has_value results are equal when both ids are present and also when neither is, so
    // this covers both cases.
    chunk.problem = "a chunk belongs to a task or to a test";
  }
  return chunk;
}

asio::awaitable<core::Result<protocol::ClockResult>> HandleClock(SessionState& impl,
                                                                 protocol::ClockParams params,
                                                                 core::CancelToken) {
  bool answer = true;
  // The request is counted before the option decides, so a refused one shows up in ClockRequests
  // but leaves no entry in ClockRounds.
  impl->Update([&] {
    ++impl->clock_requests;
    answer = impl->agent->options.answer_clock;
  });
  if (!answer) {
    co_return core::Result<protocol::ClockResult>::Fail(core::ErrorCode::Unsupported,
                                                        "no clock here");
  }
  protocol::ClockResult result;
  // The shift makes the agent's clock look wrong by a known amount: with 5000, a reading of
  // 1000000 is answered, and recorded below, as 1005000.
  result.agent_mono_us = AgentMonoUs() + impl->agent->options.clock_shift_us;
  impl->Update(
      [&] { impl->clock_rounds.emplace_back(params.probe_mono_us, result.agent_mono_us); });
  co_return core::Result<protocol::ClockResult>::Ok(result);
}

asio::awaitable<core::Result<protocol::ProbeAgentsResult>> HandleAgents(SessionState& impl,
                                                                        protocol::ProbeAgentsParams,
                                                                        core::CancelToken) {
  impl->Update([&] { ++impl->agent_list_requests; });
  std::optional<protocol::ProbeAgentsResult> list;
  {
    std::lock_guard lock(impl->agent->mutex);
    // Copied out so that the lock is gone before the coroutine ends. A list set by SetAgentList is
    // seen by the next request; until one is set, the answer is NotFound.
    list = impl->agent->agent_list;
  }
  if (!list) {
    co_return core::Result<protocol::ProbeAgentsResult>::Fail(core::ErrorCode::NotFound,
                                                              "no agent list");
  }
  co_return core::Result<protocol::ProbeAgentsResult>::Ok(*list);
}

std::shared_ptr<const rpc::RpcRouter<SessionState>> AgentRouter() {
  // Built on first use, which the language makes thread-safe for a static local, and then shared
  // as const by the sessions. The handlers keep no state of their own; they get the session
  // through SessionState.
  static const auto router = [] {
    auto r = std::make_shared<rpc::RpcRouter<SessionState>>();
    r->On<protocol::ClockParams, protocol::ClockResult>("tessal.clock", HandleClock);
    r->On<protocol::ProbeAgentsParams, protocol::ProbeAgentsResult>("tessal.probe.agents",
                                                                    HandleAgents);
    return std::shared_ptr<const rpc::RpcRouter<SessionState>>(std::move(r));
  }();
  return router;
}

asio::awaitable<void> SendNotificationAsync(rpc::IRpcTransport& transport, std::string method,
                                            boost::json::value params, core::CancelToken token) {
  // The method and params are taken by value because the coroutine may start after the caller's
  // expression has ended. The transport is a reference and has to stay alive until the send is
  // done.
  rpc::RpcMessage message;
  message.method = std::move(method);
  message.params = std::move(params);
  co_await transport.SendAsync(rpc::RpcFrame::FromText(core::ToJson(message)), token);
}

// Checks, records and (when asked to) acknowledges one chunk frame.
asio::awaitable<void> OnChunkFrameAsync(SessionState impl, const AgentSession* session,
                                        rpc::SharedBytes payload, core::CancelToken token) {
  Chunk chunk = ReadChunkFrame(payload, impl->agent->options.agent_id, impl->probe_id);
  // A chunk with a problem is stored like the others but gets no ack, even when acks are switched
  // on.
  const bool ack = impl->agent->options.ack_chunks && chunk.problem.empty();
  // Copied now, since the chunk is moved into the list before the ack is built.
  const std::string id_text = chunk.frame_id_text;
  // Called before the chunk is stored, so a test that finds the chunk in Chunks knows that this
  // callback has returned for it.
  if (impl->agent->options.on_chunk) impl->agent->options.on_chunk(*session, chunk);
  impl->Update([&] { impl->chunks.push_back(std::move(chunk)); });
  if (!ack) co_return;
  boost::json::object params;
  params["ids"] = boost::json::array{boost::json::value(id_text)};
  co_await SendNotificationAsync(impl->rpc->Transport(), "corvan.outbox.ack",
                                 boost::json::value(std::move(params)), token);
}

}  // namespace

// ---- AgentSession ----

AgentSession::AgentSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here and not in the header, because the unique_ptr can delete Impl only where its type
// is complete.
AgentSession::~AgentSession() = default;

// Each session has a UDP mux with a port of its own, while TcpPort is the same for the sessions of
// one agent.
std::int32_t AgentSession::DataPort() const {
  const auto ports = impl_->mux->BoundPorts();
  return ports.empty() ? 0 : ports.front();
}

std::int32_t AgentSession::TcpPort() const { return impl_->agent->tcp->Port(); }

// Goes by the prefix alone: udp_train and udp_echo get the session's UDP port, while connect, hold
// and an empty kind get the TCP port.
std::int32_t AgentSession::PortFor(std::string_view kind) const {
  return kind.starts_with("udp_") ? DataPort() : TcpPort();
}

// Polls every 20 ms until the phase's listener shows traffic or the bound runs out. What counts
// depends on the listener: a train has to finish its task, other UDP kinds need the given number
// of packets, and TCP kinds need one accepted connection. Without a phase listener on the stream
// it returns false at once.
bool AgentSession::WaitForPhaseTraffic(std::uint32_t stream, std::int64_t packets,
                                       std::chrono::milliseconds bound) {
  const auto give_up = Clock::now() + bound;
  while (Clock::now() < give_up) {
    {
      // Held for one look at the map and dropped before the sleep, so that another thread can
      // start or stop listeners in between.
      std::lock_guard lock(impl_->listeners_mutex);
      const auto found = impl_->listeners.find({true, stream});
      if (found == impl_->listeners.end()) return false;
      const Listener& listener = found->second;
      // A train is judged by the end of its own task, so the packets argument plays no part for
      // it.
      if (dynamic_cast<measurement::TrainListener*>(listener.running->Block().get()) != nullptr) {
        if (listener.running->RunTask().IsDone()) return true;
      } else if (PortFor(listener.kind) == DataPort()) {
        if (impl_->mux->Counters().packets_in.load() - listener.packets_at_start >= packets) {
          return true;
        }
      } else if (impl_->agent->tcp->Seen().accepted.load() > listener.accepted_at_start) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::size_t AgentSession::ListenerCount() const {
  std::lock_guard lock(impl_->listeners_mutex);
  return impl_->listeners.size();
}

bool AgentSession::Impl::StartListener(bool phase, const std::string& kind, std::uint32_t stream,
                                       const protocol::ParamMap& params) {
  const measurement::BlockPair* pair = measurement::BlockCatalog::Find(kind);
  // An unknown kind, or one without a listener side, changes nothing: whatever runs on the stream
  // stays.
  if (pair == nullptr || pair->listener == nullptr) return false;
  {
    std::lock_guard lock(listeners_mutex);
    const auto found = listeners.find({phase, stream});
    // For a phase, a listener of whatever kind on the stream ends the call. For a line task only
    // one of the same kind does; a stream that changes from udp_echo to tcp_echo goes on and has
    // its old listener replaced.
    if (found != listeners.end() && (phase || found->second.kind == kind)) return false;
  }
  // The lock above has to be released by now: StopListenerAsync takes the same mutex on a pool
  // thread while this thread waits for it, and holding it here would block both.
  StopListener(phase, stream);
  // The listener takes what the probe's block takes, minus what only the probe reads.
  protocol::ParamMap supplied = params;
  measurement::FragmentScope scope;
  scope.test = protocol::TestId("agent");
  std::optional<measurement::BlockSpec> spec =
      measurement::BlockSpec::TryCreate(kind, &supplied, stream, 0, std::move(scope));
  // Params that make no valid spec start nothing, and the stream is then without a listener.
  if (!spec) return false;
  auto block = pair->listener(ListenerEnv(), *spec);
  auto running =
      measurement::RunningBlock::Start(agent->pool->GetExecutor(), std::move(block), spec->Key());
  std::lock_guard lock(listeners_mutex);
  // The callers send their request to the probe after this returns, so the readings taken here lie
  // below the traffic that the request sets off.
  listeners[{phase, stream}] = Listener{kind, std::move(running), mux->Counters().packets_in.load(),
                                        agent->tcp->Seen().accepted.load()};
  return true;
}

// The blocking form for test threads. Coroutines, such as StopDataPlaneAsync, await
// StopListenerAsync so that no pool thread sits waiting.
void AgentSession::Impl::StopListener(bool phase, std::uint32_t stream) {
  core::Spawn(agent->pool->GetExecutor(), StopListenerAsync(phase, stream)).Get();
}

asio::awaitable<void> AgentSession::Impl::StopListenerAsync(bool phase, std::uint32_t stream) {
  std::shared_ptr<measurement::RunningBlock> running;
  {
    std::lock_guard lock(listeners_mutex);
    const auto found = listeners.find({phase, stream});
    if (found == listeners.end()) co_return;
    // The entry leaves the map before the stop is awaited. A second caller for the same stream
    // then finds nothing and returns, and the mutex is not held across a suspension, after which
    // another thread might resume.
    running = std::move(found->second.running);
    listeners.erase(found);
  }
  try {
    co_await running->StopAsync();
  } catch (const std::exception&) {
    // A listener that failed has stopped all the same.
  }
}

asio::awaitable<void> AgentSession::Impl::StopDataPlaneAsync() {
  std::vector<std::pair<bool, std::uint32_t>> keys;
  {
    // Only the keys are copied here. StopListenerAsync takes this mutex and erases from the map,
    // so it cannot be awaited while the loop holds the lock and an iterator.
    std::lock_guard lock(listeners_mutex);
    for (const auto& [key, listener] : listeners) keys.push_back(key);
  }
  for (const auto& [phase, stream] : keys) co_await StopListenerAsync(phase, stream);
  // The mux goes after the listeners, because they were given it in ListenerEnv. Its task has to
  // end before Dispose, and the session leaves the registry last.
  mux_stop.Cancel();
  if (mux_task.Valid()) co_await mux_task.WaitAsync();
  if (mux) mux->Dispose();
  if (data) agent->registry->Remove(data->id);
}

// Needs credentials_ to be filled, which ServeAsync does before it puts the session in the list
// that WaitForSession reads.
std::string AgentSession::SessionIdHex() const { return Hex(credentials_->SessionId()); }

AgentSession::JsonResult AgentSession::Request(const std::string& method,
                                               boost::json::value params) {
  auto work = impl_->rpc->RequestAsync(method, std::move(params), {});
  // The request runs on the connection's strand while the calling thread blocks for the reply.
  // Called from code on that strand, Get would wait for work that cannot start.
  return core::Spawn(impl_->strand, std::move(work)).Get();
}

// Returns when the message has been sent, which says nothing about whether the probe has acted on
// it.
void AgentSession::Notify(const std::string& method, boost::json::value params) {
  auto work = SendNotificationAsync(impl_->rpc->Transport(), method, std::move(params), {});
  core::Spawn(impl_->strand, std::move(work)).Get();
}

// Starts listeners before the request, so that the probe's first packets find one, and stops those
// of dropped tasks after the reply, whatever it says. With line streams 1 and 2 running and a
// document naming 2 and 3, it starts 3, keeps 2 if its kind is the same, and stops 1 at the end.
AgentSession::JsonResult AgentSession::SyncLineTasks(std::int64_t version,
                                                     const boost::json::value& doc) {
  // A copy, because ports are filled in below and the caller's document must stay as it is.
  boost::json::value sent = doc;
  std::set<std::uint32_t> streams;
  if (sent.is_object() && sent.as_object().contains("tasks") &&
      sent.as_object()["tasks"].is_array()) {
    for (boost::json::value& entry : sent.as_object()["tasks"].as_array()) {
      if (!entry.is_object()) continue;
      boost::json::object& task = entry.as_object();
      const boost::json::value* kind = task.if_contains("kind");
      const boost::json::value* stream = task.if_contains("stream_id");
      // Such an entry still goes to the probe unchanged, so a test can send a malformed document;
      // it just gets no port and no listener.
      if (kind == nullptr || !kind->is_string() || stream == nullptr || !stream->is_number()) {
        continue;
      }
      const std::string kind_text(kind->get_string());
      // Throws for a number that does not fit exactly, such as -1 or 1.5, and the request is then
      // not sent.
      const auto stream_id = stream->to_number<std::uint32_t>();
      // A port already in the document wins, so a test can send a task to another port.
      if (!task.contains("port")) task["port"] = PortFor(kind_text);
      protocol::ParamMap params;
      if (const auto* p = task.if_contains("params"); p != nullptr && p->is_object()) {
        params = p->as_object();
      }
      impl_->StartListener(false, kind_text, stream_id, params);
      streams.insert(stream_id);
    }
  }
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    for (const auto& [key, listener] : impl_->listeners) {
      // Phase listeners are passed over; they end with their phase and not with the line task set.
      // The streams are only collected here, as StopListener needs the mutex held by this loop.
      if (!key.first && !streams.contains(key.second)) gone.push_back(key.second);
    }
  }
  boost::json::object params;
  params["type"] = "line_task_set";
  params["version"] = version;
  params["doc"] = std::move(sent);
  JsonResult result = Request("corvan.state.sync", boost::json::value(std::move(params)));
  for (std::uint32_t stream : gone) impl_->StopListener(false, stream);
  return result;
}

AgentSession::JsonResult AgentSession::StartPhase(const protocol::TestPhaseStartParams& params) {
  const std::string kind = params.kind.value_or("");
  protocol::TestPhaseStartParams sent = params;
  // Port 0 stands for the agent's own port for this kind; another value is sent as given.
  if (sent.port == 0) sent.port = PortFor(kind);
  // The listener is up before the probe hears of the phase. Without params none is started, and
  // started is also false when a listener was already on the stream.
  const bool started =
      params.params && impl_->StartListener(true, kind, params.stream_id, *params.params);
  JsonResult result = Request("tessal.test.phase", rpc::ToJsonValue(sent));
  // Only a JSON true counts as accepted. An error, a missing result or a number 1 is taken as a
  // refusal.
  const bool accepted = !result.error && result.value && result.value->is_object() &&
                        result.value->as_object().contains("accepted") &&
                        result.value->as_object().at("accepted") == true;
  // Takes down only what this call started. When the probe refuses a second phase on a busy
  // stream, the listener of the first one keeps running.
  if (!accepted && started) impl_->StopListener(true, params.stream_id);
  return result;
}

AgentSession::JsonResult AgentSession::EndPhase(const protocol::TestPhaseEndParams& params) {
  protocol::TestPhaseEndParams sent = params;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    const auto found = impl_->listeners.find({true, params.stream_id});
    if (found != impl_->listeners.end()) {
      // For a train the listener is the sender, so the sent count comes from it and replaces the
      // caller's value; for other kinds the caller's value goes out. This has to be read before
      // StopListener lets go of the block.
      if (auto* train =
              dynamic_cast<measurement::TrainListener*>(found->second.running->Block().get())) {
        sent.sent_count = train->SentCount();
        std::vector<std::optional<std::int64_t>> times;
        measurement::RowStore& rows = train->Rows();
        const std::int32_t t_send = rows.ColumnIndex("t_send");
        for (std::int64_t seq = 0; seq < sent.sent_count; ++seq) {
          // Adds an entry for each seq, even if the row has no time, so index 7 of the result is
          // always packet 7.
          times.push_back(rows.TryGet(seq, t_send));
        }
        // Test "a" in phase 2 is stored as "a/2", and TrainSendTimes builds the same key. Ending
        // the same phase again overwrites the entry.
        impl_->train_send_times[params.test_id.ToString() + "/" + std::to_string(params.phase)] =
            std::move(times);
      }
    }
  }
  JsonResult result = Request("tessal.test.phase_end", rpc::ToJsonValue(sent));
  // Stopped after the reply and whatever its outcome, so the listener is there while the probe
  // winds the phase down.
  impl_->StopListener(true, params.stream_id);
  return result;
}

// Sends a notification, so no result comes back. The phase's listener is left running until
// EndPhase or the end of the session stops it.
void AgentSession::Abort(const std::string& test_id) {
  boost::json::object params;
  params["test_id"] = test_id;
  Notify("tessal.test.abort", boost::json::value(std::move(params)));
}

// Returns a copy of the whole list. Chunks are only appended, so a caller may remember how many it
// has handled and go on from that index, as RunSoak does.
std::vector<Chunk> AgentSession::Chunks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->chunks;
}

bool AgentSession::WaitForChunks(const std::function<bool(const std::vector<Chunk>&)>& done,
                                 std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs with the session's mutex held: it must work on the list it is given and not
  // call Chunks, Closed or another locking method. It is tried once before waiting, and the result
  // is false if the bound passes first.
  return impl_->changed.wait_for(lock, bound, [&] { return done(impl_->chunks); });
}

bool AgentSession::WaitClosed(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->closed; });
}

bool AgentSession::Closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

// Ends the RPC session and waits for its loop. The listeners and the mux are stopped afterwards by
// ServeAsync, so a test that needs them gone should follow with WaitClosed. TestAgent::Stop calls
// this again on sessions that are already closed.
void AgentSession::Close() {
  auto work = impl_->rpc->DisposeAsync();
  core::Spawn(impl_->strand, std::move(work)).Get();
  impl_->run.BlockingWait();
}

int AgentSession::ClockRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clock_requests;
}

// Empty when EndPhase has not been called for that phase or when the phase was not a train.
std::vector<std::optional<std::int64_t>> AgentSession::TrainSendTimes(const std::string& test_id,
                                                                      std::int64_t phase) const {
  std::lock_guard lock(impl_->listeners_mutex);
  const auto found = impl_->train_send_times.find(test_id + "/" + std::to_string(phase));
  if (found == impl_->train_send_times.end()) return {};
  return found->second;
}

std::vector<std::pair<std::int64_t, std::int64_t>> AgentSession::ClockRounds() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clock_rounds;
}

int AgentSession::AgentListRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agent_list_requests;
}

// ---- TestAgent ----

struct TestAgent::Impl {
  core::IoPool& pool;
  std::shared_ptr<AgentShared> shared;
  link::testing::TestIdentity identity = link::testing::MakeSelfSigned();
  std::shared_ptr<asio::ssl::context> context;
  // Members are initialised in the order of declaration: the strand is made from the pool, and the
  // acceptor is then built on the strand.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  // The port actually bound, kept while the acceptor is closed so that Start can take the same one
  // again.
  std::uint16_t port = 0;

  core::CancelSource stop;
  core::Task<void> accept_task;
  bool stopped = true;  // touched by the owner's thread only

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Sessions are appended and not removed, even when closed, so an index stays valid and gives the
  // order of arrival.
  std::vector<std::shared_ptr<AgentSession>> sessions;
  // Connections still in their handshake, with their strand.
  std::vector<std::pair<std::weak_ptr<link::TlsFrameTransport>, asio::any_io_executor>> handshaking;
  // Kept so that Stop can wait until each connection's coroutine has ended.
  std::vector<core::Task<void>> connections;
  std::size_t connection_count = 0;
  std::size_t tls_failures = 0;

  Impl(core::IoPool& p, std::shared_ptr<AgentShared> s)
      : pool(p), shared(std::move(s)), strand(p.MakeStrand()), acceptor(strand) {
    context = link::testing::MakeServerContext(identity.key.get(), identity.certificate.get());
  }

  template <class F>
  void Update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  asio::awaitable<void> AcceptLoopAsync(core::CancelToken token);
  asio::awaitable<void> ServeAsync(tcp::socket socket, core::CancelToken token);
};

asio::awaitable<void> TestAgent::Impl::AcceptLoopAsync(core::CancelToken token) {
  for (;;) {
    // Each connection gets a strand of its own, so connections do not hold each other up.
    tcp::socket socket(pool.MakeStrand());
    auto [error] =
        co_await core::CancellableAsync(token, acceptor.async_accept(socket, asio::deferred));
    if (error) {
      // Cancellation or a closed acceptor ends the loop. Other errors, such as a peer that gave up
      // before it was accepted, concern one connection, so accepting goes on.
      if (token.IsCancellationRequested() || !acceptor.is_open()) co_return;
      continue;
    }
    // Counted before TLS starts, so ConnectionCount includes connections that fail later.
    Update([&] { ++connection_count; });
    // Read on its own line because the next statement moves the socket, and the order in which
    // call arguments are evaluated is not fixed.
    const auto executor = socket.get_executor();
    core::Task<void> task = core::Spawn(executor, ServeAsync(std::move(socket), token));
    Update([&] { connections.push_back(std::move(task)); });
  }
}

// Carries one connection from TLS to teardown. The coroutine lasts as long as the session, so
// waiting for its task means waiting for the teardown too.
asio::awaitable<void> TestAgent::Impl::ServeAsync(tcp::socket socket, core::CancelToken token) {
  const asio::any_io_executor connection_strand = socket.get_executor();
  auto stream = std::make_unique<link::TlsStream>(std::move(socket), *context);
  auto [error] = co_await core::CancellableAsync(
      token, stream->async_handshake(asio::ssl::stream_base::server, asio::deferred));
  if (error) {
    Update([&] { ++tls_failures; });
    co_return;
  }
  boost::system::error_code ignored;
  // The error code form does not throw when the peer has already gone.
  const tcp::endpoint remote = stream->lowest_layer().remote_endpoint(ignored);
  auto transport = std::make_shared<link::TlsFrameTransport>(
      std::move(stream), link::TlsFrameTransport::kDefaultMaxFrame);
  // AnswerHandshakeAsync is given no cancel token, so a peer that stays silent could keep it
  // waiting. Stop ends that wait by disposing of the transport found through this list; the weak
  // pointer does not keep it alive.
  Update([&] { handshaking.emplace_back(transport, connection_strand); });

  std::string probe_id;
  std::vector<std::uint8_t> probe_spki;
  link::testing::AgentScript script;
  {
    // SetProbe may run while connections come in, so the values are copied under the lock, which
    // is released before the handshake is awaited. A later change does not touch a handshake
    // already under way.
    std::lock_guard lock(shared->mutex);
    probe_id = shared->options.probe_id;
    probe_spki = shared->options.probe_public_spki;
    if (shared->options.auth_error_code) {
      script.reply = link::testing::AgentScript::Reply::ErrorWithCode;
      script.error_code = *shared->options.auth_error_code;
    }
  }
  link::testing::AgentRecord record;
  const link::testing::HandshakeEnd end = co_await link::testing::AnswerHandshakeAsync(
      *transport, script, probe_id, probe_spki, record);
  // A session needs a sent reply, a valid signature and credentials, and no stop asked for
  // meanwhile. Otherwise the connection is dropped and does not appear among the sessions.
  if (end != link::testing::HandshakeEnd::Replied || !record.signature_valid ||
      !record.credentials || token.IsCancellationRequested()) {
    co_await transport->DisposeAsync();
    co_return;
  }

  auto impl = std::make_unique<AgentSession::Impl>();
  // Stays valid when impl is moved into the AgentSession below, since moving a unique_ptr does not
  // move the object it owns.
  AgentSession::Impl* state = impl.get();
  state->agent = shared;
  {
    auto data = std::make_shared<measurement::DataSession>();
    data->key.assign(record.credentials->Key().begin(), record.credentials->Key().end());
    data->id = record.credentials->SessionIdValue();
    state->data = data;
    state->single = std::make_unique<measurement::SingleSession>(state->data);
    state->probe_address = remote.address();
    state->mux = std::make_shared<measurement::UdpMux>(shared->plane, *state->single, nullptr,
                                                       *shared->clock, state->counters,
                                                       *shared->log, shared->options.address);
    // Bound before the session is listed, because DataPort reads the bound port when tasks and
    // phases are sent out.
    state->mux->Bind();
    state->mux_task =
        core::Spawn(pool.GetExecutor(), state->mux->RunAsync(state->mux_stop.Token()));
    shared->registry->Add(state->data);
  }
  state->strand = connection_strand;
  state->probe_id = probe_id;
  state->rpc = std::make_unique<rpc::RpcSession<SessionState>>(
      transport, AgentRouter(), state, core::SystemTimeSource::Instance(), pool.MakeStrand());
  auto session = std::make_shared<AgentSession>(std::move(impl));
  session->probe_id_ = probe_id;
  session->credentials_ = *record.credentials;
  session->remote_ = remote;
  // A raw pointer on purpose: a shared one in the callback would make the session own itself
  // through Impl and the RPC session. This coroutine holds the session while the callback is in
  // use.
  const AgentSession* view = session.get();
  // Set before RunAsync starts, so the first chunk frame already finds it.
  state->rpc->SetOnBinaryFrame([state, view](rpc::SharedBytes payload, core::CancelToken t) {
    return OnChunkFrameAsync(state, view, std::move(payload), t);
  });

  core::CancelSource run_stop{token};
  auto run = state->rpc->RunAsync(run_stop.Token());
  state->run = core::Spawn(state->strand, std::move(run));
  // Listed only now that the data plane, rpc and run are in place, as a test thread may call
  // Request or Close as soon as WaitForSession returns the session.
  Update([&] { sessions.push_back(session); });
  // Waits here for the life of the session. The RPC side is then disposed of before the data
  // plane, and closed is set last, so WaitClosed returning true means that the listeners and the
  // mux are down.
  co_await state->run.WaitAsync();
  co_await state->rpc->DisposeAsync();
  co_await state->StopDataPlaneAsync();
  state->Update([&] { state->closed = true; });
}

TestAgent::TestAgent(core::IoPool& pool, AgentOptions options) : options_(std::move(options)) {
  auto shared = std::make_shared<AgentShared>();
  shared->options = options_;
  shared->pool = &pool;
  impl_ = std::make_unique<Impl>(pool, std::move(shared));
  measurement::TcpAcceptor::Options tcp;
  // The local variable tcp does not hide the type alias here, because a name before :: is looked
  // up among types and namespaces only. Port 0 lets the system choose.
  tcp.endpoint = tcp::endpoint(options_.address, 0);
  tcp.tls = impl_->context;
  tcp.sessions = impl_->shared->registry;
  tcp.responders = impl_->shared->responders;
  tcp.time = &core::SystemTimeSource::Instance();
  impl_->shared->tcp =
      std::make_unique<measurement::TcpAcceptor>(impl_->pool.MakeStrand(), std::move(tcp));
  impl_->shared->tcp->Start();
  // The address is bound here but not listened on until Start, so Port and Endpoint can go into
  // the probe's configuration beforehand. If options ask for port 0, the chosen one is read back
  // below.
  const tcp::endpoint endpoint(options_.address, options_.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->port = impl_->acceptor.local_endpoint().port();
}

// Stop ends the sessions first, since they use the TCP acceptor and its port. That acceptor keeps
// running across Stop and Start and is shut down only here.
TestAgent::~TestAgent() {
  Stop();
  auto stop = impl_->shared->tcp->StopAsync();
  core::Spawn(impl_->pool.GetExecutor(), std::move(stop)).Get();
}

std::uint16_t TestAgent::Port() const { return impl_->port; }

// The identity is made once per agent, so the pin still holds after a Stop and a new Start.
std::string TestAgent::PinBase64() const { return core::Base64::Encode(impl_->identity.Pin()); }

protocol::AgentEndpoint TestAgent::Endpoint() const {
  protocol::AgentEndpoint endpoint;
  endpoint.agent_id = core::NodeId(options_.agent_id);
  endpoint.name = options_.agent_id;
  endpoint.host = options_.address.to_string();
  endpoint.tcp_port = impl_->port;
  endpoint.spki = PinBase64();
  return endpoint;
}

// Counts for handshakes that begin after it. Sessions already open keep the id they copied.
void TestAgent::SetProbe(std::string probe_id, std::vector<std::uint8_t> probe_public_spki) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->options.probe_id = std::move(probe_id);
  impl_->shared->options.probe_public_spki = std::move(probe_public_spki);
}

void TestAgent::SetAgentList(std::optional<protocol::ProbeAgentsResult> list) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->agent_list = std::move(list);
}

void TestAgent::Start() {
  // A second Start while the accept loop is running does nothing.
  if (impl_->accept_task.Valid() && !impl_->accept_task.IsDone()) return;
  if (!impl_->acceptor.is_open()) {
    // Reached after a Stop. It takes impl_->port and not the option: if the option was 0 and the
    // system gave 40123, the probe's configuration names 40123. reuse_address lets the bind
    // succeed while old connections linger in TIME_WAIT.
    const tcp::endpoint endpoint(options_.address, impl_->port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
  }
  impl_->acceptor.listen();
  impl_->stopped = false;
  // The source cancelled by Stop cannot be used again, as its token would end the new loop at
  // once.
  impl_->stop = core::CancelSource();
  impl_->accept_task = core::Spawn(impl_->strand, impl_->AcceptLoopAsync(impl_->stop.Token()));
}

void TestAgent::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop.Cancel();
  // Once the loop has ended, no connection can be added, so the lists copied below are complete as
  // far as accepting goes.
  if (impl_->accept_task.Valid()) impl_->accept_task.BlockingWait();
  auto close = [](tcp::acceptor& acceptor) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return;
  };
  // The acceptor is bound to this strand, so it is closed there. Waiting for the result keeps the
  // reference passed to the coroutine valid.
  core::Spawn(impl_->strand, close(impl_->acceptor)).Get();
  std::vector<std::pair<std::weak_ptr<link::TlsFrameTransport>, asio::any_io_executor>> handshaking;
  std::vector<std::shared_ptr<AgentSession>> sessions;
  std::vector<core::Task<void>> connections;
  {
    // Copied so that the lock is free during the waits below: coroutines that are finishing call
    // Update, which needs the same mutex.
    std::lock_guard lock(impl_->mutex);
    handshaking = impl_->handshaking;
    sessions = impl_->sessions;
    connections = impl_->connections;
  }
  for (auto& [weak, executor] : handshaking) {
    // Entries stay listed after their handshake, so this can reach the transport of an open
    // session too. One that has been freed is skipped.
    if (auto transport = weak.lock()) {
      auto dispose = transport->DisposeAsync();
      core::Spawn(executor, std::move(dispose)).Get();
    }
  }
  for (auto& session : sessions) session->Close();
  // After this no ServeAsync is left using Impl, which the destructor relies on.
  for (auto& task : connections) task.BlockingWait();
}

// The argument is the number of sessions already seen, and the result is the one right after them,
// not the newest: with 1 and three sessions listed, it returns the second. Null means that the
// bound ran out.
std::shared_ptr<AgentSession> TestAgent::WaitForSession(std::size_t after,
                                                        std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, bound, [&] { return impl_->sessions.size() > after; })) {
    return nullptr;
  }
  return impl_->sessions[after];
}

std::size_t TestAgent::SessionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t TestAgent::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

std::size_t TestAgent::TlsFailures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tls_failures;
}

bool TestAgent::WaitForConnections(const std::function<bool(std::size_t, std::size_t)>& done,
                                   std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  // The predicate gets the connection count and then the TLS failures. It runs with the mutex
  // held, so it must not call ConnectionCount or TlsFailures itself.
  return impl_->changed.wait_for(
      lock, bound, [&] { return done(impl_->connection_count, impl_->tls_failures); });
}

// ---- kinds ----

std::vector<std::string> ServedKinds() {
  std::vector<std::string> kinds;
  // Taken from the catalog, so a kind added there is served without a change here.
  for (std::string_view kind : measurement::BlockCatalog::ProbeKinds()) kinds.emplace_back(kind);
  return kinds;
}

protocol::ParamMap DemoPhaseParams(const std::string& kind) {
  // A kind without a branch below gets an empty map and no error.
  protocol::ParamMap params;
  if (kind == "udp_train") {
    params["mbps"] = 10.0;
    params["size"] = 1000;
    params["duration_s"] = 1;
  } else if (kind == "udp_echo") {
    params["rate_hz"] = 100;
  } else if (kind == "tcp_echo") {
    params["rate_hz"] = 50;
  } else if (kind == "tcp_bulk") {
    params["direction"] = "rev";
    params["streams"] = 2;
    params["duration_s"] = 1;
    params["tls"] = false;
  } else if (kind == "connect") {
    params["per_minute"] = 60;
  } else if (kind == "hold") {
    params["heartbeat_s"] = 5;
  }
  return params;
}

// ---- probe.json ----

std::vector<std::uint8_t> WriteProbeJson(const std::string& path, const std::string& probe_id,
                                         const std::vector<protocol::AgentEndpoint>& bootstrap,
                                         const std::string& extra_members) {
  // Makes a new key on each call, so the public key returned at the end has to reach the agent,
  // through SetProbe or its options, or the probe's signature will not match.
  const auto key = link::testing::GenerateP256Key();
  const std::vector<std::uint8_t> der = link::testing::Pkcs8Of(key.get());
  boost::json::object doc;
  doc["probe_id"] = probe_id;
  doc["private_key"] = core::Base64::Encode(der);
  boost::json::array agents;
  for (const auto& agent : bootstrap) {
    boost::json::object entry;
    entry["agent_id"] = agent.agent_id.ToString();
    entry["host"] = agent.host.value_or("");
    entry["tcp_port"] = agent.tcp_port;
    entry["spki"] = agent.spki.value_or("");
    agents.push_back(std::move(entry));
  }
  doc["bootstrap"] = std::move(agents);
  std::string text = boost::json::serialize(doc);
  if (!extra_members.empty()) {
    // Takes off the closing brace and puts it back after the extra text: {"a":1} with "b":2
    // becomes {"a":1,"b":2}. The text must be bare members without braces, and the comma fits
    // because doc is never empty.
    text.pop_back();
    text += "," + extra_members + "}";
  }
  // Written aside and moved in place, so a reader never sees half a file.
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // It holds the probe's private key: for its owner only.
  std::filesystem::permissions(
      path + ".tmp", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Both names are in the same directory, so the rename replaces an older file at path in one
  // step.
  std::filesystem::rename(path + ".tmp", path);
  return corvan::identity::NodeIdentity::FromPkcs8(der).PublicKeySpki();
}

ProbeKey ReadProbeKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::value doc = core::ParseJsonText(text.str());
  // A document that is not an object, or lacks one of the two members, ends in an exception, so no
  // half-filled key is returned.
  const auto& object = doc.as_object();
  ProbeKey key;
  key.probe_id = std::string(object.at("probe_id").as_string());
  const auto der = core::Base64::Decode(std::string(object.at("private_key").as_string()));
  // Derived from the private key in the same way as in WriteProbeJson, so for a file written there
  // it equals the key that call returned.
  key.public_spki = corvan::identity::NodeIdentity::FromPkcs8(der).PublicKeySpki();
  return key;
}

}  // namespace tessal::test_agent
