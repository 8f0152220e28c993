#include <winerror.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <utility>

#include "corvan/core/os_error.h"

namespace corvan::core {

namespace {

// The C runtime has no table of errno names; these are the conditions a socket, file or thread
// call can come to.
#define TESSAL_ERRNO_NAME(name) std::pair<int, std::string_view>(name, #name)
constexpr std::array kErrnoNames = {
    TESSAL_ERRNO_NAME(EPERM),        TESSAL_ERRNO_NAME(ENOENT),
    TESSAL_ERRNO_NAME(ESRCH),        TESSAL_ERRNO_NAME(EINTR),
    TESSAL_ERRNO_NAME(EIO),          TESSAL_ERRNO_NAME(ENXIO),
    TESSAL_ERRNO_NAME(E2BIG),        TESSAL_ERRNO_NAME(ENOEXEC),
    TESSAL_ERRNO_NAME(EBADF),        TESSAL_ERRNO_NAME(ECHILD),
    TESSAL_ERRNO_NAME(EAGAIN),       TESSAL_ERRNO_NAME(ENOMEM),
    TESSAL_ERRNO_NAME(EACCES),       TESSAL_ERRNO_NAME(EFAULT),
    TESSAL_ERRNO_NAME(EBUSY),        TESSAL_ERRNO_NAME(EEXIST),
    TESSAL_ERRNO_NAME(EXDEV),        TESSAL_ERRNO_NAME(ENODEV),
    TESSAL_ERRNO_NAME(ENOTDIR),      TESSAL_ERRNO_NAME(EISDIR),
    TESSAL_ERRNO_NAME(EINVAL),       TESSAL_ERRNO_NAME(ENFILE),
    TESSAL_ERRNO_NAME(EMFILE),       TESSAL_ERRNO_NAME(ENOTTY),
    TESSAL_ERRNO_NAME(EFBIG),        TESSAL_ERRNO_NAME(ENOSPC),
    TESSAL_ERRNO_NAME(ESPIPE),       TESSAL_ERRNO_NAME(EROFS),
    TESSAL_ERRNO_NAME(EMLINK),       TESSAL_ERRNO_NAME(EPIPE),
    TESSAL_ERRNO_NAME(EDOM),         TESSAL_ERRNO_NAME(ERANGE),
    TESSAL_ERRNO_NAME(EDEADLK),      TESSAL_ERRNO_NAME(ENAMETOOLONG),
    TESSAL_ERRNO_NAME(ENOLCK),       TESSAL_ERRNO_NAME(ENOSYS),
    TESSAL_ERRNO_NAME(ENOTEMPTY),    TESSAL_ERRNO_NAME(EILSEQ),
    TESSAL_ERRNO_NAME(EADDRINUSE),   TESSAL_ERRNO_NAME(EADDRNOTAVAIL),
    TESSAL_ERRNO_NAME(EAFNOSUPPORT), TESSAL_ERRNO_NAME(EALREADY),
    TESSAL_ERRNO_NAME(ECANCELED),    TESSAL_ERRNO_NAME(ECONNABORTED),
    TESSAL_ERRNO_NAME(ECONNREFUSED), TESSAL_ERRNO_NAME(ECONNRESET),
    TESSAL_ERRNO_NAME(EDESTADDRREQ), TESSAL_ERRNO_NAME(EHOSTUNREACH),
    TESSAL_ERRNO_NAME(EINPROGRESS),  TESSAL_ERRNO_NAME(EISCONN),
    TESSAL_ERRNO_NAME(ELOOP),        TESSAL_ERRNO_NAME(EMSGSIZE),
    TESSAL_ERRNO_NAME(ENETDOWN),     TESSAL_ERRNO_NAME(ENETRESET),
    TESSAL_ERRNO_NAME(ENETUNREACH),  TESSAL_ERRNO_NAME(ENOBUFS),
    TESSAL_ERRNO_NAME(ENOPROTOOPT),  TESSAL_ERRNO_NAME(ENOTCONN),
    TESSAL_ERRNO_NAME(ENOTSOCK),     TESSAL_ERRNO_NAME(ENOTSUP),
    TESSAL_ERRNO_NAME(EOPNOTSUPP),   TESSAL_ERRNO_NAME(EOVERFLOW),
    TESSAL_ERRNO_NAME(EPROTO),       TESSAL_ERRNO_NAME(EPROTONOSUPPORT),
    TESSAL_ERRNO_NAME(EPROTOTYPE),   TESSAL_ERRNO_NAME(ETIMEDOUT),
    TESSAL_ERRNO_NAME(EWOULDBLOCK),
};
#undef TESSAL_ERRNO_NAME

}  // namespace

// Boost.System's system category knows which errno condition each Winsock and most Win32 codes
// stand for. The overlapped socket calls' own codes it does not know are mapped as Asio maps them
// when it completes an operation, so a code read straight from the system means the same.
std::error_condition OsErrorCondition(int code) noexcept {
  switch (code) {
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE:
      return std::make_error_condition(std::errc::connection_refused);
    case ERROR_NETNAME_DELETED:
      return std::make_error_condition(std::errc::connection_reset);
    default:
      break;
  }
  const boost::system::error_condition condition =
      boost::system::error_code(code, boost::system::system_category()).default_error_condition();
  if (condition.category() == boost::system::generic_category()) {
    return std::error_condition(condition.value(), std::generic_category());
  }
  return std::error_condition(code, std::system_category());
}

std::string_view OsErrorName(int code) noexcept {
  const std::error_condition condition = OsErrorCondition(code);
  if (condition.category() == std::generic_category()) {
    for (const auto& [value, name] : kErrnoNames) {
      if (value == condition.value()) return name;
    }
  }
  return "EUNKNOWN";
}

}  // namespace corvan::core
