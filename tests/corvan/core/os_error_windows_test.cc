#include <gtest/gtest.h>
#include <winerror.h>

#include <system_error>

#include "corvan/core/os_error.h"

namespace corvan::core {
namespace {

// Overlapped socket calls report Win32 codes, not only Winsock ones; they come to the same
// conditions as the Winsock codes Asio turns them into.
TEST(OsErrorWindowsTest, Win32CodesComeToTheSameConditions) {
  EXPECT_EQ(OsErrorCondition(ERROR_CONNECTION_REFUSED), std::errc::connection_refused);
  EXPECT_EQ(OsErrorName(ERROR_CONNECTION_REFUSED), "ECONNREFUSED");
  EXPECT_EQ(OsErrorCondition(ERROR_PORT_UNREACHABLE), std::errc::connection_refused);
  EXPECT_EQ(OsErrorCondition(ERROR_NETNAME_DELETED), std::errc::connection_reset);
  EXPECT_EQ(OsErrorCondition(ERROR_OPERATION_ABORTED), std::errc::operation_canceled);
  EXPECT_EQ(OsErrorCondition(ERROR_ACCESS_DENIED), std::errc::permission_denied);
  EXPECT_EQ(OsErrorCondition(WSAECONNRESET), std::errc::connection_reset);
  EXPECT_EQ(OsErrorName(WSAECONNRESET), "ECONNRESET");
}

}  // namespace
}  // namespace corvan::core
