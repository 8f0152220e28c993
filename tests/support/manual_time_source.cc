/*
 * Keeps a UTC and a monotonic clock that move together, and a map of armed alarms sorted by due
 * time. StartAlarm arms, Advance takes out and posts what came due, and destroying the returned
 * handle disarms. One mutex guards it all, and each change to the map wakes the waiting tests.
 */
#include "support/manual_time_source.h"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

namespace corvan::testing {

class ManualTimeSource::Alarm final : public core::IAlarm {
 public:
  Alarm(ManualTimeSource& owner, Key key) : owner_(owner), key_(key) {}
  // Does nothing if the alarm already fired. The handle refers to its source, which must outlive
  // it.
  ~Alarm() override { owner_.Disarm(key_); }

 private:
  ManualTimeSource& owner_;
  Key key_;
};

ManualTimeSource::ManualTimeSource()
    : ManualTimeSource(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

ManualTimeSource::ManualTimeSource(std::chrono::system_clock::time_point utc_start)
    : utc_(utc_start), mono_(core::MonoTime(std::chrono::hours(1000))) {}

ManualTimeSource::~ManualTimeSource() = default;

std::chrono::system_clock::time_point ManualTimeSource::UtcNow() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

core::MonoTime ManualTimeSource::MonoNow() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

std::unique_ptr<core::IAlarm> ManualTimeSource::StartAlarm(
    const boost::asio::any_io_executor& executor, core::MonoTime due,
    std::function<void()> on_due) {
  std::lock_guard lock(mutex_);
  // The id separates alarms with the same due time and keeps them in the order they were started.
  const Key key{due, next_id_++};
  if (due <= mono_) {
    // Never enters the map, so destroying the returned handle does not call this callback back.
    boost::asio::post(executor, std::move(on_due));
  } else {
    alarms_.emplace(key, Entry{executor, std::move(on_due)});
    changed_.notify_all();
  }
  return std::make_unique<Alarm>(*this, key);
}

void ManualTimeSource::Advance(std::chrono::nanoseconds delta) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(delta);
    mono_ += std::chrono::duration_cast<core::MonoTime::duration>(delta);
    // With alarms 5 s and 8 s away, advancing 6 s takes the first and leaves the second 2 s away.
    while (!alarms_.empty() && alarms_.begin()->first.first <= mono_) {
      due.push_back(std::move(alarms_.begin()->second));
      alarms_.erase(alarms_.begin());
    }
    changed_.notify_all();
  }
  for (Entry& entry : due) boost::asio::post(entry.executor, std::move(entry.on_due));
}

std::size_t ManualTimeSource::PendingCount() const {
  std::lock_guard lock(mutex_);
  return alarms_.size();
}

void ManualTimeSource::WaitForPending(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return alarms_.size() >= count; });
}

std::chrono::nanoseconds ManualTimeSource::WaitForDueBetween(std::chrono::nanoseconds earliest,
                                                             std::chrono::nanoseconds latest,
                                                             std::size_t count) const {
  std::unique_lock lock(mutex_);
  std::chrono::nanoseconds found{};
  changed_.wait(lock, [&] {
    std::size_t seen = 0;
    for (const auto& [key, entry] : alarms_) {
      const auto away = key.first - mono_;
      if (away < earliest || away > latest) continue;
      // The map is sorted, so the first match is the nearest: alarms at 1, 3 and 7 s with a window
      // of 2 to 8 s return 3 s.
      if (seen++ == 0) found = away;
    }
    return seen >= count;
  });
  return found;
}

void ManualTimeSource::Disarm(const Key& key) {
  // Declared outside the lock so the callback is destroyed after unlocking; its captures may own
  // another alarm, whose destructor takes the same mutex.
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = alarms_.find(key);
    if (it == alarms_.end()) return;
    dropped = std::move(it->second.on_due);
    alarms_.erase(it);
    changed_.notify_all();
  }
}

}  // namespace corvan::testing
