// Cost of recording measured rows: one echo request and its reply on the UDP receive path, and a
// flush that builds a full echo store, with the heap allocations of each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/bench_util.h"
#include "corvan/core/runtime.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/protocol/kinds.h"

namespace tessal::measurement {
namespace {

// One request recorded by the sender and completed by its reply.
void BM_EchoBeginAndComplete(benchmark::State& state) {
  EchoRows echo(protocol::Kinds::UdpEcho, 16384, 2'000'000, false);
  std::int64_t t = 0;
  const std::uint64_t before = tessal::bench::AllocationCount();
  for (auto _ : state) {
    const std::uint32_t seq = echo.Begin(64, t);
    benchmark::DoNotOptimize(echo.Complete(seq, t + 50, t));
    ++t;
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(tessal::bench::AllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EchoBeginAndComplete);

// A final flush of a full store of 16384 echo rows (about 80 s at 200 Hz).
void BM_EchoTakeFullStore(benchmark::State& state) {
  std::int64_t t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EchoRows echo(protocol::Kinds::UdpEcho, 16384, 2'000'000, false);
    for (int i = 0; i < 16384; ++i) {
      const std::uint32_t seq = echo.Begin(64, t);
      if (i % 50 != 0) echo.Complete(seq, t + 50, t);
      t += 5000;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(echo.Take(t, true));
  }
  state.SetItemsProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_EchoTakeFullStore)->Unit(benchmark::kMicrosecond);

// A block that waits for its cancellation, as listeners do.
class WaitingBlock final : public IBlock {
 public:
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override {
    try {
      co_await corvan::core::SystemTimeSource::Instance().DelayAsync(std::chrono::hours(1), token);
    } catch (const corvan::core::OperationCanceled&) {
    }
  }
  std::int32_t Flush(FlushMode, std::int64_t) override { return 0; }
};

// Starting a block on the pool and stopping it again, as a line-task change does.
void BM_StartAndStopBlock(benchmark::State& state) {
  corvan::core::IoPool pool(2);
  pool.Run();
  for (auto _ : state) {
    auto running = RunningBlock::Start(pool.GetExecutor(), std::make_shared<WaitingBlock>(), "k");
    corvan::core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  }
}
BENCHMARK(BM_StartAndStopBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessal::measurement

BENCHMARK_MAIN();
