// The platform's ICMP echo facility, as the ICMP echo block uses it: one request at a time, its
// outcome awaited for a bounded time. The Linux sender tries an unprivileged ping socket first,
// then a raw socket; where neither can be opened, every request fails with the facility's error.
// The interface is the seam through which tests put timeouts and unreachable answers in place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/core/time_source.h"

namespace tessal::measurement {

enum class IcmpStatus : std::uint8_t {
  Success,      // the echo reply came back
  TimedOut,     // nothing came back in time
  Unreachable,  // a destination-unreachable answer quoted the request
  Other,        // another error answer quoted the request (time exceeded, parameter problem)
};

// The ICMP facility itself failed: no socket could be opened, or the request could not be sent.
class IcmpPingError : public corvan::core::Exception {
 public:
  using corvan::core::Exception::Exception;
  std::string_view TypeName() const noexcept override { return "IcmpPingError"; }
};

class IIcmpEchoSender {
 public:
  virtual ~IIcmpEchoSender() = default;

  // Sends one echo request carrying `payload` to `target` and waits at most `timeout` for its
  // outcome. Throws IcmpPingError when the facility fails and corvan::core::OperationCanceled when
  // `token` is cancelled first. Called from one coroutine at a time, on the sender's executor.
  virtual boost::asio::awaitable<IcmpStatus> SendAsync(const boost::asio::ip::address& target,
                                                       std::span<const std::uint8_t> payload,
                                                       std::chrono::milliseconds timeout,
                                                       corvan::core::CancelToken token) = 0;
};

// How a block obtains its sender: on the executor its requests will run on, with the time source
// that bounds their waits.
using IcmpSenderFactory = std::function<std::unique_ptr<IIcmpEchoSender>(
    const boost::asio::any_io_executor& executor, corvan::core::ITimeSource& time)>;

// The Linux sender: per address family, a ping socket, else a raw socket with an ICMP filter,
// matched by identifier and sequence number; else IcmpPingError on every request.
std::unique_ptr<IIcmpEchoSender> CreatePlatformIcmpSender(
    const boost::asio::any_io_executor& executor, corvan::core::ITimeSource& time);

// Whether either kind of ICMP socket can be opened for the family here.
bool CanOpenIcmpSocket(bool v6) noexcept;

// What one datagram read from an ICMP socket means for the outstanding request with `id` and
// `seq`: nothing (another host's traffic, our own request seen on loopback, a malformed packet),
// or the request's outcome. `ip_header` tells whether the datagram starts with an IPv4 header (raw
// IPv4 sockets); `id` is none where the kernel matches the identifier itself (ping sockets).
std::optional<IcmpStatus> ClassifyIcmpDatagram(std::span<const std::uint8_t> datagram, bool v6,
                                               bool ip_header, std::optional<std::uint16_t> id,
                                               std::uint16_t seq) noexcept;

// Writes an echo request (type 8, or 128 for IPv6) with the identifier, sequence number and
// payload into `out`, which must hold 8 bytes more than the payload. The checksum is computed for
// IPv4; for IPv6 the kernel fills it in.
void WriteIcmpEchoRequest(std::span<std::uint8_t> out, bool v6, std::uint16_t id, std::uint16_t seq,
                          std::span<const std::uint8_t> payload) noexcept;

}  // namespace tessal::measurement
