// The probe as a real process: it stops on each of the four stop signals with the "stopping"
// line and exit code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
};

Child StartProbe() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::execl(TESSAL_PROBE_PATH, TESSAL_PROBE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// The signals the process catches, from /proc (bit n-1 stands for signal n).
std::uint64_t CaughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Waits until the probe has its stop handlers in place, so a signal sent afterwards can only be
// handled by them. Gives up after a generous bound instead of hanging the suite.
bool WaitForStopHandlers(pid_t pid) {
  const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) |
                               (1ull << (SIGQUIT - 1)) | (1ull << (SIGHUP - 1));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if ((CaughtSignals(pid) & wanted) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

TEST(ProcessTest, EachStopSignalEndsTheProbeWithExitCodeZero) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal_number, name] : signals) {
    SCOPED_TRACE(name);
    const Child child = StartProbe();
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitForStopHandlers(child.pid));
    ASSERT_EQ(::kill(child.pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    const std::string log = ReadAll(child.stderr_fd);
    ::close(child.stderr_fd);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ", log: " << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find(" level=info msg=stopping result=" + std::string(name) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.rfind("ts=", 0), 0u) << log;
  }
}

}  // namespace
