// An agent for testing the probe, made of the project's own pieces: it listens for the probe's
// pinned TLS connections, answers the agent's half of the handshake, serves "tessal.clock" and
// "tessal.probe.agents" over a JSON-RPC session, sends the probe state syncs, phases, phase ends,
// aborts, agent-list pushes and acknowledgements, runs the listener blocks of the engine on its
// own data plane, and reads every chunk the probe ships with the independent chunk reader before
// it acknowledges it. The end-to-end tests drive it in-process; tessal-test-agent wraps it as a
// program for the demo and the soak.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/io_pool.h"
#include "corvan/core/result.h"
#include "corvan/identity/session_credentials.h"
#include "corvan/link/outbox.h"
#include "support/protocol/raw_chunk_decoder.h"
#include "tessal/protocol/messages.h"

namespace tessal::test_agent {

using Clock = std::chrono::steady_clock;
// Generous bounds for waiting on the probe: a waiting test fails only when something never comes.
inline constexpr std::chrono::seconds kEventBound{30};

// One chunk the probe shipped, as the agent read it.
struct Chunk {
  corvan::link::OutboxId frame_id{};
  std::string frame_id_text;  // the frame's id as hyphenated text
  protocol::testing::DecodedChunk decoded;
  std::string problem;  // empty when the frame and its chunk passed every check

  const boost::json::object& Header() const { return decoded.header.as_object(); }
  std::string Kind() const;
  std::optional<std::string> TaskId() const;
  std::optional<std::string> TestId() const;
  std::optional<std::int64_t> Phase() const;
  // Rows of the first stream.
  std::int64_t Rows() const;
  // The values of one column of the first stream (absent rows as no value).
  const protocol::testing::DecodedColumn* Column(std::string_view name) const;
};

// Echo figures of one chunk: rows with a reply, rows without, and the median round trip.
struct EchoFigures {
  std::int64_t answered = 0;
  std::int64_t lost = 0;
  std::optional<std::int64_t> median_rtt_us;
};
EchoFigures EchoFiguresOf(const Chunk& chunk);

class TestAgent;

// One probe session on the agent's side, from a completed handshake until the connection ends.
class AgentSession {
 public:
  using JsonResult = corvan::core::Result<std::optional<boost::json::value>>;

  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  const std::string& ProbeId() const { return probe_id_; }
  const corvan::identity::SessionCredentials& Credentials() const { return *credentials_; }
  // The session id as the handshake's reply wrote it.
  std::string SessionIdHex() const;
  boost::asio::ip::tcp::endpoint Remote() const { return remote_; }

  // The agent's data-plane ports of this session: UDP kinds dial the first, TCP kinds the
  // second.
  std::int32_t DataPort() const;
  std::int32_t TcpPort() const;
  // The port a line task or phase of `kind` dials on this agent.
  std::int32_t PortFor(std::string_view kind) const;
  // Listener blocks running for this session.
  std::size_t ListenerCount() const;
  // Waits until the phase listener on `stream` has seen the probe's traffic: a train sent in
  // full, a TCP connection accepted, or at least `packets` datagrams received on the session's UDP
  // socket since the phase started.
  bool WaitForPhaseTraffic(std::uint32_t stream, std::int64_t packets = 10,
                           std::chrono::milliseconds bound = kEventBound);

  // Sends a request and waits for its answer (the RPC session's timeout bounds it).
  JsonResult Request(const std::string& method, boost::json::value params);
  void Notify(const std::string& method, boost::json::value params);

  // The line task set of `version`, with listener blocks started on the agent's data plane for
  // every task first (tasks without a "port" get the agent's port for their kind). The reply of
  // "corvan.state.sync".
  JsonResult SyncLineTasks(std::int64_t version, const boost::json::value& doc);
  // Starts a listener for the phase on the agent's data plane, then sends "tessal.test.phase".
  JsonResult StartPhase(const protocol::TestPhaseStartParams& params);
  // Sends "tessal.test.phase_end" with the agent's sent count for the stream, then stops the
  // phase's listener.
  JsonResult EndPhase(const protocol::TestPhaseEndParams& params);
  void Abort(const std::string& test_id);

  // Every chunk received so far, in arrival order.
  std::vector<Chunk> Chunks() const;
  // Waits until `done` holds for the chunks received; false when the bound passes first.
  bool WaitForChunks(const std::function<bool(const std::vector<Chunk>&)>& done,
                     std::chrono::milliseconds bound = kEventBound);
  // Waits until the connection has ended.
  bool WaitClosed(std::chrono::milliseconds bound = kEventBound);
  bool Closed() const;
  // Drops the connection from the agent's side (as a restarting agent would).
  void Close();

