// Cost of recording measured rows: one echo request and its reply on the UDP receive path, and a
// flush that builds a full echo store, with the heap allocations of each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "tessal/measurement/row_store.h"
#include "tessal/protocol/kinds.h"

// The replaced operator new and delete below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessal::measurement {
namespace {

// One request recorded by the sender and completed by its reply.
void BM_EchoBeginAndComplete(benchmark::State& state) {
  EchoRows echo(protocol::Kinds::UdpEcho, 16384, 2'000'000, false);
  std::int64_t t = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    const std::uint32_t seq = echo.Begin(64, t);
    benchmark::DoNotOptimize(echo.Complete(seq, t + 50, t));
    ++t;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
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

}  // namespace
}  // namespace tessal::measurement

BENCHMARK_MAIN();
