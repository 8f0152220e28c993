/*
 * Names a socket error through glibc's errno names; only the number is read, the error's category
 * plays no part.
 */
#if !defined(_WIN32)

#include <cstring>

#include "corvan/core/socket_error_name.h"

namespace corvan::core {

std::string_view SocketErrorName(const boost::system::error_code& error) noexcept {
  const char* name = ::strerrorname_np(error.value());
  return name != nullptr ? std::string_view(name) : std::string_view("EUNKNOWN");
}

}  // namespace corvan::core

#endif
