/*
 * Drives a probe's side of an agent connection without a real agent. The first tests let connects
 * fail and watch the retries and the log; the later ones run maintenance, the agent-list fetch and
 * the routes over an in-memory transport whose far end is played by a coroutine. Timers run on a
 * manual time source, so a test waits until one is armed and then advances by the amount it wants.
 * The work runs on pool threads, and the tests learn that a step is done from tasks, log lines and
 * counters.
 */
#include "tessal/probe/agent_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "corvan/core/base64.h"
#include "corvan/core/io_pool.h"
#include "corvan/hosting/config_store.h"
#include "corvan/identity/node_identity.h"
#include "probe_test_util.h"
#include "recording_block.h"
#include "support/identity/test_keys.h"
#include "support/manual_time_source.h"
#include "support/measurement/block_test_env.h"
#include "support/memory_transport.h"
#include "support/recording_log.h"
#include "tessal/probe/agent_directory.h"
#include "tessal/probe/agent_session.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::probe {
namespace {

namespace core = corvan::core;
using namespace std::chrono_literals;

using testing::WaitUntil;

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  // The port is read before the acceptor is destroyed on return. From then on a connect to it is
  // refused, as long as no one else takes the number.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

class AgentConnectionTest : public ::testing::Test {
 protected:
  AgentConnectionTest() {
    pool_.Run();
    auto key = corvan::identity::testing::GenerateEc("P-256");
    const auto der = corvan::identity::testing::Pkcs8(key.get());
    // ConnectionEnv is filled by position: identity, probe id, limits, directory, clock, time
    // source and log. The directory is null here, so the test that fetches an agent list builds an
    // env of its own.
    env_ = std::make_shared<const ConnectionEnv>(
        ConnectionEnv{std::make_shared<const corvan::identity::NodeIdentity>(
                          corvan::identity::NodeIdentity::FromPkcs8(der)),
                      "probe-1", ProbeLimits{}, nullptr, blocks_.clock, *blocks_.time, log_});
  }
  ~AgentConnectionTest() override {
    // The pool is the first member and so would be destroyed last, after the log, the time source
    // and the env that its threads work with. Stopping and joining here ends those threads while
    // these members still exist.
    pool_.Stop();
    pool_.Join();
  }

  std::size_t Failures() const { return log_->WithMessage("agent connection failed").size(); }

