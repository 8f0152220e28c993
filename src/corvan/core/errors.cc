/*
 * Keeps a socket failure's raw system code and translates it afresh on each query.
 */
#include "corvan/core/errors.h"

#include "corvan/core/os_error.h"

namespace corvan::core {

// The message is stored as given, so what() lacks the code unless the caller includes it.
SocketError::SocketError(int error_number, const std::string& message)
    : Exception(message), error_number_(error_number) {}

std::string_view SocketError::ErrorName() const noexcept { return OsErrorName(error_number_); }

std::error_condition SocketError::Condition() const noexcept {
  return OsErrorCondition(error_number_);
}

}  // namespace corvan::core
