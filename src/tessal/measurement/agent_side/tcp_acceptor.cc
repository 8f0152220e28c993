#include "tessal/measurement/agent_side/tcp_acceptor.h"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/errors.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/protocol/byte_order.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using asio::ip::tcp;
using protocol::TcpWire;

namespace {

constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// How long the accept loop waits when the process is out of descriptors.
constexpr std::chrono::milliseconds kShortagePause{100};
constexpr std::uint8_t kHelloFirstByte = 0x53;  // the low byte of the little-endian magic

}  // namespace

HelloCheck CheckHello(std::span<const std::uint8_t> hello, const IDataSessions& sessions,
                      std::uint32_t& stream_id) {
  stream_id = 0;
  if (hello.size() != TcpWire::kHelloSize) return HelloCheck::Malformed;
  if (protocol::detail::LoadLe<std::uint16_t>(hello.data()) != TcpWire::kMagic ||
      hello[2] != TcpWire::kVersion) {
    return HelloCheck::Malformed;
  }
  const auto session_id = protocol::detail::LoadLe<std::uint64_t>(hello.data() + 3);
  const std::shared_ptr<const DataSession> session = sessions.Find(session_id);
  if (!session || session->key.size() != protocol::SessionMac::kKeySize) {
    return HelloCheck::UnknownSession;
  }
  protocol::SessionMac mac(session->key);
  if (!mac.Check(hello.first(31), hello.subspan(31).first<protocol::SessionMac::kTagSize>())) {
    return HelloCheck::BadTag;
  }
  stream_id = protocol::detail::LoadLe<std::uint32_t>(hello.data() + 11);
  return HelloCheck::Accepted;
}

TcpAcceptor::TcpAcceptor(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      acceptor_(NewStrand(executor_)) {
  acceptor_.open(options_.endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(options_.endpoint);
  acceptor_.listen(options_.backlog);
}

TcpAcceptor::~TcpAcceptor() {
  stop_.Cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

tcp::endpoint TcpAcceptor::Endpoint() const { return acceptor_.local_endpoint(); }

void TcpAcceptor::Start() { loop_ = core::Spawn(acceptor_.get_executor(), AcceptLoopAsync()); }

asio::awaitable<void> TcpAcceptor::StopAsync() {
  stop_.Cancel();
  if (loop_.Valid()) co_await loop_.WaitAsync();
  std::vector<core::Task<void>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (const auto& connection : connections) co_await connection.WaitAsync();
}

asio::awaitable<void> TcpAcceptor::AcceptLoopAsync() {
  const core::CancelToken token = stop_.Token();
  while (!token.IsCancellationRequested()) {
    auto [error, socket] = co_await core::CancellableAsync(
        token, acceptor_.async_accept(NewStrand(executor_), asio::deferred));
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (IsDescriptorShortage(error)) {
        // The pending connection stays queued and the listening socket readable: accepting again
        // at once would spin. Wait for descriptors to come free.
        bool stopped = false;
        try {
          co_await options_.time->DelayAsync(kShortagePause, token);
        } catch (const core::OperationCanceled&) {
          stopped = true;
        }
        if (stopped) break;
      }
      // A connection that failed before it was accepted; the listener goes on.
      continue;
    }
    counts_.accepted.fetch_add(1, std::memory_order_relaxed);
    // Echoes leave as soon as they are written, as the dialer's requests do.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const asio::any_io_executor strand = socket.get_executor();
    core::Task<void> served = core::Spawn(strand, ServeAsync(std::move(socket)));
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const core::Task<void>& task) { return task.IsDone(); });
    connections_.push_back(std::move(served));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> TcpAcceptor::ServeAsync(tcp::socket socket) {
  auto channel = std::make_shared<TcpChannel>(std::move(socket));
  const core::CancelToken stop = stop_.Token();
  TcpResponder responder;
  std::exception_ptr failure;
  try {
    core::CancelSource bound{stop};
    bound.CancelAfter(*options_.time, options_.hello_bound, channel->Executor());
    const core::CancelToken token = bound.Token();

    std::array<std::uint8_t, 1> first{};
    auto [peek_error, peeked] = co_await core::CancellableAsync(
        token, channel->GetSocket().async_receive(asio::buffer(first), tcp::socket::message_peek,
                                                  asio::deferred));
    if (peek_error || peeked == 0) throw core::IoError("no hello");
    if (first[0] == kTlsHandshakeRecord && options_.tls) {
      co_await channel->ServerHandshakeAsync(*options_.tls, token);
    } else if (first[0] != kHelloFirstByte) {
      throw core::InvalidData("not a data-plane link");
    }

    std::array<std::uint8_t, TcpWire::kHelloSize> hello{};
    std::size_t got = 0;
    {
      core::CancelRegistration cancel = channel->CancelOn(token);
      while (got < hello.size()) {
        // Never past the hello: what follows it belongs to the responder.
        const std::size_t count = co_await channel->ReadSomeAsync(
            asio::buffer(hello.data() + got, hello.size() - got), token);
        if (count == 0) throw core::IoError("no hello");
        got += count;
      }
    }
    std::uint32_t stream_id = 0;
    if (CheckHello(hello, *options_.sessions, stream_id) != HelloCheck::Accepted) {
      throw core::InvalidData("hello refused");
    }
    std::optional<TcpResponder> found;
    if (options_.responders) found = options_.responders->Find(stream_id);
    if (!found || !*found) throw core::InvalidData("no responder for the stream");
    responder = std::move(*found);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    counts_.refused.fetch_add(1, std::memory_order_relaxed);
    channel->Close();
    co_return;
  }

  counts_.served.fetch_add(1, std::memory_order_relaxed);
  auto connection = std::make_shared<TcpConnection>(channel, this, 0);
  try {
    co_await responder(connection, stop);
  } catch (...) {
    // A responder's failure ends its connection and nothing else.
  }
  channel->Close();
}

}  // namespace tessal::measurement