  core::IoPool pool_{2};
  tessal::testing::BlockTestEnv blocks_;
  std::shared_ptr<corvan::testing::RecordingLog> log_ =
      std::make_shared<corvan::testing::RecordingLog>();
  measurement::DataPlaneThread plane_;
  std::shared_ptr<const ConnectionEnv> env_;
};

TEST_F(AgentConnectionTest, FailedConnectsAreRetriedAfterGrowingWaits) {
  const BootstrapAgent agent{"agent-1", "127.0.0.1", ClosedPort(),
                             core::Base64::Encode(std::vector<std::uint8_t>(32, 1))};
  auto connection = std::make_shared<AgentConnection>(env_, agent, plane_, pool_.GetExecutor());
  core::CancelSource stop;
  auto run = core::Spawn(pool_.GetExecutor(), connection->RunAsync(stop.Token()));

  // Each failure is followed by a wait of half to all of 1 s, 2 s, 4 s on the time source: the
  // one timer armed after a failure is due within that span, and the retry comes when it is.
  ASSERT_TRUE(WaitUntil([&] { return Failures() == 1; }));
  for (const auto& [bound, failures] :
       {std::pair{1000ms, 2u}, std::pair{2000ms, 3u}, std::pair{4000ms, 4u}}) {
    // The length of the wait is not fixed, so the test asks the time source for it. In the first
    // round it lies between 500 and 1000 ms. The test advances to 1 ns before it, finds the timer
    // still pending and 1 failure, and the last 1 ns brings the second failure.
    const std::chrono::nanoseconds due = blocks_.time->WaitForDueBetween(0ns, 1h);
    EXPECT_EQ(blocks_.time->PendingCount(), 1u);
    EXPECT_GE(due, std::chrono::nanoseconds(bound) / 2) << failures;
    EXPECT_LE(due, std::chrono::nanoseconds(bound)) << failures;
    blocks_.time->Advance(due - 1ns);
    EXPECT_EQ(blocks_.time->PendingCount(), 1u);  // not due yet: no retry
    EXPECT_EQ(Failures(), failures - 1);
    blocks_.time->Advance(1ns);
    ASSERT_TRUE(WaitUntil([&, f = failures] { return Failures() == f; })) << failures;
  }
  const auto line = log_->WithMessage("agent connection failed").front();
  EXPECT_EQ(line.Field("agent"), "agent-1");

  // The timer must be armed before the cancel, so that it is the wait that gets cancelled and not
  // a connect attempt.
  blocks_.time->WaitForPending(1);
  stop.Cancel();
  run.Get();  // the wait ends at once; the connection ends normally
  EXPECT_EQ(Failures(), 4u);
}

TEST_F(AgentConnectionTest, APinThatIsNotBase64IsRetriedLikeAnyFailure) {
  const BootstrapAgent agent{"agent\n1", "127.0.0.1", 7000, "not base64!"};
  auto connection = std::make_shared<AgentConnection>(env_, agent, plane_, pool_.GetExecutor());
  core::CancelSource stop;
  auto run = core::Spawn(pool_.GetExecutor(), connection->RunAsync(stop.Token()));
  ASSERT_TRUE(WaitUntil([&] { return Failures() == 1; }));
  // The agent's id goes to the log as it is; the console log escapes its control characters.
  EXPECT_EQ(log_->WithMessage("agent connection failed").front().Field("agent"), "agent\n1");
  blocks_.time->WaitForPending(1);
  // The first wait is at most 1 s, so a full second makes the retry due whatever length was
  // picked.
  blocks_.time->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Failures() == 2; }));
  stop.Cancel();
  run.Get();
}

TEST_F(AgentConnectionTest, TheSessionOutboxSaysWhatItDropsAtMostOnceAMinute) {
  const auto drops = std::make_shared<OutboxDrops>();
  const std::shared_ptr<corvan::link::Outbox> outbox =
      AgentSession::MakeOutbox(env_, "agent-1", drops);
  const auto lines = [&] { return log_->WithMessage("outbox dropped chunks"); };
  // Frames of 3 MiB in all: the third does not fit the 8 MiB beside the first two.
  const std::vector<std::uint8_t> body(3 * 1024 * 1024 - corvan::link::TaggedFrame::kHeaderSize);
  const auto enqueue = [&](std::uint8_t n) {
    corvan::link::OutboxId id{};
    id[0] = n;
    outbox->Enqueue(corvan::link::TaggedFrame::kRawChunkTag, id, body);
  };
  enqueue(1);
  enqueue(2);
  EXPECT_TRUE(lines().empty());
  enqueue(3);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].Field("agent"), "agent-1");
  EXPECT_EQ(lines()[0].Field("chunks"), "1");
  EXPECT_EQ(lines()[0].Field("bytes"), std::to_string(3 * 1024 * 1024));
  // Within the minute the drops are counted, not said; the first drop after it says them all.
  enqueue(4);
  blocks_.time->Advance(59s);
  enqueue(5);
  EXPECT_EQ(lines().size(), 1u);
  blocks_.time->Advance(1s);
  // This is 60 s after the first line. The drops caused by frames 4, 5 and 6 come out together: 3
  // chunks and 3 x 3 = 9 MiB.
  enqueue(6);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].Field("chunks"), "3");
  EXPECT_EQ(lines()[1].Field("bytes"), std::to_string(9 * 1024 * 1024));
  EXPECT_EQ(drops->Rest(), std::nullopt);
}

