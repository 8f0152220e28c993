#include "app/probe_main.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/runtime.h"
#include "corvan/hosting/console_log.h"
#include "corvan/hosting/process_setup.h"
#include "corvan/hosting/service_shell.h"
#include "tessal/probe/config_files.h"
#include "tessal/probe/probe_app.h"

namespace tessal::app {

namespace {

constexpr char kDefaultConfig[] = "/etc/tessal/probe.json";
constexpr std::size_t kControlThreads = 3;
constexpr char kNeedsIdentity[] =
    "probe.json needs probe_id and private_key (download it from the panel: POST "
    "/api/admin/probe/identity)";

// The last "--config" followed by another argument names the file; the value is not skipped, so
// "--config --config x" reads x. Nothing else on the command line means anything.
std::string ConfigPath(const std::vector<std::string_view>& args) {
  std::string path = kDefaultConfig;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") path = std::string(args[i + 1]);
  }
  return path;
}

// The directory of the file, from its absolute form.
std::string ConfigDirectory(const std::string& path) {
  return std::filesystem::absolute(path).parent_path().string();
}

}  // namespace

int ProbeMain(int argc, char** argv, const measurement::BlockTable& kinds) {
  // No killing SIGPIPE, the stop signals unblocked, few allocator arenas.
  corvan::hosting::PrepareProcess();

  auto log = std::make_shared<corvan::hosting::ConsoleNodeLog>(
      STDERR_FILENO, corvan::core::SystemTimeSource::Instance());
  if (auto failure = corvan::hosting::ServiceShell::CheckCrypto()) {
    log->Error("startup failed", {{"err", *failure}});
    return 1;
  }

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string path = ConfigPath(args);

  // The control work of a probe (TLS, RPC, flushes and encoding) needs few threads, and each
  // thread more costs its stack and its own malloc arena on a small box.
  corvan::core::IoPool pool(
      std::min<std::size_t>(kControlThreads, corvan::core::IoPool::DefaultThreadCount()));
  pool.Run();
  std::unique_ptr<tessal::probe::ProbeApp> app;
  try {
    tessal::probe::ProbeFile file =
        tessal::probe::ProbeConfigContext::Load<tessal::probe::ProbeFile>(path);
    if (file.probe_id.empty() || file.private_key.empty()) {
      throw corvan::core::InvalidData(kNeedsIdentity);
    }
    app = std::make_unique<tessal::probe::ProbeApp>(
        std::move(file), ConfigDirectory(path), corvan::core::SystemTimeSource::Instance(), log,
        pool.GetExecutor(), corvan::core::SystemTimeSource::Instance(), kinds);
  } catch (const std::exception& e) {
    log->Error("startup failed", {{"err", e.what()}});
    pool.Stop();
    pool.Join();
    return 1;
  }

  tessal::probe::ProbeApp& supervisor = *app;
  auto run = [&supervisor](corvan::core::CancelToken token) {
    return supervisor.RunAsync(std::move(token));
  };
  auto shell =
      corvan::core::Spawn(pool.GetExecutor(), corvan::hosting::ServiceShell::RunAsync(run, *log));
  int exit_code = 0;
  try {
    shell.Get();
  } catch (const std::exception& e) {
    log->Error("probe failed", {{"err", e.what()}});
    exit_code = 1;
  }
  // The stop order: no task outlives what it uses. A connection or block that its bounded stop
  // gave up on still runs (on the control pool, perhaps on the data-plane thread): it ends by
  // itself first, then the supervisor with the data-plane thread goes, then the pool.
  corvan::core::WaitForAllTasks();
  app.reset();
  pool.Stop();
  pool.Join();
  return exit_code;
}

}  // namespace tessal::app
