/*
 * Linux error numbers are already errno values, so a code enters the generic category unchanged
 * and glibc supplies its symbolic name.
 */
#include <cstring>

#include "corvan/core/os_error.h"

namespace corvan::core {

std::error_condition OsErrorCondition(int code) noexcept {
  return std::error_condition(code, std::generic_category());
}

std::string_view OsErrorName(int code) noexcept {
  const char* name = ::strerrorname_np(code);
  return name != nullptr ? std::string_view(name) : std::string_view("EUNKNOWN");
}

}  // namespace corvan::core
