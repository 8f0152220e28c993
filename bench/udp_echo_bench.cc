// UDP echo over loopback as the probe runs it: N echo dialers on one data-plane thread against N
// echo listeners on another, on the system clock, for a fixed time. bench/udp_echo_vs_irtt.py runs
// the two sides as two processes (as irtt runs a server and its clients), so that the CPU of the
// dialing process is accounted for as irtt's clients are, and computes every figure from the raw
// send and receive times this program writes, with the same code for both tools.
//
//   tessal_udp_echo_bench --role listen --tasks 16                 (prints {"port":P}, runs until
//                                                                   killed)
//   tessal_udp_echo_bench --role dial --port P --rate 200 --tasks 16 --seconds 20 --size 64
//                         --dump FILE [--realtime 1] [--address ::1]
//   tessal_udp_echo_bench --rate 200 --tasks 16 ...               (both sides in one process)
//
// The dump holds, per task, every request's t1 and t4 (-1 unanswered) in monotonic microseconds;
// the last line of stdout is one JSON object about the dialing side: its data-plane thread's CPU,
// the timing loop's counters and the scheduling policy it got.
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
#include <fstream>
#include <iostream>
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
#include "tessal/measurement/agent_side/udp_echo_listener.h"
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

struct Options {
  std::string role = "both";
  int rate = 200;
  int tasks = 1;
  double seconds = 20;
  int size = 64;
  int port = 0;
  bool realtime = false;
  std::string address = "127.0.0.1";
  std::string dump;
};

int Run(const Options& options) {
  const auto address = boost::asio::ip::make_address(options.address);
  auto clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto log = std::make_shared<StderrLog>();
  auto sink = std::make_shared<CollectingSink>(static_cast<std::size_t>(options.tasks));
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto session = std::make_shared<const DataSession>(DataSession{key, 0x5eed5eed5eed5eedULL});
  SingleSession sessions(session);
  // Before the sides: their threads post into the pool, so they must be gone before it is.
  core::IoPool pool(2);
  pool.Run();
  const bool listen = options.role != "dial";
  const bool dial = options.role != "listen";
  std::unique_ptr<Side> agent =
      listen ? std::make_unique<Side>(address, *clock, sessions, *log) : nullptr;
  std::unique_ptr<Side> probe =
      dial ? std::make_unique<Side>(address, *clock, sessions, *log) : nullptr;
  const int agent_port = agent ? agent->mux->BoundPorts().front() : options.port;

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
    boost::json::object params{{"rate_hz", options.rate}, {"size", options.size}};
    return *BlockSpec::TryCreate("udp_echo", &params, static_cast<std::uint32_t>(1000 + task),
                                 agent_port, FragmentScope{{}, protocol::TestId("bench"), task});
  };

  std::vector<std::shared_ptr<RunningBlock>> listeners;
  if (agent) {
    for (int task = 0; task < options.tasks; ++task) {
      auto listener = std::make_shared<UdpEchoListener>(env_of(*agent), spec_of(task));
      listeners.push_back(RunningBlock::Start(pool.GetExecutor(), listener, "l"));
    }
  }
  if (!probe) {
    std::printf("{\"port\":%d}\n", agent_port);
    std::fflush(stdout);
    // Answers until it is killed or its input ends.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    for (auto& block : listeners) core::Spawn(pool.GetExecutor(), block->StopAsync()).Get();
    pool.Stop();
    pool.Join();
    return 0;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DataPlaneThread::Scheduling scheduling;
  if (options.realtime) scheduling = probe->plane.RequestRealtime();
  pthread_t probe_thread{};
  probe->plane.RunAndWait([&] { probe_thread = pthread_self(); });
  const double cpu_before = bench::ThreadCpuSeconds(probe_thread);
  const auto wall_before = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<UdpEchoDialer>> dialers;
  std::vector<std::shared_ptr<RunningBlock>> running;
  for (int task = 0; task < options.tasks; ++task) {
    auto dialer = std::make_shared<UdpEchoDialer>(env_of(*probe), spec_of(task));
    dialers.push_back(dialer);
    running.push_back(RunningBlock::Start(pool.GetExecutor(), dialer, "d"));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  for (auto& block : running) core::Spawn(pool.GetExecutor(), block->StopAsync()).Get();
  const double cpu = bench::ThreadCpuSeconds(probe_thread) - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // Let the last replies in before the final flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& dialer : dialers) dialer->Flush(FlushMode::kFinal, 0);
  for (auto& block : listeners) core::Spawn(pool.GetExecutor(), block->StopAsync()).Get();

  if (!options.dump.empty()) {
    std::ofstream out(options.dump);
    out << "{\"period_us\":" << 1e6 / options.rate << ",\"tasks\":[";
    bool first_task = true;
    for (const auto& rows : sink->All()) {
      out << (first_task ? "" : ",") << "{\"t1\":[";
      first_task = false;
      for (std::size_t k = 0; k < rows.t1.size(); ++k) out << (k ? "," : "") << rows.t1[k];
      out << "],\"t4\":[";
      for (std::size_t k = 0; k < rows.t4.size(); ++k) out << (k ? "," : "") << rows.t4[k];
      out << "]}";
    }
    out << "]}\n";
  }
  const auto lateness = probe->plane.Lateness();
  const auto pacing = probe->plane.Pacing();
  std::printf(
      "{\"rate_hz\":%d,\"tasks\":%d,\"seconds\":%.2f,\"size\":%d,\"dataplane_cpu_s\":%.4f,"
      "\"dataplane_core_share\":%.4f,\"spun_s\":%.4f,\"spin_core_share\":%.4f,\"sends\":%lld,"
      "\"batches\":%lld,\"batched_sends\":%lld,\"unspun_deadlines\":%lld,"
      "\"wake_late_median_us\":%.1f,\"wake_late_p99_us\":%.1f,\"spin_margin_us\":%.1f,"
      "\"realtime\":%s,\"realtime_error\":%d}\n",
      options.rate, options.tasks, wall, options.size, cpu, cpu / wall,
      static_cast<double>(pacing.spun.count()) * 1e-9,
      static_cast<double>(pacing.spun.count()) * 1e-9 / wall, static_cast<long long>(pacing.sends),
      static_cast<long long>(pacing.batches), static_cast<long long>(pacing.batched_sends),
      static_cast<long long>(pacing.unspun_deadlines),
      static_cast<double>(lateness.median.count()) / 1000.0,
      static_cast<double>(lateness.p99.count()) / 1000.0,
      static_cast<double>(lateness.spin_margin.count()) / 1000.0,
      scheduling.realtime ? "true" : "false", scheduling.error);
  pool.Stop();
  pool.Join();
  return 0;
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) {
  tessal::measurement::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--role")
      options.role = value;
    else if (flag == "--rate")
      options.rate = std::atoi(value);
    else if (flag == "--tasks")
      options.tasks = std::atoi(value);
    else if (flag == "--seconds")
      options.seconds = std::atof(value);
    else if (flag == "--size")
      options.size = std::atoi(value);
    else if (flag == "--port")
      options.port = std::atoi(value);
    else if (flag == "--realtime")
      options.realtime = std::atoi(value) != 0;
    else if (flag == "--address")
      options.address = value;
    else if (flag == "--dump")
      options.dump = value;
  }
  return tessal::measurement::Run(options);
}