// The agent's side of a session over the in-memory transport: it answers every "tessal.clock".
class MaintenanceTest : public AgentConnectionTest {
 protected:
  MaintenanceTest() {
    // The list of made blocks is shared by the whole process, and blocks of an earlier test would
    // add to the count in Flushes().
    testing::ClearMadeBlocks();
    auto [local, peer] = corvan::testing::MemoryTransport::CreatePair();
    peer_ = peer;
    session_ = std::make_shared<ConnectionSession>(
        blocks_.Env(), std::make_shared<corvan::link::Outbox>(1 << 20, 1000), env_,
        pool_.GetExecutor(), testing::FakeKinds());
    // The session's request timeouts run on the system clock, so the test's time source holds
    // only the maintenance timer. Like the agent session, everything that reaches the
    // connection session runs on one strand.
    rpc_ = std::make_unique<AgentSession::Rpc>(local, AgentSession::BuildRouter(), session_,
                                               core::SystemTimeSource::Instance(), strand_);
    run_ = core::Spawn(strand_, rpc_->RunAsync(stop_.Token()));
    agent_ = core::Spawn(pool_.MakeStrand(), AnswerClockAsync(stop_.Token()));
  }
  ~MaintenanceTest() override {
    // The order matters. The cancel and the close end both loops, and these are waited for before
    // the session is stopped, so no route can start a phase after StopAllAsync. All this needs
    // running pool threads and has them, because the base destructor, which stops the pool, runs
    // after this one.
    stop_.Cancel();
    peer_->Close();
    run_.BlockingWait();
    agent_.BlockingWait();
    core::Spawn(strand_, session_->StopAllAsync()).Get();
  }

  // The connection session's phase count, read on its strand.
  std::size_t PhaseCount() {
    // The lambda captures nothing and takes the session as a parameter: a coroutine keeps its own
    // copies of parameters, while captures stay in the lambda object and are gone when that is.
    auto count =
        [](std::shared_ptr<ConnectionSession> session) -> boost::asio::awaitable<std::size_t> {
      co_return session->PhaseCount();
    };
    auto counting = count(session_);
    return core::Spawn(strand_, std::move(counting)).Get();
  }

  // Plays the agent until ReceiveAsync gives no frame. Frames that match neither method, such as
  // the probe's answers to requests sent by a test, are skipped without a reply.
  boost::asio::awaitable<void> AnswerClockAsync(core::CancelToken token) {
    for (;;) {
      std::optional<corvan::rpc::RpcFrame> frame = co_await peer_->ReceiveAsync(token);
      if (!frame) co_return;
      auto message = corvan::rpc::RpcMessage::Parse(frame->data.Span());
      if (message && message->method == std::optional<std::string>("tessal.probe.agents")) {
        std::string reply;
        {
          // The lock covers the shared members and is released before the send: a coroutine may
          // resume on another thread, and a std::mutex must be unlocked by the thread that locked
          // it.
          std::lock_guard lock(agents_mutex_);
          const auto& params = message->params->as_object();
          have_versions_.push_back(params.at("have_version").as_int64());
          reply = R"({"jsonrpc":"2.0","id":)" + std::to_string(*message->id) + R"(,"result":)" +
                  agents_result_ + "}";
        }
        co_await peer_->SendAsync(corvan::rpc::RpcFrame::FromText(reply), token);
        continue;
      }
      if (!message || message->method != std::optional<std::string>("tessal.clock")) continue;
      clock_requests_.fetch_add(1);
      const std::string reply = R"({"jsonrpc":"2.0","id":)" + std::to_string(*message->id) +
                                R"(,"result":{"agent_mono_us":123456789}})";
      co_await peer_->SendAsync(corvan::rpc::RpcFrame::FromText(reply), token);
    }
  }

  std::size_t Flushes() const {
    std::size_t n = 0;
    for (const auto& block : testing::MadeBlocks()) n += block->Flushes().size();
    return n;
  }

  boost::asio::any_io_executor strand_ = pool_.MakeStrand();
  std::shared_ptr<corvan::testing::MemoryTransport> peer_;
  std::shared_ptr<ConnectionSession> session_;
  std::unique_ptr<AgentSession::Rpc> rpc_;
  core::CancelSource stop_;
  core::Task<void> run_;
  core::Task<void> agent_;
  std::atomic<int> clock_requests_{0};
  // What the agent answers "tessal.probe.agents" with, and the have_version of every request.
  std::mutex agents_mutex_;
  std::string agents_result_;
  std::vector<std::int64_t> have_versions_;
};

