#include "corvan/core/datagram_io.h"

#include <system_error>

namespace corvan::core {

bool IsSendBufferFull(const boost::system::error_code& error) noexcept {
  return error == std::errc::resource_unavailable_try_again ||
         error == std::errc::operation_would_block || error == std::errc::no_buffer_space;
}

}  // namespace corvan::core
