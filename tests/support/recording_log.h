// A log that keeps every record for the test to inspect. Thread-safe; WaitForCount lets a test
// wait for records written on the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvan/core/log.h"

namespace corvan::testing {

struct LogRecord {
  core::NodeLogLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;

  // The value of the first field with `key`; nothing when absent or without a value.
  std::optional<std::string> Field(const std::string& key) const;
};

class RecordingLog final : public core::INodeLog {
 public:
  void Log(core::NodeLogLevel level, std::string_view message,
           std::span<const core::LogField> fields) noexcept override;

  // A copy of every record so far, in order.
  std::vector<LogRecord> Records() const;
  // The records with this message.
  std::vector<LogRecord> WithMessage(const std::string& message) const;
  std::size_t Count() const;
  // Blocks until at least `count` records have been written. Not for pool threads.
  void WaitForCount(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

}  // namespace corvan::testing
