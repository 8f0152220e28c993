// Time for fuzz targets that drive timed code: every delay and alarm comes due at once (the
// monotonic time jumps to it), so an input never waits. A disarmed alarm that was already posted
// does not run.
#pragma once

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "corvan/core/time_source.h"

class InstantTime final : public corvan::core::ITimeSource {
 public:
  std::chrono::system_clock::time_point UtcNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)) +
           (mono_ - corvan::core::MonoTime());
  }
  corvan::core::MonoTime MonoNow() const override { return mono_; }
  std::unique_ptr<corvan::core::IAlarm> StartAlarm(const boost::asio::any_io_executor& executor,
                                                   corvan::core::MonoTime due,
                                                   std::function<void()> on_due) override {
    if (due > mono_) mono_ = due;
    auto alarm = std::make_unique<Alarm>();
    boost::asio::post(executor, [armed = alarm->armed, on_due = std::move(on_due)] {
      if (*armed) on_due();
    });
    return alarm;
  }
  void Advance(std::chrono::nanoseconds delta) { mono_ += delta; }

 private:
  struct Alarm final : corvan::core::IAlarm {
    std::shared_ptr<bool> armed = std::make_shared<bool>(true);
    ~Alarm() override { *armed = false; }
  };
  corvan::core::MonoTime mono_{std::chrono::hours(1)};
};