  // The agent's send time of every packet of the train of `phase` of `test_id`, by sequence
  // number (no value for one it did not send), as its listener had them when the phase ended;
  // empty for a phase that was no train.
  std::vector<std::optional<std::int64_t>> TrainSendTimes(const std::string& test_id,
                                                          std::int64_t phase) const;

  // Requests the probe sent, by method.
  int ClockRequests() const;
  // Every "tessal.clock" request answered: the probe's reading it carried and the agent's reply.
  std::vector<std::pair<std::int64_t, std::int64_t>> ClockRounds() const;
  int AgentListRequests() const;

  // The session's state, opaque outside the agent.
  struct Impl;
  explicit AgentSession(std::unique_ptr<Impl> impl);

 private:
  friend class TestAgent;

  std::string probe_id_;
  std::optional<corvan::identity::SessionCredentials> credentials_;
  boost::asio::ip::tcp::endpoint remote_;
  std::unique_ptr<Impl> impl_;
};

struct AgentOptions {
  std::string agent_id = "agent-1";
  boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1");
  std::uint16_t port = 0;  // 0: an ephemeral port
  // The probe the agent accepts: its id and the SubjectPublicKeyInfo of its signing key.
  std::string probe_id;
  std::vector<std::uint8_t> probe_public_spki;
  // Acknowledge every chunk that passes the checks.
  bool ack_chunks = true;
  // Answer "tessal.clock" (else with an error).
  bool answer_clock = true;
  // Added to the agent's clock readings, so an offset between the clocks can be seen.
  std::int64_t clock_shift_us = 0;
  // Called for every chunk received (on an agent thread), after it has been checked.
  std::function<void(const AgentSession&, const Chunk&)> on_chunk;
  // Answers the probe's authentication with an error carrying this code instead of a session.
  std::optional<std::string> auth_error_code;
};

class TestAgent {
 public:
  TestAgent(corvan::core::IoPool& pool, AgentOptions options);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const AgentOptions& Options() const { return options_; }
  std::uint16_t Port() const;
  // The pin of the agent's TLS key, base64, as probe.json and agent lists carry it.
  std::string PinBase64() const;
  // The agent as a list entry, for "tessal.probe.agents" and pushes.
  protocol::AgentEndpoint Endpoint() const;

  // The probe the agent accepts from now on (for a probe.json written after the agent started).
  void SetProbe(std::string probe_id, std::vector<std::uint8_t> probe_public_spki);

  // The list "tessal.probe.agents" answers with; none gives an error reply.
  void SetAgentList(std::optional<protocol::ProbeAgentsResult> list);

  // Starts accepting connections (again, after Stop).
  void Start();
  // Stops accepting and ends every session; the port stays reserved for a restart.
  void Stop();

  // The next session that completed its handshake after `after` sessions (0 for the first);
  // nullptr when none came within the bound.
  std::shared_ptr<AgentSession> WaitForSession(std::size_t after = 0,
                                               std::chrono::milliseconds bound = kEventBound);
  std::size_t SessionCount() const;
  // TCP connections accepted, and those whose TLS handshake failed (a probe refusing the pin).
  std::size_t ConnectionCount() const;
  std::size_t TlsFailures() const;
  // Waits until `done` holds for (connections, TLS failures).
  bool WaitForConnections(const std::function<bool(std::size_t, std::size_t)>& done,
                          std::chrono::milliseconds bound = kEventBound);

 private:
  struct Impl;
  AgentOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The kinds the agent runs listeners for: every kind of the block catalogue with a listener.
std::vector<std::string> ServedKinds();
// Parameters a demo or test phase of `kind` can run with on loopback.
protocol::ParamMap DemoPhaseParams(const std::string& kind);

// Writes a probe.json for a fresh P-256 key under `probe_id`, with the given agents as its
// bootstrap list; returns the public key's SubjectPublicKeyInfo the agents must know.
std::vector<std::uint8_t> WriteProbeJson(const std::string& path, const std::string& probe_id,
                                         const std::vector<protocol::AgentEndpoint>& bootstrap,
                                         const std::string& extra_members = "");

// The probe id and public key of an existing probe.json.
struct ProbeKey {
  std::string probe_id;
  std::vector<std::uint8_t> public_spki;
};
ProbeKey ReadProbeKey(const std::string& path);

}  // namespace tessal::test_agent
