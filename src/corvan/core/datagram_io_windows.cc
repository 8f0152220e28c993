// One datagram per call on non-blocking Winsock sockets; no kernel receive stamps.
#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>

// After the two above, which declare what it uses.
#include <mstcpip.h>

#include <algorithm>

#include "corvan/core/datagram_io.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace corvan::core {

namespace {

boost::system::error_code LastError() noexcept {
  return {::WSAGetLastError(), boost::system::system_category()};
}

}  // namespace

boost::system::error_code PrepareDatagramSocket(boost::asio::ip::udp::socket& socket) noexcept {
  boost::system::error_code error;
  // Winsock has no per-call "don't wait" flag: the socket itself does not wait.
  socket.non_blocking(true, error);
  if (error) return error;
  // Without this, an ICMP port-unreachable answering one of our sends fails a later receive
  // with WSAECONNRESET, and the loop would lose its turn over a peer that went away.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) != 0) {
    return LastError();
  }
  return {};
}

struct DatagramBatch::Platform {};

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t buffer_bytes)
    : buffer_bytes_(buffer_bytes),
      buffers_(capacity * buffer_bytes),
      senders_(capacity),
      lengths_(capacity, 0),
      stamps_(capacity, -1),
      platform_(std::make_unique<Platform>()) {}

DatagramBatch::~DatagramBatch() = default;

std::size_t DatagramBatch::Receive(SocketHandle socket, boost::system::error_code& error) noexcept {
  error.clear();
  if (Capacity() == 0) return 0;
  int length = static_cast<int>(senders_[0].capacity());
  const int got = ::recvfrom(socket, reinterpret_cast<char*>(buffers_.data()),
                             static_cast<int>(buffer_bytes_), 0, senders_[0].data(), &length);
  if (got == SOCKET_ERROR) {
    const int code = ::WSAGetLastError();
    // A datagram longer than the buffer arrives cut, as on Linux, and fails the packet check.
    if (code == WSAEMSGSIZE) {
      lengths_[0] = buffer_bytes_;
      senders_[0].resize(static_cast<std::size_t>(length));
      stamps_[0] = -1;
      return 1;
    }
    if (code != WSAEWOULDBLOCK) error = {code, boost::system::system_category()};
    return 0;
  }
  lengths_[0] = std::min<std::size_t>(static_cast<std::size_t>(got), buffer_bytes_);
  senders_[0].resize(static_cast<std::size_t>(length));
  stamps_[0] = -1;
  return 1;
}

boost::system::error_code SendDatagram(SocketHandle socket,
                                       const boost::asio::ip::udp::endpoint* target,
                                       std::span<const std::uint8_t> bytes) noexcept {
  const int sent =
      ::sendto(socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
               0, target != nullptr ? target->data() : nullptr,
               target != nullptr ? static_cast<int>(target->size()) : 0);
  if (sent == SOCKET_ERROR) return LastError();
  return {};
}

struct DatagramSendBatch::Platform {};

DatagramSendBatch::DatagramSendBatch() : platform_(std::make_unique<Platform>()) {}

DatagramSendBatch::~DatagramSendBatch() = default;

std::size_t DatagramSendBatch::Send(SocketHandle socket,
                                    std::span<const OutgoingDatagram> datagrams,
                                    boost::system::error_code& error) noexcept {
  error.clear();
  std::size_t sent = 0;
  for (const OutgoingDatagram& d : datagrams) {
    const boost::system::error_code failed = SendDatagram(socket, d.target, d.bytes);
    if (failed) {
      if (sent == 0) error = failed;
      break;
    }
    ++sent;
  }
  return sent;
}

void WaitWritable(SocketHandle socket, int timeout_ms) noexcept {
  WSAPOLLFD room{};
  room.fd = socket;
  room.events = POLLWRNORM;
  ::WSAPoll(&room, 1, timeout_ms);
}

}  // namespace corvan::core

#endif