TEST_F(MaintenanceTest, EveryTenSecondsAFlushAndAtLeastEveryThirtyAClockRound) {
  protocol::LineTaskSet set;
  set.tasks.emplace();
  protocol::LineTask task;
  task.id = protocol::TaskId("a");
  task.kind = "udp_echo";
  task.stream_id = 1;
  task.port = 7000;
  set.tasks->push_back(task);
  core::Spawn(strand_, session_->ApplyAsync(set)).Get();

  ClockEstimator estimator;
  OutboxDrops drops;
  core::CancelSource stop;
  auto maintain =
      core::Spawn(strand_, AgentSession::MaintainAsync(*env_, "agent-1", *rpc_, *session_,
                                                       estimator, drops, stop.Token()));
  // Ticks at 10, 20, 30, ... s; a round on the first tick at least 30 s after the start.
  const int rounds_after_tick[] = {0, 0, 1, 1, 1, 2, 2, 2, 3};
  for (int tick = 1; tick <= 9; ++tick) {
    // The next timer has to be armed before time moves on; an advance made earlier would find
    // nothing to fire, and the tick would be missing from the counts. At tick 6, 60 s in, the test
    // expects 6 flushes and 2 clock requests.
    blocks_.time->WaitForPending(1);
    blocks_.time->Advance(10s);
    ASSERT_TRUE(WaitUntil([&] { return Flushes() == static_cast<std::size_t>(tick); })) << tick;
    ASSERT_TRUE(WaitUntil([&] { return clock_requests_ == rounds_after_tick[tick - 1]; })) << tick;
  }
  // The agent counts a request before it answers, so the counts above can be right while the
  // estimator still has no offset.
  ASSERT_TRUE(WaitUntil([&] { return estimator.OffsetUs() != 0; }));
  stop.Cancel();
  // Get also makes sure that the task is over before the estimator it fills goes out of scope.
  EXPECT_THROW(maintain.Get(), core::OperationCanceled);
}

