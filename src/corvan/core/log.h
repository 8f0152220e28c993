// The one log interface: every component logs a message with ordered key-value fields at a level.
// The process has one implementation, the console log of corvan::hosting.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvan::core {

enum class NodeLogLevel : std::int32_t { Info = 0, Warn = 1, Error = 2 };

// The written form: "info", "warn" or "error".
constexpr std::string_view ToString(NodeLogLevel level) noexcept {
  switch (level) {
    case NodeLogLevel::Info:
      return "info";
    case NodeLogLevel::Warn:
      return "warn";
    case NodeLogLevel::Error:
      return "error";
  }
  return "info";
}

// One key-value pair of a log record. The value is kept as its text form, or absent. The key is
// a view: fields live only for the duration of the log call that takes them.
class LogField {
 public:
  LogField(std::string_view key, std::nullopt_t) : key_(key) {}
  LogField(std::string_view key, std::string_view value) : key_(key), value_(std::string(value)) {}
  LogField(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  LogField(std::string_view key, std::string&& value) : key_(key), value_(std::move(value)) {}
  LogField(std::string_view key, const char* value) : key_(key) {
    if (value != nullptr) value_ = std::string(value);
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogField(std::string_view key, T value)
      : key_(key) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    value_ = std::string(digits, end);
  }
  // Any value with a text form of its own (ErrorCode, ids, errors).
  template <class T>
  requires requires(const T& t) {
    { t.ToString() } -> std::convertible_to<std::string>;
  }
  LogField(std::string_view key, const T& value)
      : key_(key), value_(std::string(value.ToString())) {}
  template <class T>
  LogField(std::string_view key, const std::optional<T>& value) : key_(key) {
    if (value) value_ = LogField(key, *value).value_;
  }

  std::string_view Key() const noexcept { return key_; }
  const std::optional<std::string>& Value() const noexcept { return value_; }

 private:
  std::string_view key_;
  std::optional<std::string> value_;
};

class INodeLog {
 public:
  virtual ~INodeLog() = default;

  // Writes one record. A log never throws into its caller: a line that cannot be written is
  // dropped.
  virtual void Log(NodeLogLevel level, std::string_view message,
                   std::span<const LogField> fields) noexcept = 0;

  void Info(std::string_view message, std::initializer_list<LogField> fields = {}) noexcept {
    Log(NodeLogLevel::Info, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view message, std::initializer_list<LogField> fields = {}) noexcept {
    Log(NodeLogLevel::Warn, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Error(std::string_view message, std::initializer_list<LogField> fields = {}) noexcept {
    Log(NodeLogLevel::Error, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
};

}  // namespace corvan::core
