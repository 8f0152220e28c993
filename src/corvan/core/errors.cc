/*
 * Turns an operating-system error number into its symbolic name.
 */
#include "corvan/core/errors.h"

#include <cstring>

namespace corvan::core {

SocketError::SocketError(int error_number, const std::string& message)
    : Exception(message), error_number_(error_number) {}

std::string_view SocketError::ErrorName() const noexcept {
  const char* name = ::strerrorname_np(error_number_);
  // strerrorname_np returns null for a number it does not know.
  return name != nullptr ? std::string_view(name) : std::string_view("EUNKNOWN");
}

}  // namespace corvan::core
