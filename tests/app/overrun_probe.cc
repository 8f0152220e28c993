// The probe with one change, for the test of its stop order: its UDP echo dialers go on working
// for kOverrun after their cancellation, well past the stop bound of a block, and only then end,
// using their environment on the way out (a task on the data-plane thread, the final flush into
// the fragment sink, the log).
#include <chrono>
#include <memory>
#include <vector>

#include "app/probe_main.h"
#include "corvan/core/runtime.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/udp_mux.h"

namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace measurement = tessal::measurement;

constexpr std::chrono::seconds kOverrun{7};

measurement::BlockFactory echo_dialer = nullptr;

asio::awaitable<void> NothingAsync() { co_return; }

class OverrunBlock final : public measurement::IBlock {
 public:
  OverrunBlock(std::shared_ptr<measurement::IBlock> inner, measurement::BlockEnv env)
      : inner_(std::move(inner)), env_(std::move(env)) {}

  asio::awaitable<void> RunAsync(core::CancelToken token) override {
    try {
      co_await inner_->RunAsync(std::move(token));
    } catch (...) {
    }
    // Deaf to the cancellation from here on.
    co_await core::SystemTimeSource::Instance().DelayAsync(kOverrun);
    const core::Task<void> on_plane = core::Spawn(env_.udp->Plane().GetExecutor(), NothingAsync());
    co_await on_plane.JoinAsync();
    inner_->Flush(measurement::FlushMode::kPeriodic, 0);
    env_.log->Info("overrun block ended");
  }

  std::int32_t Flush(measurement::FlushMode mode, std::int64_t peer_sent_count) override {
    return inner_->Flush(mode, peer_sent_count);
  }

 private:
  const std::shared_ptr<measurement::IBlock> inner_;
  const measurement::BlockEnv env_;
};

std::shared_ptr<measurement::IBlock> MakeOverrunBlock(const measurement::BlockEnv& env,
                                                      const measurement::BlockSpec& spec) {
  return std::make_shared<OverrunBlock>(echo_dialer(env, spec), env);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<measurement::BlockPair> rows;
  for (measurement::BlockPair row : measurement::BlockCatalog::Table().All()) {
    if (row.kind == "udp_echo") {
      echo_dialer = row.dialer;
      row.dialer = MakeOverrunBlock;
    }
    rows.push_back(row);
  }
  static const measurement::BlockTable kinds(std::move(rows));
  return tessal::app::ProbeMain(argc, argv, kinds);
}
