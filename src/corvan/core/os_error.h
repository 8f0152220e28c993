// Operating-system error codes as the socket and file calls report them: errno values on Linux,
// Winsock and Win32 codes on Windows. Code that decides by the kind of an error compares the
// portable condition, never the raw number, so one rule holds on both; the log names the error
// by its POSIX name on both.
#pragma once

#include <string_view>
#include <system_error>

namespace corvan::core {

// The portable condition the code stands for: a std::generic_category condition where one
// exists (so that `OsErrorCondition(code) == std::errc::connection_refused` holds on every
// platform), the code itself in the system category otherwise.
std::error_condition OsErrorCondition(int code) noexcept;

// The symbolic name of the code's condition ("ECONNREFUSED"), or "EUNKNOWN".
std::string_view OsErrorName(int code) noexcept;

}  // namespace corvan::core
