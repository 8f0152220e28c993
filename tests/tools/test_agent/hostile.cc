/*
 * Forks the probe under a lowered descriptor limit, then drives one overload stage after another
 * at it and turns what was seen into an exit code. In each stage the requests go out on the
 * session while a side thread polls the probe's /proc entries, and both results meet in one set of
 * figures once that thread has been joined. The stage then ends its own work and waits for the
 * probe to answer once more before the figures are closed. Stages run strictly in turn, each
 * closing its session before the next is waited for.
 */
#include "hostile.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "corvan/rpc/rpc_router.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::test_agent {

namespace {

// Base of the stream ids. Phases add 1000 times their kind's enum value plus their index, so the
// fourth bulk phase (kind 1, index 3) gets 6003; a kind has room for 1000 phases before it runs
// into the next one's range.
constexpr std::uint32_t kFirstStream = 5000;

const char* NameOf(HostileKind kind) {
  switch (kind) {
    case HostileKind::Trains:
      return "trains";
    case HostileKind::Bulk:
      return "bulk";
    case HostileKind::Echo:
      return "echo";
    case HostileKind::LineTrains:
      return "line_trains";
  }
  return "?";
}

// The largest train the default limits let one request ask for: 100 Mbit/s of 625 B packets
// (20,000 a second) for 120 s, three million rows to receive.
boost::json::object LargestTrain() {
  return boost::json::object{{"mbps", 100.0}, {"size", 625}, {"duration_s", 120}};
}

// Reads the probe every 100 ms on a thread of its own, keeping the peaks.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Loop(); }) {}
  ~Sampler() { Stop(); }
  // Can be called twice, as happens when the destructor follows Finish, because a joined thread is
  // no longer joinable. The join is also what makes the unlocked peak_ and readings_ readable from
  // the caller's thread, so call this before Peak() or Readings().
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const ProcessFigures& Peak() const { return peak_; }
  int Readings() const { return readings_; }

 private:
  void Loop() {
    while (!stop_) {
      Read();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last reading after the stop flag, so even a sampler stopped at once has a reading to
    // report.
    Read();
  }
  void Read() {
    const ProcessFigures now = FiguresOf(pid_);
    // Each figure keeps its own maximum, so the peaks may come from different readings. A probe
    // that has gone reads as zeros, which leave earlier peaks as they were.
    peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
    peak_.anon_kib = std::max(peak_.anon_kib, now.anon_kib);
    peak_.threads = std::max(peak_.threads, now.threads);
    peak_.fds = std::max(peak_.fds, now.fds);
    ++readings_;
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  ProcessFigures peak_;
  int readings_ = 0;
  // Declared last so that it is initialised last: Loop() starts running at once and uses every
  // member above.
  std::thread thread_;
};

// Puts each answer in exactly one bucket, so asked equals accepted plus the two refusal counts. An
// error, a non-object answer or an unknown reason counts as an other refusal.
void Count(StageFigures& figures, const AgentSession::JsonResult& result) {
  ++figures.asked;
  if (result.error || !result.value || !result.value->is_object()) {
    ++figures.other_refusals;
    return;
  }
  const boost::json::object& answer = result.value->as_object();
  if (const auto* accepted = answer.if_contains("accepted"); accepted && *accepted == true) {
    ++figures.accepted;
  } else if (const auto* reason = answer.if_contains("reason");
             reason && *reason == "budget_exceeded") {
    ++figures.budget_refusals;
  } else {
    ++figures.other_refusals;
  }
}

// Every phase carries the same test id, which lets a single Abort("hostile") name them all. The
// phase number is the stream's offset in its block: stream 6003 gives phase 3.
protocol::TestPhaseStartParams PhaseOf(const std::string& kind, boost::json::object params,
                                       std::uint32_t stream, std::int32_t port) {
  protocol::TestPhaseStartParams phase;
  phase.test_id = protocol::TestId("hostile");
  phase.phase = static_cast<std::int32_t>(stream % 1000);
  phase.kind = kind;
  phase.params = std::move(params);
  phase.stream_id = stream;
  phase.duration_seconds = 120;
  phase.port = port;
  return phase;
}

StageFigures Finish(StageFigures& figures, Sampler& sampler, const AgentSession& session) {
  sampler.Stop();
  figures.peak = sampler.Peak();
  figures.readings = sampler.Readings();
  figures.session_up = !session.Closed();
  return figures;
}

}  // namespace

// Figures that cannot be read stay 0. The number parser skips the padding after the label and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120.
ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rss_kib = std::stoll(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) figures.anon_kib = std::stoll(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoll(line.substr(8));
  }
  // The error_code overloads keep a process that exits during the walk from throwing; the count
  // then stops where it was.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++figures.fds;
  }
  return figures;
}

