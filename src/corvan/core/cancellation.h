// Cooperative cancellation: a CancelSource owns the decision to stop, CancelTokens carry it to the
// work, and CancelRegistrations run a callback when it comes. Every long-running activity takes a
// token; cancellation is the normal way to stop it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "corvan/core/scoped_registration.h"

namespace corvan::core {

class ITimeSource;
class IAlarm;

namespace detail {
class CancelState;

// Removes one callback from the state of its token.
struct CancelRemoval {
  std::shared_ptr<CancelState> state;
  std::uint64_t id = 0;
  void operator()() const noexcept;
};
}  // namespace detail

// Keeps one callback registered on a token; destroying it (or Reset) removes the callback. When the
// callback is running on another thread at that moment, removal waits until it has returned, so
// whatever the callback touches may be released right after. Removing it from inside the
// cancellation itself (the callback, or another callback of the same cancellation) does not wait.
using CancelRegistration = ScopedRegistration<detail::CancelRemoval>;

// A view of one source's decision. Cheap to copy; a default-constructed token never cancels.
// Cancellation is level-triggered: once cancelled, a token stays cancelled.
class CancelToken {
 public:
  CancelToken() = default;
  // The token that never cancels.
  static CancelToken None() { return CancelToken(); }

  bool IsCancellationRequested() const noexcept;
  // False for the none token: nothing can ever cancel it.
  bool CanBeCanceled() const noexcept { return state_ != nullptr; }
  // Throws OperationCanceled once cancellation has been requested.
  void ThrowIfCancellationRequested() const;

  // Registers `callback` to run once when the token is cancelled, on the cancelling thread. On a
  // token that is already cancelled the callback runs at once, on this thread, before Register
  // returns. Callbacks must not throw (a throwing callback terminates the process) and should be
  // short: post real work elsewhere.
  [[nodiscard]] CancelRegistration Register(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// Owns one cancellation decision. A linked source also cancels when any of its parent tokens does.
// Destroying a source does not cancel it; its tokens simply never cancel afterwards, and the links
// to its parents and its timer are dropped.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const CancelToken& parent);
  CancelSource(std::initializer_list<CancelToken> parents);
  CancelSource(CancelSource&&) noexcept;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  CancelToken Token() const;
  bool IsCancellationRequested() const noexcept;

  // Cancels and runs every registered callback once, on this thread, and returns when all of
  // them have run. A call that finds cancellation already requested (a repeated call, a concurrent
  // one on another thread, one from inside a callback) changes nothing and returns at once,
  // without waiting for the first canceller's callbacks.
  void Cancel();

  // Cancels the source once `delay` has passed on `time`; the cancellation runs on `executor`.
  // A second call replaces the first timer. Defined with the time source (time_source.cc).
  void CancelAfter(ITimeSource& time, std::chrono::nanoseconds delay,
                   const boost::asio::any_io_executor& executor);

 private:
  // The alarm is deleted through a function set where IAlarm is complete, so that this unit does
  // not depend on the time source.
  using TimerHandle = std::unique_ptr<IAlarm, void (*)(IAlarm*)>;

  // A callable that cancels this source's state; it holds the state, not the source, so the
  // source may move meanwhile.
  std::function<void()> MakeCanceller() const;

  std::shared_ptr<detail::CancelState> state_;
  std::vector<CancelRegistration> links_;
  TimerHandle timer_{nullptr, nullptr};
};

}  // namespace corvan::core
