/*
 * Checks that OpenSSL can sign, and runs the node's main method with a stop watcher and a
 * heap-trim loop beside it. The watcher turns each stop request into a cancellation of one shared
 * source, whose token the main method and the trim loop both hold. The main method's end, whatever
 * its cause, starts the shutdown: cancel, wait for the trim loop, close the events, wait for the
 * watcher, and only then rethrow a kept failure.
 */
#include "corvan/hosting/service_shell.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "corvan/core/wait_or_stopped.h"
#include "corvan/hosting/heap_trim.h"
#include "corvan/hosting/stop_events.h"

namespace corvan::hosting {

namespace asio = boost::asio;
using core::CancelToken;

namespace {

// The text of the oldest queued OpenSSL error, with the queue cleared.
std::string TakeOpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void SignCheck() {
  // Errors left on this thread by earlier calls would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw core::CryptoError(TakeOpenSslError("EC P-256 key generation failed"));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
  if (!context) throw core::CryptoError(TakeOpenSslError("digest context allocation failed"));
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    throw core::CryptoError(TakeOpenSslError("ECDSA signing setup failed"));
  }
  static constexpr unsigned char kCheck[] = {'c', 'h', 'e', 'c', 'k'};
  std::size_t length = 0;
  // With a null buffer the call only reports the largest possible size, 72 bytes for a DER
  // signature on P-256; the second call makes the signature and may lower length.
  if (EVP_DigestSign(context.get(), nullptr, &length, kCheck, sizeof kCheck) != 1) {
    throw core::CryptoError(TakeOpenSslError("ECDSA signature size query failed"));
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, kCheck, sizeof kCheck) != 1) {
    throw core::CryptoError(TakeOpenSslError("ECDSA signing failed"));
  }
}

std::string CryptoFailureText(std::string_view type_name, std::string_view message) {
  std::string text = "cannot use the system cryptography library (";
  text += type_name;
  text += ": ";
  text += message;
  text +=
      "). Install OpenSSL 3: Debian/Ubuntu `apt install libssl3`, Alpine `apk add libssl3`, "
      "OpenWrt `opkg install libopenssl3`";
  return text;
}

// Logs and stops on every arrival until the events are closed.
asio::awaitable<void> WatchStopEventsAsync(StopEvents& events, core::INodeLog& log,
                                           core::CancelSource& stop) {
  while (std::optional<std::string_view> name = co_await events.NextAsync()) {
    log.Info("stopping", {{"result", *name}});
    stop.Cancel();
  }
}

// The body of RunAsync. It runs on a strand of its own, because the stop events are not
// thread-safe; the run method and the trim loop run on the caller's executor.
asio::awaitable<void> RunOnStrandAsync(asio::any_io_executor pool, ServiceShell::RunMethod run,
                                       core::INodeLog& log, ServiceShellOptions options) {
  const auto strand = co_await asio::this_coro::executor;
  auto stop = std::make_unique<core::CancelSource>();
  StopEvents events(strand);
  // The watcher holds references to events, log and *stop, so it must have ended before this
  // coroutine releases them.
  core::Task<void> watcher = core::Spawn(strand, WatchStopEventsAsync(events, log, *stop));

  // A co_await is not allowed inside a catch handler, so the failure is kept here until both
  // helpers have been awaited.
  std::exception_ptr held;
  core::Task<void> trim;
  try {
    trim = core::Spawn(pool, ServiceShell::TrimHeapAsync(stop->Token(), options));
    core::Task<void> main_task = core::Spawn(pool, run(stop->Token()));
    co_await main_task.JoinAsync();
  } catch (const core::OperationCanceled&) {
    // A cancellation without a stop request is a failure of the main method and is passed on.
    if (!stop->IsCancellationRequested()) held = std::current_exception();
  } catch (...) {
    held = std::current_exception();
  }

  // After a normal end nothing may have cancelled the token yet, and the trim loop would run on.
  stop->Cancel();
  if (trim.Valid()) co_await trim.WaitAsync();

  // Close ends the watcher's pending NextAsync; without it the wait below would not return.
  events.Close();
  co_await watcher.WaitAsync();
  stop.reset();
  if (held) std::rethrow_exception(held);
}

}  // namespace

std::optional<std::string> ServiceShell::CheckCrypto() {
  // Failures become text instead of an exception; a thrown object of an unrecognised type reads
  // "(Exception: unknown failure)".
  try {
    SignCheck();
    return std::nullopt;
  } catch (const core::Exception& error) {
    return CryptoFailureText(error.TypeName(), error.what());
  } catch (const std::exception& error) {
    return CryptoFailureText("Exception", error.what());
  } catch (...) {
    return CryptoFailureText("Exception", "unknown failure");
  }
}

asio::awaitable<void> ServiceShell::RunAsync(RunMethod run, core::INodeLog& log,
                                             ServiceShellOptions options) {
  const auto pool = co_await asio::this_coro::executor;
  auto body = RunOnStrandAsync(pool, std::move(run), log, std::move(options));
  co_await asio::co_spawn(asio::make_strand(pool), std::move(body), asio::use_awaitable);
}

asio::awaitable<void> ServiceShell::TrimHeapAsync(CancelToken token, ServiceShellOptions options) {
  core::ITimeSource& time =
      options.time != nullptr ? *options.time : core::SystemTimeSource::Instance();
  std::function<void()> trim = std::move(options.trim);
  if (!trim) trim = TrimHeap;
  // The reclaim blocks its thread; pool threads take measurement timestamps, so it gets its own.
  asio::thread_pool trim_thread(1);
  core::PeriodicTimer timer(time, kTrimPeriod);
  while (co_await core::WaitOrStopped(timer.WaitForNextTickAsync(token), token)) {
    // Shared with the posted work, because the loop can resume and drop its own reference while
    // TrySetValue is still returning.
    auto reclaimed = std::make_shared<core::Completion<void>>();
    auto reclaim = [&trim, reclaimed] {
      try {
        trim();
      } catch (...) {
        // A failed reclaim leaves the heap as it was; the loop goes on.
      }
      reclaimed->TrySetValue();
    };
    asio::post(trim_thread, reclaim);
    // Waiting here keeps reclaims from overlapping, and keeps trim, captured by reference, alive
    // while it is used.
    co_await reclaimed->WaitAsync();
  }
  // The last reclaim has already signalled its end, so this blocks the calling thread only
  // briefly.
  trim_thread.join();
}

}  // namespace corvan::hosting
