// One agent session over the in-memory transport, with a stand-in agent that answers the clock
// rounds and the agent-list request: how a session comes up, which reason ends it, and that its
// teardown runs every step and raises a block's failure after them.
#include "tessal/probe/agent_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvan/core/base64.h"
#include "corvan/core/io_pool.h"
#include "corvan/hosting/config_store.h"
#include "corvan/identity/node_identity.h"
#include "probe_test_util.h"
#include "recording_block.h"
#include "support/identity/test_keys.h"
#include "support/measurement/block_test_env.h"
#include "support/memory_transport.h"
#include "support/recording_log.h"
#include "tessal/probe/agent_directory.h"

namespace tessal::probe {
namespace {

namespace core = corvan::core;
using namespace std::chrono_literals;

using testing::WaitUntil;

corvan::link::PeerSessionInfo SessionInfo() {
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 32> key{9};
  return corvan::link::PeerSessionInfo{
      "probe-1", corvan::identity::SessionCredentials(id, key),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7443),
      std::nullopt};
}

class AgentSessionTest : public ::testing::Test {
 protected:
  AgentSessionTest() {
    testing::ClearMadeBlocks();
    pool_.Run();
    ProbeFile file;
    file.probe_id = "probe-1";
    file.bootstrap = {testing::AgentOf("agent-1")};
    auto directory = std::make_shared<AgentDirectory>(
        corvan::hosting::ConfigStore(dir_.Path().string()), dir_.Path().string(), file, *log_);
    auto key = corvan::identity::testing::GenerateEc("P-256");
    env_ = std::make_shared<const ConnectionEnv>(ConnectionEnv{
        std::make_shared<const corvan::identity::NodeIdentity>(
            corvan::identity::NodeIdentity::FromPkcs8(corvan::identity::testing::Pkcs8(key.get()))),
        "probe-1", ProbeLimits{}, directory, blocks_.clock, *blocks_.time, log_});
    auto [local, peer] = corvan::testing::MemoryTransport::CreatePair();
    peer_ = peer;
    session_ = std::make_unique<AgentSession>(env_, testing::AgentOf("agent-1"), plane_, strand_,
                                              pool_.GetExecutor(), testing::FakeKinds(), local,
                                              SessionInfo());
    agent_ = core::Spawn(pool_.MakeStrand(), AnswerAsync(stop_.Token()));
  }
  ~AgentSessionTest() override {
    stop_.Cancel();
    peer_->Close();
    agent_.BlockingWait();
    // The blocks made hold the session's multiplexer, which must go before the data-plane thread.
    testing::ClearMadeBlocks();
    pool_.Stop();
    pool_.Join();
  }

  // The agent's side: a result for every "tessal.clock", a list of one agent for the agent list.
  boost::asio::awaitable<void> AnswerAsync(core::CancelToken token) {
    for (;;) {
      std::optional<corvan::rpc::RpcFrame> frame = co_await peer_->ReceiveAsync(token);
      if (!frame) co_return;
      auto message = corvan::rpc::RpcMessage::Parse(frame->data.Span());
      if (!message || !message->method || !message->id) continue;
      std::string result = R"({"agent_mono_us":123456789})";
      if (*message->method == "tessal.probe.agents") {
        result = R"({"version":1,"agents":[{"agent_id":"agent-1","name":"A","host":"127.0.0.1",)"
                 R"("tcp_port":7443,"udp_ports":[9000],"spki":")" +
                 testing::PinOf(1) + R"("}]})";
      }
      const std::string reply = R"({"jsonrpc":"2.0","id":)" + std::to_string(*message->id) +
                                R"(,"result":)" + result + "}";
      co_await peer_->SendAsync(corvan::rpc::RpcFrame::FromText(reply), token);
    }
  }

  void Send(const std::string& text) {
    core::Spawn(pool_.GetExecutor(), peer_->SendAsync(corvan::rpc::RpcFrame::FromText(text), {}))
        .Get();
  }

  bool Up() const { return !log_->WithMessage("agent session up").empty(); }

  core::IoPool pool_{2};
  boost::asio::any_io_executor strand_ = pool_.MakeStrand();
  tessal::testing::BlockTestEnv blocks_;
  std::shared_ptr<corvan::testing::RecordingLog> log_ =
      std::make_shared<corvan::testing::RecordingLog>();
  testing::ScratchDir dir_;
  measurement::DataPlaneThread plane_;
  std::shared_ptr<const ConnectionEnv> env_;
  std::shared_ptr<corvan::testing::MemoryTransport> peer_;
  std::unique_ptr<AgentSession> session_;
  core::CancelSource stop_;
  core::Task<void> agent_;
};

TEST_F(AgentSessionTest, ASessionThatCameUpAndTheAgentClosedEndsAsClosedByTheAgent) {
  core::Backoff backoff(1s, 20s);
  for (int i = 0; i < 4; ++i) backoff.Next();
  auto life = core::Spawn(strand_, session_->LiveAsync(backoff, {}));
  ASSERT_TRUE(WaitUntil([&] { return Up(); }));
  const auto up = log_->WithMessage("agent session up").front();
  EXPECT_EQ(up.Field("agent"), "agent-1");
  EXPECT_NE(up.Field("offset_us"), "0");
  // The start ends with the agent list applied.
  ASSERT_TRUE(WaitUntil([&] { return !log_->WithMessage("agent list updated").empty(); }));
  peer_->Close();
  EXPECT_EQ(life.Get(), AgentSession::kClosedByAgent);
  // The session came up: the retry delay starts from its first step again.
  EXPECT_LE(backoff.Next(), std::chrono::nanoseconds(1s));
  EXPECT_TRUE(log_->WithMessage("could not fetch the agent list").empty());
}

TEST_F(AgentSessionTest, ABlockWhoseStopFailsFailsTheSessionAfterTheWholeTeardown) {
  core::Backoff backoff(1s, 20s);
  auto life = core::Spawn(strand_, session_->LiveAsync(backoff, {}));
  ASSERT_TRUE(WaitUntil([&] { return Up(); }));
  // Two phases; the first one's block fails its stop.
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tessal.test.phase","params":{"test_id":"t","phase":1,)"
       R"("kind":"udp_echo","params":{},"stream_id":666,"port":7000}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tessal.test.phase","params":{"test_id":"t","phase":2,)"
       R"("kind":"udp_echo","params":{},"stream_id":7,"port":7000}})");
  ASSERT_TRUE(WaitUntil([&] { return testing::MadeBlocks().size() == 2; }));
  peer_->Close();
  EXPECT_THROW(life.Get(), std::runtime_error);
  // Every block was stopped all the same, and nothing was shipped.
  for (const auto& block : testing::MadeBlocks()) {
    EXPECT_TRUE(block->stopped);
    EXPECT_TRUE(block->Flushes().empty());
  }
}

TEST_F(AgentSessionTest, ACancelledStartStillTearsDownAndEndsWithTheCancellation) {
  // No agent answers: the clock rounds wait until the pass is cancelled.
  stop_.Cancel();
  agent_.BlockingWait();
  core::Backoff backoff(1s, 20s);
  core::CancelSource pass;
  auto life = core::Spawn(strand_, session_->LiveAsync(backoff, pass.Token()));
  blocks_.time->WaitForPending(1);  // the first round's timeout
  pass.Cancel();
  EXPECT_THROW(life.Get(), core::OperationCanceled);
  EXPECT_FALSE(Up());
}

}  // namespace
}  // namespace tessal::probe
