#include "corvan/core/cancellation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace detail {

class CancelState {
 public:
  bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Adds a callback; returns 0 (and leaves `callback` with the caller) when already cancelled.
  std::uint64_t Add(std::function<void()>& callback) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return 0;
    const std::uint64_t id = next_id_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  void Remove(std::uint64_t id) noexcept {
    std::unique_lock lock(mutex_);
    auto node = callbacks_.extract(id);
    if (!node.empty()) {
      lock.unlock();
      return;  // the callback is destroyed outside the lock
    }
    if (running_ == id && canceller_ != std::this_thread::get_id()) {
      idle_.wait(lock, [&] { return running_ != id; });
    }
  }

  void Cancel() noexcept {
    std::unique_lock lock(mutex_);
    // Only the first canceller runs the callbacks and returns after them. A later one returns at
    // once: waiting for another thread's callbacks would deadlock a caller that holds a lock one
    // of them takes (a stop under a table lock while a timed cancellation fires), and a callback
    // that cancels its own source again would wait for itself.
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    canceller_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
      auto node = callbacks_.extract(callbacks_.begin());
      running_ = node.key();
      lock.unlock();
      node.mapped()();
      node = {};
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
  }

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::thread::id canceller_;
  std::uint64_t running_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace detail

void detail::CancelRemoval::operator()() const noexcept { state->Remove(id); }

bool CancelToken::IsCancellationRequested() const noexcept {
  return state_ != nullptr && state_->IsCancelled();
}

void CancelToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceled();
}

CancelRegistration CancelToken::Register(std::function<void()> callback) const {
  if (state_ == nullptr) return {};
  const std::uint64_t id = state_->Add(callback);
  if (id == 0) {
    callback();
    return {};
  }
  return CancelRegistration(detail::CancelRemoval{state_, id});
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource({parent}) {}

CancelSource::CancelSource(std::initializer_list<CancelToken> parents) : CancelSource() {
  links_.reserve(parents.size());
  for (const CancelToken& parent : parents) {
    links_.push_back(parent.Register(MakeCanceller()));
  }
}

CancelSource::CancelSource(CancelSource&&) noexcept = default;
CancelSource& CancelSource::operator=(CancelSource&&) noexcept = default;

CancelSource::~CancelSource() = default;

std::function<void()> CancelSource::MakeCanceller() const {
  return [state = state_] { state->Cancel(); };
}

CancelToken CancelSource::Token() const { return CancelToken(state_); }

bool CancelSource::IsCancellationRequested() const noexcept {
  return state_ != nullptr && state_->IsCancelled();
}

void CancelSource::Cancel() {
  if (state_ != nullptr) state_->Cancel();
}

}  // namespace corvan::core
