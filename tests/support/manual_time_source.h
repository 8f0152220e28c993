// A time source that moves only when the test says so. Due delays and ticks are resumed
// asynchronously on their own executors, never inside Advance. WaitForPending lets a test wait
// until the code under test has armed its timers, so it never races their registration.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "corvan/core/time_source.h"

namespace corvan::testing {

class ManualTimeSource final : public core::ITimeSource {
 public:
  // UTC starts at 2024-01-01T00:00:00Z unless given.
  ManualTimeSource();
  explicit ManualTimeSource(std::chrono::system_clock::time_point utc_start);
  ~ManualTimeSource() override;

  std::chrono::system_clock::time_point UtcNow() const override;
  core::MonoTime MonoNow() const override;
  std::unique_ptr<core::IAlarm> StartAlarm(const boost::asio::any_io_executor& executor,
                                           core::MonoTime due,
                                           std::function<void()> on_due) override;

  // Moves both clocks forward and posts every alarm that has come due, earliest first.
  void Advance(std::chrono::nanoseconds delta);
  // The number of armed alarms (delays, ticks and timed cancellations waiting for their time).
  std::size_t PendingCount() const;
  // Blocks until at least `count` alarms are armed. Call it from the test thread, not the pool.
  void WaitForPending(std::size_t count) const;
  // Blocks until at least `count` armed alarms come due between `earliest` and `latest` from
  // now, and returns how far away the first of them is. Call it from the test thread, not the
  // pool.
  std::chrono::nanoseconds WaitForDueBetween(std::chrono::nanoseconds earliest,
                                             std::chrono::nanoseconds latest,
                                             std::size_t count = 1) const;

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> on_due;
  };
  class Alarm;
  using Key = std::pair<core::MonoTime, std::uint64_t>;

  void Disarm(const Key& key);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point utc_;
  core::MonoTime mono_;
  std::uint64_t next_id_ = 1;
  std::map<Key, Entry> alarms_;
};

}  // namespace corvan::testing
