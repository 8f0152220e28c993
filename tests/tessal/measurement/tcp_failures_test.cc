// The outcome table of a connect attempt and the descriptor-shortage test, over the error values
// the platform's sockets really give (errno on Linux, Winsock codes on Windows): the decision
// reads conditions, so the same table holds on both.
#include "tessal/measurement/tcp_failures.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <optional>
#include <string>

#include "corvan/core/errors.h"

namespace tessal::measurement {
namespace {

namespace asio = boost::asio;
namespace core = corvan::core;

// Only the number and the text go into the exception, not the category, so the outcome has to be
// decided from the number.
std::exception_ptr Socket(const boost::system::error_code& error) {
  return std::make_exception_ptr(core::SocketError(error.value(), error.message()));
}

// The cause may be null, which makes an I/O error that tells nothing about its origin.
std::exception_ptr Io(std::exception_ptr cause) {
  return std::make_exception_ptr(core::IoError("the connection broke", std::move(cause)));
}

// The outcomes are 1 for an attempt out of time, 2 for a refused or broken connection, 3 for TLS
// and 4 for other socket or I/O errors. No value means the failure is not an outcome of the
// connect.
TEST(TcpFailuresTest, ConnectOutcomesFollowTheTableOnThePlatformsOwnErrorValues) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool block_canceled;
    std::optional<std::int32_t> outcome;
  };
  const auto tls = std::make_exception_ptr(core::AuthenticationError("the pin did not match"));
  // The same OperationCanceled gives 1 or nothing, depending only on block_canceled. An I/O error
  // is judged by its cause: a reset inside gives 2, a TLS refusal 3, no cause 4.
  const Case cases[] = {
      {"the attempt's time ran out", std::make_exception_ptr(core::OperationCanceled()), false, 1},
      {"the block's own stop", std::make_exception_ptr(core::OperationCanceled()), true,
       std::nullopt},
      {"refused", Socket(asio::error::connection_refused), false, 2},
      {"reset", Socket(asio::error::connection_reset), false, 2},
      {"broken pipe", Socket(asio::error::broken_pipe), false, 2},
      {"a reset inside an I/O error", Io(Socket(asio::error::connection_reset)), false, 2},
      {"a refused TLS handshake", tls, false, 3},
      {"a TLS refusal inside an I/O error", Io(tls), false, 3},
      {"another socket error", Socket(asio::error::network_unreachable), false, 4},
      {"a time-out of the system", Socket(asio::error::timed_out), false, 4},
      {"a plain I/O error", Io(nullptr), false, 4},
      {"outside the table", std::make_exception_ptr(core::InvalidData("bad")), false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectOutcome(c.failure, c.block_canceled), c.outcome) << c.name;
  }
}

#if defined(_WIN32)
TEST(TcpFailuresTest, WinsockResetAndRefusalAreOutcomeTwo) {
  // WSAECONNRESET and WSAECONNREFUSED as the socket layer reports them.
  EXPECT_EQ(ConnectOutcome(Socket({10054, boost::system::system_category()}), false), 2);
  EXPECT_EQ(ConnectOutcome(Socket({10061, boost::system::system_category()}), false), 2);
}
#endif

// Here the error_code is passed whole, so its category counts too.
TEST(TcpFailuresTest, ADescriptorShortageIsTheSystemsNotThePaths) {
  struct Case {
    boost::system::error_code error;
    bool shortage;
  };
  // The first three are resources missing on this machine; a refused connection is an answer from
  // the other end and must not count as a shortage.
  const Case cases[] = {
      {asio::error::no_descriptors, true},
      {asio::error::no_buffer_space, true},
      {asio::error::no_memory, true},
      {asio::error::connection_refused, false},
      {asio::error::eof, false},  // another category
      {asio::ssl::error::stream_truncated, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDescriptorShortage(c.error), c.shortage) << c.error.message();
  }
}

}  // namespace
}  // namespace tessal::measurement
