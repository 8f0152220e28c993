// The symbolic name of a socket error as the log writes it in its "err" field: the errno name on
// Linux ("ECONNREFUSED"), the Winsock name on Windows ("WSAECONNREFUSED"); "EUNKNOWN" for a value
// without a name.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

namespace corvan::core {

// For an error of the system category (what the datagram I/O and Asio's socket calls return).
std::string_view SocketErrorName(const boost::system::error_code& error) noexcept;

}  // namespace corvan::core
