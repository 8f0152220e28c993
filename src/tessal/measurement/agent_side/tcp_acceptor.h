// The agent's acceptor of inbound data-plane TCP connections. One port serves plain and TLS
// links: the first byte tells a TLS ClientHello (0x16) from a plain hello (0x53). Within a bound
// it reads the 47-byte hello, checks magic, version and tag with the key of the named data
// session, finds the responder registered for the hello's stream id, and hands it the
// connection; the acceptor owns every connection and closes it when the responder is done.
// Connections without a valid hello (the connect kind sends none) are closed.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/agent_side/tcp_connection.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_session.h"

namespace tessal::measurement {

// Why a hello was refused, or that it was accepted.
enum class HelloCheck { Accepted, Malformed, UnknownSession, BadTag };

// Checks one hello against the known sessions; on Accepted, `stream_id` is the hello's.
HelloCheck CheckHello(std::span<const std::uint8_t> hello, const IDataSessions& sessions,
                      std::uint32_t& stream_id);

class TcpAcceptor {
 public:
  struct Options {
    boost::asio::ip::tcp::endpoint endpoint;  // port 0 takes any free port
    // The server context of TLS links; without one, TLS links are closed.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::shared_ptr<const IDataSessions> sessions;
    // Where the listener blocks register their responders.
    std::shared_ptr<TcpResponders> responders;
    corvan::core::ITimeSource* time = nullptr;
    // How long a connection may take to finish its handshake and send its hello.
    std::chrono::nanoseconds hello_bound = std::chrono::seconds(10);
    int backlog = 128;
  };

  // What the acceptor has seen, for an agent's log and for tests.
  struct Counts {
    std::atomic<std::int64_t> accepted{0};  // TCP connections accepted
    std::atomic<std::int64_t> served{0};    // connections handed to a responder
    std::atomic<std::int64_t> refused{0};   // closed for a bad or missing hello or no responder
  };

  // Binds and listens at once; accepting starts with Start.
  TcpAcceptor(boost::asio::any_io_executor executor, Options options);
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;
  ~TcpAcceptor();

  boost::asio::ip::tcp::endpoint Endpoint() const;
  std::uint16_t Port() const { return Endpoint().port(); }
  const Counts& Seen() const noexcept { return counts_; }

  void Start();
  // Stops accepting, cancels every connection's responder and waits until all have ended and
  // their connections are closed.
  boost::asio::awaitable<void> StopAsync();

 private:
  boost::asio::awaitable<void> AcceptLoopAsync();
  boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor executor_;
  Options options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  corvan::core::CancelSource stop_;
  Counts counts_;
  std::mutex mutex_;
  std::vector<corvan::core::Task<void>> connections_;
  corvan::core::Task<void> loop_;
};

}  // namespace tessal::measurement
