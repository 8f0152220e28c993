/*
 * Pins how native socket error codes are translated into a portable std::errc condition and an
 * errno-style name. Each table row is checked through the free functions and again through a
 * SocketError built from the same code, so the two routes cannot drift apart. A code outside the
 * mapping must still give a usable answer.
 */
#include "corvan/core/os_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string_view>
#include <system_error>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;

// Asio's error values are the platform's own codes (errno on Linux, Winsock codes on Windows):
// every one must come to the same condition and the same name on both.
TEST(OsErrorTest, NativeCodesComeToThePortableConditionAndName) {
  struct Case {
    int code;
    std::errc condition;
    std::string_view name;
  };
  // A cancelled operation, for instance, is ECANCELED on Linux but the Win32 code
  // ERROR_OPERATION_ABORTED on Windows; both have to end up in the operation_canceled row.
  const Case cases[] = {
      {asio::error::connection_refused, std::errc::connection_refused, "ECONNREFUSED"},
      {asio::error::connection_reset, std::errc::connection_reset, "ECONNRESET"},
      {asio::error::connection_aborted, std::errc::connection_aborted, "ECONNABORTED"},
      {asio::error::timed_out, std::errc::timed_out, "ETIMEDOUT"},
      {asio::error::host_unreachable, std::errc::host_unreachable, "EHOSTUNREACH"},
      {asio::error::network_unreachable, std::errc::network_unreachable, "ENETUNREACH"},
      {asio::error::address_in_use, std::errc::address_in_use, "EADDRINUSE"},
      {asio::error::message_size, std::errc::message_size, "EMSGSIZE"},
      {asio::error::operation_aborted, std::errc::operation_canceled, "ECANCELED"},
      {asio::error::access_denied, std::errc::permission_denied, "EACCES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OsErrorCondition(c.code), c.condition);
    EXPECT_EQ(OsErrorName(c.code), c.name);
    const SocketError error(c.code, "x");
    EXPECT_EQ(error.Condition(), c.condition);
    EXPECT_EQ(error.ErrorName(), c.name);
  }
}

TEST(OsErrorTest, AnUnknownCodeHasNoName) {
  EXPECT_EQ(OsErrorName(987654), "EUNKNOWN");
  // Only a false match with a refused connection is ruled out; which condition an unknown code
  // gets is left open.
  EXPECT_NE(OsErrorCondition(987654), std::errc::connection_refused);
}

}  // namespace
}  // namespace corvan::core
