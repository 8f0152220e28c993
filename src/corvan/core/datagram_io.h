// The data plane's datagram I/O on non-blocking UDP sockets, one implementation per platform:
// - Linux: recvmmsg takes up to a batch of datagrams per call, each with the kernel's receive
//   stamp (SO_TIMESTAMPNS); sendmmsg sends a batch in one call.
// - Windows: one datagram per receive call and no kernel stamp (the caller's read time stands
//   in); a batch is sent one datagram after the other.
// Socket errors come back as boost::system error codes of the system category (errno values on
// Linux, Winsock values on Windows); callers compare them as std::errc conditions.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvan/core/socket_handle.h"

namespace corvan::core {

// Sets a bound data-plane socket up for this I/O: non-blocking, kernel receive stamps where the
// platform has them (best effort), and on Windows the reporting of ICMP port-unreachable messages
// as errors of later receives switched off (SIO_UDP_CONNRESET). A failure of that switch is
// returned; the caller fails the bind with it.
boost::system::error_code PrepareDatagramSocket(boost::asio::ip::udp::socket& socket) noexcept;

// The receive buffers, sender addresses and receive stamps of one receive loop, allocated once
// and reused for every call, so nothing is allocated per datagram.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t capacity, std::size_t buffer_bytes);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The datagrams one call takes at most.
  std::size_t Capacity() const noexcept { return lengths_.size(); }

  // One receive call without waiting: the number of datagrams taken, 0 when none was queued (no
  // error) or when the call failed (`error` set). An interrupted call is repeated.
  std::size_t Receive(SocketHandle socket, boost::system::error_code& error) noexcept;

  // Datagram i of the last call, cut to the buffer (a longer one fails the packet check).
  std::span<std::uint8_t> Datagram(std::size_t i) noexcept {
    return {buffers_.data() + i * buffer_bytes_, lengths_[i]};
  }
  const boost::asio::ip::udp::endpoint& Sender(std::size_t i) const noexcept { return senders_[i]; }
  // The kernel's receive stamp of datagram i (CLOCK_REALTIME nanoseconds), when there is one.
  std::optional<std::int64_t> KernelStampNs(std::size_t i) const noexcept {
    return stamps_[i] >= 0 ? std::optional<std::int64_t>(stamps_[i]) : std::nullopt;
  }

 private:
  struct Platform;

  std::size_t buffer_bytes_;
  std::vector<std::uint8_t> buffers_;
  std::vector<boost::asio::ip::udp::endpoint> senders_;
  std::vector<std::size_t> lengths_;
  std::vector<std::int64_t> stamps_;  // -1: none
  std::unique_ptr<Platform> platform_;
};

// One datagram to send: the bytes and their target, both valid for the call.
struct OutgoingDatagram {
  const boost::asio::ip::udp::endpoint* target = nullptr;  // null: the connected peer
  std::span<const std::uint8_t> bytes;
};

// Sends one datagram without waiting; an interrupted call is repeated. Returns the send's error,
// or no error when the datagram left.
boost::system::error_code SendDatagram(SocketHandle socket,
                                       const boost::asio::ip::udp::endpoint* target,
                                       std::span<const std::uint8_t> bytes) noexcept;

// Sends datagrams of one socket in as few calls as the platform allows, keeping its scratch
// space between calls.
class DatagramSendBatch {
 public:
  DatagramSendBatch();
  ~DatagramSendBatch();
  DatagramSendBatch(const DatagramSendBatch&) = delete;
  DatagramSendBatch& operator=(const DatagramSendBatch&) = delete;

  // Sends from the front of `datagrams`: the number that left (at least 1, no error), or 0 with
  // `error` set to the refusal of the first one. The caller goes on after what left.
  std::size_t Send(SocketHandle socket, std::span<const OutgoingDatagram> datagrams,
                   boost::system::error_code& error) noexcept;

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

// The send buffer of the socket is full for now (a later send may pass): would-block or no
// buffer space.
bool IsSendBufferFull(const boost::system::error_code& error) noexcept;

// Waits until `socket` can take a send, at most `timeout_ms` milliseconds.
void WaitWritable(SocketHandle socket, int timeout_ms) noexcept;

}  // namespace corvan::core
