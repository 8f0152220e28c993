// The process's one log: every record becomes one logfmt line on a file descriptor (standard error
// in the probe), stamped with the UTC time of the given clock.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "corvan/core/clock.h"
#include "corvan/core/log.h"

namespace corvan::hosting {

class ConsoleNodeLog final : public corvan::core::INodeLog {
 public:
  // Writes to `fd`, which the log does not own, and reads its time stamps from `clock`, which must
  // outlive the log.
  ConsoleNodeLog(int fd, const corvan::core::IUtcClock& clock) : fd_(fd), clock_(clock) {}

  ConsoleNodeLog(const ConsoleNodeLog&) = delete;
  ConsoleNodeLog& operator=(const ConsoleNodeLog&) = delete;

  // Builds the line "ts=... level=... msg=..." with one " key=value" per field and writes it with
  // one write call. The line is built before the lock is taken; only the write is serialised, so
  // lines never interleave. A line that cannot be written (a closed or broken descriptor) is
  // dropped.
  void Log(corvan::core::NodeLogLevel level, std::string_view message,
           std::span<const corvan::core::LogField> fields) noexcept override;

  // The logfmt form of a value: the text itself when it is not empty and every character is a
  // Unicode letter or decimal digit of the Basic Multilingual Plane or one of "-", ".", "/", ":"
  // and "_"; otherwise the text in double quotes with backslashes doubled and double quotes
  // escaped. Inside the quotes every control character is escaped too, so that no value (a
  // peer's text, a path) can end a record or forge a second one: line feed, carriage return and
  // tab as "\n", "\r" and "\t", the other characters U+0000 to U+001F, U+007F and U+0080 to
  // U+009F as "\u00xx" (lower-case hex). A character outside the Basic Multilingual Plane, and a
  // text that is not valid UTF-8, always take the quoted form; other bytes are written unchanged.
  static std::string Quote(std::string_view text);

  // The time stamp form "yyyy-MM-ddTHH:mm:ss.fffZ", milliseconds truncated.
  static std::string FormatTimestamp(std::chrono::system_clock::time_point time);

 private:
  static void AppendQuoted(std::string& out, std::string_view text);
  static void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time);
  void WriteLine(const std::string& line) noexcept;

  const int fd_;
  const corvan::core::IUtcClock& clock_;
  std::mutex lock_;
};

}  // namespace corvan::hosting
