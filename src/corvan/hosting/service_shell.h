// The shell a long-running node process lives in: the cryptography self-check run first at
// start-up, and RunAsync, which runs the node's main method until it ends or one of the four stop
// signals arrives, with the heap-trim loop beside it. Shutdown always takes the cooperative path:
// a signal cancels the main method's token, and the shell waits for the method and the trim loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "corvan/core/cancellation.h"
#include "corvan/core/log.h"
#include "corvan/core/time_source.h"

namespace corvan::hosting {

// Test seams of the shell; the defaults are what the process uses.
struct ServiceShellOptions {
  // The clock of the trim timer; null means the system clock.
  core::ITimeSource* time = nullptr;
  // One reclaim of free heap memory; null means TrimHeap (heap_trim.h).
  std::function<void()> trim;
};

class ServiceShell {
 public:
  using RunMethod = std::function<boost::asio::awaitable<void>(core::CancelToken)>;

  static constexpr std::chrono::seconds kTrimPeriod{30};

  // Creates an ECDSA P-256 key and signs "check" with SHA-256. Nothing when that works, else the
  // text that tells the operator to install OpenSSL 3.
  static std::optional<std::string> CheckCrypto();

  // Runs `run` with the stop token until it ends. SIGTERM, SIGINT, SIGQUIT and SIGHUP (on Windows
  // the console control events that stand for them, stop_events.h) are caught while it runs: each
  // arrival logs info "stopping" with result=<the signal's name> and cancels the stop token. A
  // cancellation of `run` after the stop counts as a normal end; any other failure is rethrown
  // unchanged once the trim loop has stopped. The signal handlers are removed on every way out, so
  // that a later signal gets its default action again.
  static boost::asio::awaitable<void> RunAsync(RunMethod run, core::INodeLog& log,
                                               ServiceShellOptions options = {});

  // Every 30 s one blocking reclaim of free heap memory, run off the pool threads; the first 30 s
  // after the start; at most one tick pending. Ends normally when `token` is cancelled.
  static boost::asio::awaitable<void> TrimHeapAsync(core::CancelToken token,
                                                    ServiceShellOptions options = {});
};

}  // namespace corvan::hosting
