/*
 * Starts the probe as a child process and runs it against this agent until the time is up or a
 * stop is asked for. RunSoak takes one session after another, gives each the same set of echo
 * tasks, polls its chunks for the figures and then closes it, so that the probe has to connect
 * again. Gaps are counted per session, and at the end the probe's exit status decides the result.
 */
#include "soak.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "hostile.h"

namespace tessal::test_agent {

namespace {

pid_t StartProbe(const SoakOptions& options) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The close_range call below also shuts this descriptor; the copy that dup2 puts on stderr
    // stays open across execl, since dup2 does not carry O_CLOEXEC over. Without close_range,
    // descriptors the agent holds without close-on-exec would pass to the probe.
    const int log = ::open((options.probe_json + ".log").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(log, STDERR_FILENO);
    ::close_range(3, ~0u, 0);
    // The agent blocks its stop signals for its own sigwait; the probe must receive them.
    sigset_t none;
    // A signal mask survives execl, so it has to be emptied on this side of the call for the
    // SIGTERM at the end of RunSoak to get through.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(options.probe_binary.c_str(), options.probe_binary.c_str(), "--config",
            options.probe_json.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

boost::json::value EchoSet(int tasks, int rate_hz) {
  boost::json::array list;
  for (int i = 0; i < tasks; ++i) {
    boost::json::object task;
    task["id"] = "soak-" + std::to_string(i);
    task["kind"] = "udp_echo";
    task["params"] = boost::json::object{{"rate_hz", rate_hz}};
    task["stream_id"] = i + 1;
    list.push_back(std::move(task));
  }
  return boost::json::object{{"version", 1}, {"tasks", std::move(list)}};
}

// Sequence gaps between successive chunks of one task within one session: a chunk lost while
// the session lived.
std::int64_t SeqGaps(const std::vector<Chunk>& chunks) {
  // Holds the seq expected next for each task. A chunk ending at 9 sets 10; if the next one starts
  // at 13, that is one gap, however many rows are missing. A task's first chunk has nothing to be
  // compared with.
  std::map<std::string, std::int64_t> next;
  std::int64_t gaps = 0;
  for (const Chunk& chunk : chunks) {
    const auto task = chunk.TaskId();
    const auto* seq = chunk.Column("seq");
    if (!task || seq == nullptr || seq->values.empty() || !seq->values.front()) continue;
    const auto found = next.find(*task);
    if (found != next.end() && *seq->values.front() != found->second) ++gaps;
    next[*task] = seq->values.back().value_or(0) + 1;
  }
  return gaps;
}

}  // namespace

int RunSoak(TestAgent& agent, const SoakOptions& options, const std::atomic<bool>& stopping) {
  const pid_t probe = StartProbe(options);
  const auto start = Clock::now();
  std::size_t sessions_seen = 0;
  std::int64_t chunks_total = 0;
  std::int64_t answered_minute = 0;
  std::int64_t lost_minute = 0;
  std::int64_t chunks_minute = 0;
  std::int64_t gaps_total = 0;
  int minute = 0;
  bool idle_reported = false;

  while (!stopping && Clock::now() - start < options.length) {
    std::shared_ptr<AgentSession> session = agent.WaitForSession(sessions_seen);
    if (!session) break;
    ++sessions_seen;
    if (!idle_reported) {
      // One agent connected and nothing measured yet.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const ProcessFigures idle = FiguresOf(probe);
      std::cout << "idle rss_kib=" << idle.rss_kib << " anon_kib=" << idle.anon_kib << std::endl;
      idle_reported = true;
    }
    session->SyncLineTasks(1, EchoSet(options.line_tasks, options.rate_hz));
    const auto session_end = Clock::now() + options.drop_every;
    std::size_t counted = 0;
    while (!stopping && Clock::now() < session_end && Clock::now() - start < options.length) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto chunks = session->Chunks();
      for (std::size_t i = counted; i < chunks.size(); ++i) {
        const EchoFigures echo = EchoFiguresOf(chunks[i]);
        answered_minute += echo.answered;
        lost_minute += echo.lost;
        ++chunks_minute;
      }
      counted = chunks.size();
      if (Clock::now() - start >= std::chrono::minutes(minute + 1)) {
        ++minute;
        const ProcessFigures figures = FiguresOf(probe);
        // With 995 answered and 5 lost the line shows 0.5%. A minute without rows shows 0, which
        // keeps the division away from zero.
        const std::int64_t all = answered_minute + lost_minute;
        chunks_total += chunks_minute;
        std::cout << "minute=" << minute << " rss_kib=" << figures.rss_kib << " fds=" << figures.fds
                  << " threads=" << figures.threads << " chunks_acked=" << chunks_minute
                  << " echo_loss="
                  << (all == 0 ? 0.0 : 100.0 * static_cast<double>(lost_minute) / all) << "%"
                  << " seq_gaps=" << gaps_total << " sessions=" << sessions_seen << std::endl;
        answered_minute = lost_minute = chunks_minute = 0;
      }
    }
    gaps_total += SeqGaps(session->Chunks());
    session->Close();
  }

  ::kill(probe, SIGTERM);
  int status = 0;
  ::waitpid(probe, &status, 0);
  // The minute that had not ended yet is still in chunks_minute, so it is added here.
  std::cout << "done chunks_acked=" << chunks_total + chunks_minute << " seq_gaps=" << gaps_total
            << " sessions=" << sessions_seen
            << " probe_exit=" << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << std::endl;
  // A probe ended by a signal, or one whose execl failed and left with 127, gives 1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace tessal::test_agent