std::string StageFigures::Line() const {
  std::ostringstream out;
  out << "stage=" << name << " asked=" << asked << " accepted=" << accepted
      << " budget_exceeded=" << budget_refusals << " other=" << other_refusals
      << " peak_anon_kib=" << peak.anon_kib << " peak_rss_kib=" << peak.rss_kib
      << " peak_fds=" << peak.fds << " readings=" << readings
      << " session_up=" << (session_up ? 1 : 0);
  return out.str();
}

StageFigures RunHostileStage(AgentSession& session, pid_t probe, const HostileStage& stage) {
  StageFigures figures;
  figures.name = NameOf(stage.kind);
  Sampler sampler(probe);
  if (stage.kind == HostileKind::LineTrains) {
    boost::json::array tasks;
    for (int i = 0; i < stage.count; ++i) {
      tasks.push_back(boost::json::object{{"id", "train-" + std::to_string(i)},
                                          {"kind", "udp_train"},
                                          {"params", LargestTrain()},
                                          {"stream_id", kFirstStream + i},
                                          {"port", session.PortFor("udp_train")}});
    }
    boost::json::object params{
        {"type", "line_task_set"},
        {"version", 1},
        {"doc", boost::json::object{{"version", 1}, {"tasks", std::move(tasks)}}}};
    const AgentSession::JsonResult result =
        session.Request("corvan.state.sync", boost::json::value(std::move(params)));
    figures.asked = stage.count;
    // The set travels as one request, so its failure counts against every task in it.
    if (result.error || !result.value || !result.value->is_object()) {
      figures.other_refusals = stage.count;
    } else {
      int refused = 0;
      if (const auto* list = result.value->as_object().if_contains("rejected");
          list && list->is_array()) {
        for (const auto& item : list->as_array()) {
          ++refused;
          const auto* reason = item.is_object() ? item.as_object().if_contains("reason") : nullptr;
          if (reason && *reason == "budget_exceeded") {
            ++figures.budget_refusals;
          } else {
            ++figures.other_refusals;
          }
        }
      }
      // The answer is read only for what it rejects, so acceptance is derived: 16 tasks with 15 in
      // the list leave 1 accepted, and no list at all means all 16.
      figures.accepted = stage.count - refused;
    }
    std::this_thread::sleep_for(stage.hold);
    if (!stage.end) return Finish(figures, sampler, session);
    boost::json::object empty{
        {"type", "line_task_set"},
        {"version", 2},
        {"doc", boost::json::object{{"version", 2}, {"tasks", boost::json::array{}}}}};
    session.Request("corvan.state.sync", boost::json::value(std::move(empty)));
  } else {
    for (int i = 0; i < stage.count; ++i) {
      // Each kind on stream ids of its own, so phases left running never collide with the next.
      const auto stream = kFirstStream + 1000 * static_cast<std::uint32_t>(stage.kind) +
                          static_cast<std::uint32_t>(i);
      switch (stage.kind) {
        case HostileKind::Trains: {
          const auto phase =
              PhaseOf("udp_train", LargestTrain(), stream, session.PortFor("udp_train"));
          // One train really flows; the others only ask.
          Count(figures,
                i == 0 ? session.StartPhase(phase)
                       : session.Request("tessal.test.phase", corvan::rpc::ToJsonValue(phase)));
          break;
        }
        case HostileKind::Bulk:
          Count(figures, session.StartPhase(PhaseOf(
                             "tcp_bulk", boost::json::object{{"streams", 16}, {"duration_s", 120}},
                             stream, session.PortFor("tcp_bulk"))));
          break;
        case HostileKind::Echo:
          Count(figures,
                session.StartPhase(PhaseOf("udp_echo", boost::json::object{{"rate_hz", 200}},
                                           stream, session.PortFor("udp_echo"))));
          break;
        // Handled by the branch above; listed here only to keep the switch complete.
        case HostileKind::LineTrains:
          break;
      }
    }
    std::this_thread::sleep_for(stage.hold);
    if (!stage.end) return Finish(figures, sampler, session);
    session.Abort("hostile");
  }
  // The abort is a notification: the end of a phase that does not exist, a request, is answered
  // only once the abort before it was handled.
  protocol::TestPhaseEndParams none;
  none.test_id = protocol::TestId("hostile");
  session.Request("tessal.test.phase_end", corvan::rpc::ToJsonValue(none));
  // The sampler is still running, so about five more readings cover the winding down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return Finish(figures, sampler, session);
}

