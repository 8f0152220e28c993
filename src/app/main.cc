// The probe's entry point: the console log first, then the crypto self-check, then the process
// shell around the probe's run method until a stop signal ends it.
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <exception>

#include "corvan/core/runtime.h"
#include "corvan/hosting/console_log.h"
#include "corvan/hosting/service_shell.h"

namespace {

using corvan::core::CancelToken;

// Until the agent connections exist, the probe's work is to stay up until it is told to stop.
boost::asio::awaitable<void> RunProbeAsync(CancelToken token) {
  corvan::core::Completion<void> never;
  co_await never.WaitAsync(token);
}

}  // namespace

int main() {
  // A closed standard error or a peer that went away must surface as a failed write, never as a
  // signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);

  corvan::hosting::ConsoleNodeLog log(STDERR_FILENO, corvan::core::SystemTimeSource::Instance());
  if (auto failure = corvan::hosting::ServiceShell::CheckCrypto()) {
    log.Error("startup failed", {{"err", *failure}});
    return 1;
  }

  corvan::core::IoPool pool;
  pool.Run();
  auto shell = corvan::core::Spawn(pool.GetExecutor(),
                                   corvan::hosting::ServiceShell::RunAsync(RunProbeAsync, log));
  int exit_code = 0;
  try {
    shell.Get();
  } catch (const std::exception& e) {
    log.Error("probe failed", {{"err", e.what()}});
    exit_code = 1;
  }
  pool.Stop();
  pool.Join();
  return exit_code;
}
