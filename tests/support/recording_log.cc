/*
 * Keeps log records in a vector guarded by one mutex: Log appends and wakes waiting threads, while
 * the readers return copies that stay valid as logging goes on.
 */
#include "support/recording_log.h"

namespace corvan::testing {

std::optional<std::string> LogRecord::Field(const std::string& key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return std::nullopt;
}

void RecordingLog::Log(core::NodeLogLevel level, std::string_view message,
                       std::span<const core::LogField> fields) noexcept {
  // Building the record can throw when memory runs out; the record is then dropped.
  try {
    LogRecord record{level, std::string(message), {}};
    for (const core::LogField& field : fields) {
      record.fields.emplace_back(std::string(field.Key()), field.Value());
    }
    // Taken only once the record is complete, so string copies do not hold up other threads.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    changed_.notify_all();
  } catch (...) {
    // A log never throws into its caller.
  }
}

std::vector<LogRecord> RecordingLog::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> RecordingLog::WithMessage(const std::string& message) const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> found;
  for (const LogRecord& record : records_) {
    if (record.message == message) found.push_back(record);
  }
  return found;
}

std::size_t RecordingLog::Count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void RecordingLog::WaitForCount(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns at once if enough records are already there. There is no timeout.
  changed_.wait(lock, [&] { return records_.size() >= count; });
}

}  // namespace corvan::testing