// If all were accepted, the bulk stage alone would want 40 x 16 = 640 streams, and the trains 24 x
// 100 Mbit/s. `end` keeps its default of true, so each stage clears its load before the next.
std::vector<HostileStage> HostileMix(std::chrono::milliseconds hold) {
  return {{HostileKind::Trains, 24, hold},
          {HostileKind::Bulk, 40, hold},
          {HostileKind::Echo, 40, hold},
          {HostileKind::LineTrains, 16, hold}};
}

int RunHostile(TestAgent& agent, const std::string& probe_binary, const std::string& probe_json,
               int fd_limit, const std::vector<HostileStage>& stages, std::int64_t max_anon_kib,
               std::int64_t max_fds) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    // dup2 gives standard error a copy without the close-on-exec flag, so it survives exec.
    // close_range then drops everything else inherited from the agent, which would otherwise count
    // in the probe's descriptor figures.
    const int log =
        ::open((probe_json + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(log, STDERR_FILENO);
    ::close_range(3, ~0u, 0);
    // A blocked signal mask survives fork and exec. The test agent program blocks SIGTERM before
    // it gets here, and a probe that inherited that would leave the final SIGTERM pending and the
    // last waitpid waiting.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes, and it cannot exceed the hard one: asking for 1024 under a hard
    // limit of 512 gives 512.
    limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(fd_limit), limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execl(probe_binary.c_str(), probe_binary.c_str(), "--config", probe_json.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool within = true;
  // Index of the session to wait for. The idle reading and the first stage both use 0; it goes up
  // once per stage that got a session.
  std::size_t sessions = 0;
  {
    std::shared_ptr<AgentSession> first = agent.WaitForSession(0);
    if (first) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const ProcessFigures idle = FiguresOf(probe);
      std::cout << "idle anon_kib=" << idle.anon_kib << " rss_kib=" << idle.rss_kib
                << " fds=" << idle.fds << std::endl;
    }
  }
  for (const HostileStage& stage : stages) {
    std::shared_ptr<AgentSession> session = agent.WaitForSession(sessions);
    if (!session) {
      std::cout << "stage=" << NameOf(stage.kind) << " no_session" << std::endl;
      within = false;
      break;
    }
    ++sessions;
    const StageFigures figures = RunHostileStage(*session, probe, stage);
    std::cout << figures.Line() << std::endl;
    // One bad stage fails the run, though later stages still run. The memory bound is inclusive
    // and the descriptor bound is not: with 512, a peak of 511 passes and 512 fails. Refusal
    // counts do not affect the verdict.
    within = within && figures.session_up && figures.peak.anon_kib <= max_anon_kib &&
             figures.peak.fds < max_fds;
    session->Close();
  }
  int status = 0;
  // With WNOHANG, 0 means the child has not exited. This has to be asked before the SIGTERM below,
  // which ends the probe on purpose.
  const bool alive = ::waitpid(probe, &status, WNOHANG) == 0;
  std::cout << "probe_alive=" << (alive ? 1 : 0) << std::endl;
  ::kill(probe, SIGTERM);
  ::waitpid(probe, &status, 0);
  return alive && within ? 0 : 1;
}

}  // namespace tessal::test_agent