TEST_F(MaintenanceTest, DropsOfTheOutboxAreSaidOnATickAtMostOnceAMinute) {
  ClockEstimator estimator;
  OutboxDrops drops;
  core::CancelSource stop;
  // A first line comes from the outbox itself; this one waits for a tick.
  ASSERT_FALSE(drops.Due(blocks_.time->MonoNow()).has_value());
  drops.Add(3, 3'000);
  // This takes the first 3 drops, as the outbox would when it logs its line, and starts the
  // minute. The 2 added after it are left for a tick to say, so the line below reads 2 chunks and
  // 2000 bytes.
  ASSERT_TRUE(drops.Due(blocks_.time->MonoNow()).has_value());
  drops.Add(2, 2'000);
  auto maintain =
      core::Spawn(strand_, AgentSession::MaintainAsync(*env_, "agent-1", *rpc_, *session_,
                                                       estimator, drops, stop.Token()));
  const auto lines = [&] { return log_->WithMessage("outbox dropped chunks"); };
  // Ticks at 10 ... 50 s fall within the minute of the first line; the one at 60 s says it.
  for (int tick = 1; tick <= 6; ++tick) {
    blocks_.time->WaitForPending(1);
    EXPECT_TRUE(lines().empty()) << tick;
    blocks_.time->Advance(10s);
  }
  ASSERT_TRUE(WaitUntil([&] { return lines().size() == 1; }));
  EXPECT_EQ(lines()[0].Field("agent"), "agent-1");
  EXPECT_EQ(lines()[0].Field("chunks"), "2");
  EXPECT_EQ(lines()[0].Field("bytes"), "2000");
  blocks_.time->WaitForPending(1);
  stop.Cancel();
  EXPECT_THROW(maintain.Get(), core::OperationCanceled);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(MaintenanceTest, AFetchedAgentListIsAppliedSavedAndItsVersionAskedWithNextTime) {
  testing::ScratchDir dir;
  ProbeFile file;
  file.probe_id = "probe-1";
  file.bootstrap = {testing::AgentOf("boot")};
  auto directory = std::make_shared<AgentDirectory>(
      corvan::hosting::ConfigStore(dir.Path().string()), dir.Path().string(), file, *log_);
  const auto env = std::make_shared<const ConnectionEnv>(ConnectionEnv{
      env_->identity, env_->probe_id, env_->limits, directory, env_->clock, env_->time, log_});
  {
    std::lock_guard lock(agents_mutex_);
    agents_result_ = R"({"version":7,"agents":[{"agent_id":"x","name":"X","host":"x.example",)"
                     R"("tcp_port":7443,"udp_ports":[9000],"spki":")" +
                     testing::PinOf(3) + R"("}]})";
  }
  core::Spawn(strand_, AgentSession::RefreshDirectoryAsync(*env, "agent-1", *rpc_, {})).Get();
  EXPECT_EQ(directory->Version(), 7);
  ASSERT_EQ(directory->Agents().size(), 1u);
  EXPECT_EQ(directory->Agents()[0].host, "x.example");
  const AgentsCache saved =
      ProbeConfigContext::Load<AgentsCache>(dir.File(AgentDirectory::kCacheName));
  EXPECT_EQ(saved.version, 7);
  EXPECT_TRUE(AgentDirectory::SameAgents(saved.agents, directory->Agents()));
  ASSERT_EQ(log_->WithMessage("agent list updated").size(), 1u);
  EXPECT_EQ(log_->WithMessage("agent list updated")[0].Field("version"), "7");

  // The next fetch names the version the probe now has; the same list again changes nothing.
  core::Spawn(strand_, AgentSession::RefreshDirectoryAsync(*env, "agent-1", *rpc_, {})).Get();
  {
    std::lock_guard lock(agents_mutex_);
    // The first request says 0, as no list had been fetched yet; the second says 7, the version
    // taken from the first answer.
    EXPECT_EQ(have_versions_, (std::vector<std::int64_t>{0, 7}));
  }
  EXPECT_EQ(log_->WithMessage("agent list updated").size(), 1u);
  EXPECT_TRUE(log_->WithMessage("could not fetch the agent list").empty());
}

TEST_F(MaintenanceTest, RoutesReachTheSession) {
  // Get waits until the frame is sent and no longer. Its effect comes later on the session's
  // strand, so each send is followed by a WaitUntil.
  auto send = [&](const std::string& text) {
    core::Spawn(pool_.GetExecutor(), peer_->SendAsync(corvan::rpc::RpcFrame::FromText(text), {}))
        .Get();
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"tessal.test.phase","params":{"test_id":"t","phase":1,)"
       R"("kind":"udp_echo","params":{},"stream_id":5,"port":7000}})");
  ASSERT_TRUE(WaitUntil([&] { return PhaseCount() == 1; }));
  send(R"({"jsonrpc":"2.0","method":"tessal.test.abort","params":{"test_id":"t"}})");
  ASSERT_TRUE(WaitUntil([&] { return PhaseCount() == 0; }));
  // Acknowledgements remove what they name from the session's outbox.
  const auto id = protocol::ChunkId::Parse("0190f3c2-7b1a-7c3d-8e4f-0123456789ab");
  session_->Outbox().Enqueue(17, id.Value(), std::vector<std::uint8_t>(10));
  // One id cannot be parsed and the other is the queued chunk's id in braces. The outbox must
  // still end up empty, so a bad entry may not spoil the rest, the braced form has to be
  // understood, and a null duplicates list has to be accepted.
  send(R"({"jsonrpc":"2.0","method":"corvan.outbox.ack","params":{"ids":["bad",)"
       R"("{0190f3c2-7b1a-7c3d-8e4f-0123456789ab}"],"duplicates":null}})");
  ASSERT_TRUE(WaitUntil([&] { return session_->Outbox().Count() == 0; }));
}

}  // namespace
}  // namespace tessal::probe
