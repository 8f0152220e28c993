// UDP echo over loopback as the probe runs it: N echo dialers on one data-plane thread against N
// echo listeners on another, on the system clock, for a fixed time. Prints one JSON object with
// the round-trip times (t4 - t1), the pacing error of every t1 against its ideal grid, and the CPU
// time of the probe's data-plane thread per task-second. bench/udp_echo_vs_irtt.py runs the cases
// and compares them with irtt.
//
//   tessal_udp_echo_bench --rate 200 --tasks 16 --seconds 20 --size 64 [--address ::1]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/log.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/udp_echo.h"
#include "tessal/measurement/udp_mux.h"

namespace tessal::measurement {
namespace {

namespace core = corvan::core;

class StderrLog final : public core::INodeLog {
 public:
  void Log(core::NodeLogLevel level, std::string_view message,
           std::span<const core::LogField> fields) noexcept override {
    std::string line(core::ToString(level));
    line += ' ';
    line += message;
    for (const auto& field : fields) {
      line += ' ';
      line += field.Key();
      line += '=';
      line += field.Value().value_or("");
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

// Keeps the t1 and t4 columns of every shipped fragment, per stream id.
class CollectingSink final : public IFragmentSink {
 public:
  struct Rows {
    std::vector<std::int64_t> t1;
    std::vector<std::int64_t> t4;  // -1 without a reply
  };

  void Ship(std::string_view, const FragmentScope& scope,
            std::span<const protocol::RawStream> streams, const boost::json::object*, std::int64_t,
            std::int32_t, std::int32_t) override {
    std::lock_guard lock(mutex_);
    Rows& rows = rows_[static_cast<std::size_t>(*scope.phase)];
    const protocol::RawStream& msg = streams.front();
    const protocol::RawColumn* t1 = msg.FindColumn("t1");
    const protocol::RawColumn* t4 = msg.FindColumn("t4");
    for (std::size_t i = 0; i < t1->values.size(); ++i) {
      rows.t1.push_back(t1->values[i]);
      const bool answered = !t4->present || (*t4->present)[i] != 0;
      rows.t4.push_back(answered ? t4->values[i] : -1);
    }
  }

  explicit CollectingSink(std::size_t tasks) : rows_(tasks) {}
  const std::vector<Rows>& All() const { return rows_; }

 private:
  std::mutex mutex_;
  std::vector<Rows> rows_;
};

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  return values[at];
}

struct Side {
  Side(const boost::asio::ip::address& address, const MonoClock& clock,
       const IDataSessions& sessions, core::INodeLog& log)
      : plane("dataplane"),
        mux(std::make_shared<UdpMux>(plane, sessions, nullptr, clock, counters, log, address)) {
    mux->Bind();
    run = core::Spawn(plane.GetExecutor(), mux->RunAsync(stop.Token()));
  }
  ~Side() {
    stop.Cancel();
    run.Get();
  }
  DataPlaneThread plane;
  DataPlaneCounters counters;
  std::shared_ptr<UdpMux> mux;
  core::CancelSource stop;
  core::Task<void> run;
};

int Run(int rate, int tasks, double seconds, int size, const std::string& address_text) {
  const auto address = boost::asio::ip::make_address(address_text);
  auto clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto log = std::make_shared<StderrLog>();
  auto sink = std::make_shared<CollectingSink>(static_cast<std::size_t>(tasks));
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto session = std::make_shared<const DataSession>(DataSession{key, 0x5eed5eed5eed5eedULL});
  SingleSession sessions(session);
  // Before the sides: their threads post into the pool, so they must be gone before it is.
  core::IoPool pool(2);
  pool.Run();
  Side agent(address, *clock, sessions, *log);
  Side probe(address, *clock, sessions, *log);

  const auto env_of = [&](Side& side) {
    BlockEnv env;
    env.clock = clock;
    env.log = log;
    env.sessions = [session] { return session; };
    env.udp = side.mux;
    env.peer_address = address;
    env.sink = sink;
    return env;
  };
  const auto spec_of = [&](int task) {
    boost::json::object params{{"rate_hz", rate}, {"size", size}};
    return *BlockSpec::TryCreate("udp_echo", &params, static_cast<std::uint32_t>(1000 + task),
                                 agent.mux->BoundPorts().front(),
                                 FragmentScope{{}, protocol::TestId("bench"), task});
  };

  std::vector<std::shared_ptr<RunningBlock>> listeners;
  std::vector<std::shared_ptr<UdpEchoDialer>> dialers;
  std::vector<std::shared_ptr<RunningBlock>> running;
  for (int task = 0; task < tasks; ++task) {
    auto listener = std::make_shared<UdpEchoListener>(env_of(agent), spec_of(task));
    listeners.push_back(RunningBlock::Start(pool.GetExecutor(), listener, "l"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pthread_t probe_thread{};
  probe.plane.RunAndWait([&] { probe_thread = pthread_self(); });
  const double cpu_before = bench::ThreadCpuSeconds(probe_thread);
  const auto wall_before = std::chrono::steady_clock::now();
  for (int task = 0; task < tasks; ++task) {
    auto dialer = std::make_shared<UdpEchoDialer>(env_of(probe), spec_of(task));
    dialers.push_back(dialer);
    running.push_back(RunningBlock::Start(pool.GetExecutor(), dialer, "d"));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto& block : running) core::Spawn(pool.GetExecutor(), block->StopAsync()).Get();
  const double cpu = bench::ThreadCpuSeconds(probe_thread) - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // Let the last replies in before the final flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& dialer : dialers) dialer->Flush(FlushMode::kFinal, 0);
  for (auto& block : listeners) core::Spawn(pool.GetExecutor(), block->StopAsync()).Get();

  const double period_us = 1e6 / rate;
  std::vector<double> rtts;
  std::vector<double> pacing;
  std::int64_t requests = 0;
  std::int64_t answered = 0;
  std::int64_t skipped = 0;
  for (const auto& rows : sink->All()) {
    if (rows.t1.empty()) continue;
    // Each send against the grid of its task: its offset from the first send, folded into one
    // period (a skipped deadline shifts no later send), less the smallest such offset, since no
    // send leaves before its deadline.
    std::vector<double> offsets;
    for (const std::int64_t t1 : rows.t1) {
      double d = std::fmod(static_cast<double>(t1 - rows.t1.front()), period_us);
      if (d > period_us / 2) d -= period_us;
      offsets.push_back(d);
    }
    // The grid: the earliest offset among the sends close to the typical one, the on-time sends
    // (a send late by more than half a period folds to the other side and must not stand for it).
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    double grid = typical;
    for (const double d : sorted) {
      if (d >= typical - 100.0) {
        grid = d;
        break;
      }
    }
    for (std::size_t k = 0; k < rows.t1.size(); ++k) {
      double error = offsets[k] - grid;
      if (error < 0) error += period_us;
      pacing.push_back(error);
      ++requests;
      if (rows.t4[k] >= 0) {
        ++answered;
        rtts.push_back(static_cast<double>(rows.t4[k] - rows.t1[k]));
      }
    }
    const double span = static_cast<double>(rows.t1.back() - rows.t1.front());
    skipped += std::llround(span / period_us) + 1 - static_cast<std::int64_t>(rows.t1.size());
  }
  const auto lateness = probe.plane.Lateness();
  std::printf(
      "{\"rate_hz\":%d,\"tasks\":%d,\"seconds\":%.1f,\"size\":%d,\"requests\":%lld,"
      "\"answered\":%lld,\"skipped_deadlines\":%lld,\"rtt_median_us\":%.1f,\"rtt_p99_us\":%.1f,"
      "\"pacing_median_us\":%.2f,\"pacing_p99_us\":%.2f,\"cpu_s\":%.4f,"
      "\"cpu_per_task_second\":%.5f,\"wake_late_median_us\":%.1f,\"wake_late_p99_us\":%.1f,"
      "\"spin_margin_us\":%.1f}\n",
      rate, tasks, wall, size, static_cast<long long>(requests), static_cast<long long>(answered),
      static_cast<long long>(skipped), Quantile(rtts, 0.5), Quantile(rtts, 0.99),
      Quantile(pacing, 0.5), Quantile(pacing, 0.99), cpu, cpu / (wall * tasks),
      static_cast<double>(lateness.median.count()) / 1000.0,
      static_cast<double>(lateness.p99.count()) / 1000.0,
      static_cast<double>(lateness.spin_margin.count()) / 1000.0);
  pool.Stop();
  pool.Join();
  return 0;
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) {
  int rate = 200;
  int tasks = 1;
  double seconds = 20;
  int size = 64;
  std::string address = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--rate")
      rate = std::atoi(value);
    else if (flag == "--tasks")
      tasks = std::atoi(value);
    else if (flag == "--seconds")
      seconds = std::atof(value);
    else if (flag == "--size")
      size = std::atoi(value);
    else if (flag == "--address")
      address = value;
  }
  return tessal::measurement::Run(rate, tasks, seconds, size, address);
}
