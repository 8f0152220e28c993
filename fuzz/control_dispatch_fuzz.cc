// A sequence of JSON-RPC messages from an agent, one a line, through the probe's real router into
// a connection session whose blocks are stand-ins: every request gets exactly one answer and a
// notification none, the session never runs more than its budgets allow (16 line tasks, 16
// phases, max_total_pps of trains, 256 data links), and once the session is stopped no block it
// started is still running.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvan/core/log.h"
#include "corvan/link/outbox.h"
#include "corvan/rpc/rpc_message.h"
#include "fuzz_check.h"
#include "fuzz_time.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/probe/agent_session.h"
#include "tessal/probe/connection_session.h"
#include "tessal/probe/recording_block.h"

namespace {

namespace asio = boost::asio;
namespace measurement = tessal::measurement;
namespace probe = tessal::probe;
using corvan::rpc::RpcMessage;

class NullLog final : public corvan::core::INodeLog {
 public:
  void Log(corvan::core::NodeLogLevel, std::string_view,
           std::span<const corvan::core::LogField>) noexcept override {}
};

// The engine's catalogue with every dialer a stand-in that runs until it is stopped (and, on
// stream id 666, fails its stop).
const measurement::BlockTable& StandInKinds() {
  static const measurement::BlockTable table = [] {
    std::vector<measurement::BlockPair> rows;
    for (const measurement::BlockPair& pair : measurement::BlockCatalog::Table().All()) {
      measurement::BlockPair row = pair;
      row.dialer = &probe::testing::MakeFake;
      if (row.listener != nullptr) row.listener = &probe::testing::MakeFake;
      rows.push_back(row);
    }
    return measurement::BlockTable(std::move(rows));
  }();
  return table;
}

asio::awaitable<void> Dispatch(std::vector<RpcMessage> messages,
                               std::shared_ptr<probe::ConnectionSession> session) {
  static const auto router = probe::AgentSession::BuildRouter();
  probe::AgentSession::SessionRef state = session;
  const probe::ProbeLimits& limits = session->Env().limits;
  for (RpcMessage& message : messages) {
    const bool request = message.IsRequest();
    const std::optional<std::int64_t> id = message.id;
    const std::optional<RpcMessage> reply =
        co_await router->DispatchAsync(state, std::move(message), {});
    FUZZ_CHECK(reply.has_value() == request);
    if (reply)
      FUZZ_CHECK(reply->id == id && (reply->result.has_value() != reply->error.has_value()));
    FUZZ_CHECK(session->LineTaskCount() <= probe::kMaxLineTasks);
    FUZZ_CHECK(session->PhaseCount() <= probe::kMaxPhases);
    const probe::BlockLoad load = session->Load();
    FUZZ_CHECK(load.pps >= 0 && load.pps <= limits.max_total_pps);
    FUZZ_CHECK(load.links >= 0 && load.links <= probe::kMaxDataLinks);
  }
  try {
    co_await session->StopAllAsync();
  } catch (const std::runtime_error&) {
    // The stand-in on stream id 666 fails its stop; the others are stopped all the same.
  }
  FUZZ_CHECK(session->LineTaskCount() == 0 && session->PhaseCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<RpcMessage> messages;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    std::optional<RpcMessage> message = RpcMessage::Parse({data + begin, i - begin});
    begin = i + 1;
    if (!message || message->IsResponse() || !message->method) continue;
    // The agent directory saves files; its input has a target of its own (config_files).
    if (*message->method == "tessal.probe.agents_changed") continue;
    messages.push_back(std::move(*message));
    if (messages.size() >= 64) break;
  }
  if (messages.empty()) return 0;

  static InstantTime time;
  static const auto log = std::make_shared<NullLog>();
  static const auto clock = std::make_shared<const measurement::MonoClock>(time);
  static const auto env = std::make_shared<const probe::ConnectionEnv>(
      probe::ConnectionEnv{nullptr, "probe-fuzz", probe::ProbeLimits{}, nullptr, clock, time, log});
  probe::testing::ClearMadeBlocks();

  asio::io_context io;
  measurement::BlockEnv blocks;
  blocks.clock = clock;
  blocks.log = log;
  blocks.peer_address = asio::ip::make_address("127.0.0.1");
  auto session = std::make_shared<probe::ConnectionSession>(
      blocks, std::make_shared<corvan::link::Outbox>(1 << 20, 1000), env, io.get_executor(),
      StandInKinds());
  asio::co_spawn(io, Dispatch(std::move(messages), session), asio::detached);
  io.run();
  for (const auto& block : probe::testing::MadeBlocks()) FUZZ_CHECK(block->stopped);
  probe::testing::ClearMadeBlocks();
  return 0;
}
