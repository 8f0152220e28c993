// The real tessal-probe binary as a child process of a test: started with its arguments, its
// standard error read line by line on a thread of its own, signalled and waited for. Waits are
// bounded generously so a hung probe fails the test instead of the suite.
#pragma once

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessal::app::testing {

inline constexpr std::chrono::seconds kProcessBound{60};

class ProbeProcess {
 public:
  // Starts the probe with `args` (the program name is added) in `working_dir` (the test's own
  // when empty); `blocked_signals`, if given, are blocked in the process it starts as. `program`
  // is the probe's binary (a test build of it, for instance).
  explicit ProbeProcess(const std::vector<std::string>& args, const std::string& working_dir = "",
                        const sigset_t* blocked_signals = nullptr,
                        const std::string& program = TESSAL_PROBE_PATH) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
      // The test's own sockets (the agents' listeners among them) are not the probe's.
      ::close_range(3, ~0u, 0);
      if (blocked_signals != nullptr) ::sigprocmask(SIG_BLOCK, blocked_signals, nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;
  ~ProbeProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t Pid() const { return pid_; }

  // Every line of standard error so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string Log() const {
    std::string text;
    for (const auto& line : Lines()) text += line + "\n";
    return text;
  }
  // The lines that hold `part`.
  std::vector<std::string> LinesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until at least `count` lines hold `part`.
  bool WaitForLines(const std::string& part, std::size_t count = 1,
                    std::chrono::milliseconds bound = kProcessBound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      std::size_t n = 0;
      for (const auto& line : lines_) n += line.find(part) != std::string::npos;
      return n >= count || closed_;
    }) && CountLocked(part) >= count;
  }

  // Waits until the stop handlers are in place, so a signal sent afterwards can only be handled
  // by them. The process shell registers them before it starts the supervisor, and the
  // supervisor writes one of kSupervisorLines on every start, so that line shows them in place.
  // (The caught signals in /proc cannot tell: under an emulator they list the emulator's own
  // handlers from the start.)
  bool WaitForStopHandlers() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kProcessBound, [&] {
      return SupervisorStartedLocked() || closed_;
    }) && SupervisorStartedLocked();
  }

  void Signal(int signal_number) const { ::kill(pid_, signal_number); }

  // The exit code once the process has ended normally; none when it did not end within the
  // bound or ended by a signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds bound = kProcessBound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    if (!WIFEXITED(*exit_status_)) return std::nullopt;
    return WEXITSTATUS(*exit_status_);
  }

  bool Exited() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // The first lines the supervisor writes: the empty-list warning, or the outcome of the first
  // connection to an agent.
  static constexpr const char* kSupervisorLines[] = {
      "msg=\"no agents known yet", "msg=\"agent session up\"", "msg=\"agent connection failed\""};

  bool SupervisorStartedLocked() const {
    for (const char* line : kSupervisorLines) {
      if (CountLocked(line) > 0) return true;
    }
    return false;
  }

  std::size_t CountLocked(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

  void Read(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        std::vector<std::string> complete;
        while ((end = pending.find('\n')) != std::string::npos) {
          complete.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
        if (!complete.empty()) {
          std::lock_guard lock(mutex_);
          lines_.insert(lines_.end(), complete.begin(), complete.end());
        }
        changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      if (!pending.empty()) lines_.push_back(pending);
      closed_ = true;
    }
    changed_.notify_all();
  }

  void Reap() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) exit_status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace tessal::app::testing
