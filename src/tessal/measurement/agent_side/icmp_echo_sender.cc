/*
 * Sends ICMP echo requests and waits for the matching answer, over a Linux ping socket where the
 * host allows one and a raw socket otherwise. SendAsync opens the family's socket on first use,
 * writes the packet, then alternates between draining the socket and waiting for it to become
 * readable until an answer matches or the time is up. Datagrams pass through ClassifyIcmpDatagram,
 * which ties them to the request by sequence number and, on raw sockets, by identifier; ping
 * sockets also have an error queue that is read first. Calls on one sender must not overlap,
 * because they share the buffers and sockets, and a drain discards answers that belong to another
 * sequence number.
 */
#include "tessal/measurement/agent_side/icmp_echo_sender.h"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"

namespace tessal::measurement {

namespace asio = boost::asio;

namespace {

// Type, code, checksum, identifier and sequence number of an echo message; the last two sit at
// offsets 4 and 6.
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kIpv4MinHeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
// The two families reuse numbers with different meanings: type 3 is unreachable in IPv4 but time
// exceeded in IPv6. A type must therefore be compared with the constant of its own family.
constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kUnreachableV4 = 3;
constexpr std::uint8_t kTimeExceededV4 = 11;
constexpr std::uint8_t kParameterProblemV4 = 12;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::uint8_t kUnreachableV6 = 1;
constexpr std::uint8_t kTooBigV6 = 2;
constexpr std::uint8_t kTimeExceededV6 = 3;
constexpr std::uint8_t kParameterProblemV6 = 4;
// Replies echo at most 1400 bytes of request; error answers quote at most 1232 bytes.
constexpr std::size_t kReceiveBufferSize = 2048;

// Does no bounds check: the caller must have made sure that at + 2 bytes exist. Bytes 0x12 0x34
// give 0x1234 whatever the host's byte order.
std::uint16_t ReadBe16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The payload of an IPv4 packet after its header, whose length field is checked against the
// datagram; none when the header is not a sound IPv4 header of an ICMP packet.
std::optional<std::span<const std::uint8_t>> Ipv4IcmpPayload(
    std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < kIpv4MinHeaderSize || (packet[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives
  // 24 with options. 0x43 would give 12 and is refused below.
  const std::size_t header_length = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header_length < kIpv4MinHeaderSize || header_length > packet.size()) return std::nullopt;
  if (packet[9] != IPPROTO_ICMP) return std::nullopt;
  return packet.subspan(header_length);
}

// Whether an error answer's quoted packet is our request.
bool QuotesRequest(std::span<const std::uint8_t> quoted, bool v6, std::optional<std::uint16_t> id,
                   std::uint16_t seq) noexcept {
  std::span<const std::uint8_t> icmp;
  if (v6) {
    // The next-header byte must name ICMPv6 directly, so a quoted packet with extension headers
    // does not match.
    if (quoted.size() < kIpv6HeaderSize || (quoted[0] >> 4) != 6 || quoted[6] != IPPROTO_ICMPV6) {
      return false;
    }
    icmp = quoted.subspan(kIpv6HeaderSize);
  } else {
    const auto payload = Ipv4IcmpPayload(quoted);
    if (!payload) return false;
    icmp = *payload;
  }
  if (icmp.size() < kIcmpHeaderSize) return false;
  // An error about another kind of ICMP packet, such as an echo reply this host sent, is not about
  // our request even if the numbers agree.
  if (icmp[0] != (v6 ? kEchoRequestV6 : kEchoRequestV4)) return false;
  if (id && ReadBe16(icmp, 4) != *id) return false;
  return ReadBe16(icmp, 6) == seq;
}

// The ones' complement sum of big-endian 16-bit words, inverted. Words 0x0800, 0x0000, 0x1234 and
// 0x0001 add up to 0x1a35, which gives 0xe5ca. The checksum field must be zero while this runs.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero. The loop after it folds
  // carries back in: 0x10001 becomes 0x0002.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Returns the length that belongs to the family, as sendto needs it. The port stays zero since
// ICMP has none, and the address bytes are already in network order.
socklen_t ToSockaddr(const asio::ip::address& address, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  const auto bytes = address.to_v6().to_bytes();
  std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
  // A link-local target is ambiguous without its scope, which names the interface to send from.
  in6.sin6_scope_id = address.to_v6().scope_id();
  return sizeof(sockaddr_in6);
}

// Compares family and address bytes and leaves port and scope out. The family check comes first
// because it decides which sockaddr type the storage may be read as.
bool SameAddress(const sockaddr_storage& from, const asio::ip::address& target) noexcept {
  if (target.is_v4()) {
    if (from.ss_family != AF_INET) return false;
    const auto bytes = target.to_v4().to_bytes();
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(from).sin_addr, bytes.data(),
                       bytes.size()) == 0;
  }
  if (from.ss_family != AF_INET6) return false;
  const auto bytes = target.to_v6().to_bytes();
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, bytes.data(),
                     bytes.size()) == 0;
}

// The kind decides three things later: whether the kernel replaces the identifier, whether an IPv4
// datagram starts with its IP header, and whether there is an error queue to read.
enum class SocketKind : std::uint8_t { Ping, Raw };

// Opens a ping socket, else a raw socket; -1 with errno set when neither can be had.
int OpenIcmpSocket(bool v6, SocketKind& kind) noexcept {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  // Linux grants ping sockets by group range, while raw sockets need a privilege, so either
  // attempt may succeed where the other fails. When both fail, errno is that of the raw attempt.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd >= 0) {
    kind = SocketKind::Ping;
    // Error answers come through the error queue at once, instead of as a timeout.
    const int on = 1;
    ::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on);
    return fd;
  }
  fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  kind = SocketKind::Raw;
  // A raw socket sees every ICMP packet of the host: let only replies and error answers through.
  if (v6) {
    // This filter starts by blocking everything and then passes single types, whereas the IPv4
    // filter below is a mask in which a set bit drops the type.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const int type :
         {kEchoReplyV6, kUnreachableV6, kTooBigV6, kTimeExceededV6, kParameterProblemV6}) {
      ICMP6_FILTER_SETPASS(type, &filter);
    }
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  } else {
    icmp_filter filter{};
    // Types 0, 3, 11 and 12 make the mask 0x1809, inverted to 0xffffe7f6. Bit 8 stays set, so our
    // own echo requests are dropped on loopback.
    filter.data = ~((1U << kEchoReplyV4) | (1U << kUnreachableV4) | (1U << kTimeExceededV4) |
                    (1U << kParameterProblemV4));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  return fd;
}

// Keeps at most one socket per address family and reuses it for later requests, so an answer to an
// earlier, timed-out request can still be waiting there when the next one starts. The time source
// is held by reference and must outlive the sender.
class PlatformIcmpSender final : public IIcmpEchoSender {
 public:
  PlatformIcmpSender(const asio::any_io_executor& executor, corvan::core::ITimeSource& time)
      : executor_(executor), time_(time), receive_(kReceiveBufferSize) {
    // A raw socket also receives answers meant for other programs on the host; random starting
    // values make it unlikely that two senders take each other's.
    std::random_device random;
    id_ = static_cast<std::uint16_t>(random());
    next_seq_ = static_cast<std::uint16_t>(random());
  }

  asio::awaitable<IcmpStatus> SendAsync(const asio::ip::address& requested,
                                        std::span<const std::uint8_t> payload,
                                        std::chrono::milliseconds timeout,
                                        corvan::core::CancelToken token) override {
    token.ThrowIfCancellationRequested();
    asio::ip::address target = requested;
    // An IPv4-mapped IPv6 address is turned into plain IPv4 here, so the socket, packet format and
    // reply address check below all follow the IPv4 path.
    if (target.is_v6() && target.to_v6().is_v4_mapped()) {
      target = asio::ip::make_address_v4(asio::ip::v4_mapped, target.to_v6());
    }
    const bool v6 = target.is_v6();
    Socket& socket = Open(v6);
    // Unsigned 16-bit arithmetic wraps from 65535 to 0, which is harmless as numbers need only
    // differ from recent ones.
    const std::uint16_t seq = next_seq_++;
    request_.resize(kIcmpHeaderSize + payload.size());
    WriteIcmpEchoRequest(request_, v6, id_, seq, payload);
    if (socket.kind == SocketKind::Ping) {
      // The kernel puts its own identifier in and checks the sum of the whole packet.
      request_[2] = request_[3] = 0;
    }
    sockaddr_storage to{};
    const socklen_t to_length = ToSockaddr(target, to);
    const int fd = socket.descriptor->native_handle();
    if (::sendto(fd, request_.data(), request_.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), to_length) < 0) {
      // Saved at once, since later calls may overwrite errno. A missing route is a result of the
      // measurement and becomes a status; other send failures throw.
      const int error = errno;
      if (error == EHOSTUNREACH || error == ENETUNREACH) co_return IcmpStatus::Unreachable;
      throw IcmpPingError("the ICMP echo request could not be sent",
                          std::make_exception_ptr(corvan::core::SocketError(error, "sendto")));
    }

    // One bound for the whole wait, whatever else the socket receives meanwhile.
    corvan::core::CancelSource bound(token);
    bound.CancelAfter(time_, timeout, executor_);
    // On a ping socket id_ never reaches the wire, so comparing it would reject every answer; an
    // empty id turns that check off.
    const std::optional<std::uint16_t> id =
        socket.kind == SocketKind::Raw ? std::optional<std::uint16_t>(id_) : std::nullopt;
    for (;;) {
      // Draining comes before waiting because the answer may already be there, and again after
      // each wake-up, since what woke us may be a stale or foreign packet.
      if (const auto outcome = Drain(socket, v6, target, id, seq)) co_return *outcome;
      bool timed_out = false;
      try {
        auto [error] = co_await corvan::core::CancellableAsync(
            bound.Token(),
            socket.descriptor->async_wait(asio::posix::descriptor_base::wait_read, asio::deferred));
        if (error) {
          throw IcmpPingError("the ICMP socket failed",
                              corvan::core::ToException(error, bound.Token()));
        }
      } catch (const corvan::core::OperationCanceled&) {
        // The caller's cancellation and the expired bound arrive as the same exception; the
        // caller's own token tells them apart, and only the former is passed on.
        if (token.IsCancellationRequested()) throw;
        timed_out = true;
      }
      if (timed_out) co_return IcmpStatus::TimedOut;
    }
  }

 private:
  // The descriptor owns the file descriptor and closes it when the sender is destroyed.
  struct Socket {
    SocketKind kind = SocketKind::Raw;
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  };

  // A failed open is remembered, so later requests of that family throw the same message without
  // trying again; the other family is unaffected. The returned reference stays valid because a
  // filled slot is never replaced.
  Socket& Open(bool v6) {
    std::optional<Socket>& socket = v6 ? v6_ : v4_;
    std::string& failure = v6 ? v6_failure_ : v4_failure_;
    if (socket) return *socket;
    if (!failure.empty()) throw IcmpPingError(failure);
    SocketKind kind = SocketKind::Raw;
    const int fd = OpenIcmpSocket(v6, kind);
    if (fd < 0) {
      failure = std::string("no ICMP socket can be opened: ") + std::strerror(errno);
      throw IcmpPingError(failure);
    }
    socket.emplace(Socket{kind, std::make_unique<asio::posix::stream_descriptor>(executor_, fd)});
    return *socket;
  }

  // Reads everything queued; the outcome of our request when it is among it.
  std::optional<IcmpStatus> Drain(Socket& socket, bool v6, const asio::ip::address& target,
                                  std::optional<std::uint16_t> id, std::uint16_t seq) {
    const int fd = socket.descriptor->native_handle();
    if (socket.kind == SocketKind::Ping) {
      // Read first because an entry here carries the ICMP type, while recvfrom below would report
      // just an errno.
      if (const auto outcome = DrainErrorQueue(fd, v6, seq)) return outcome;
    }
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd, receive_.data(), receive_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // The socket is empty without an answer to our request, which sends the caller back to
        // waiting.
        if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
        // A ping socket without its error queue reports an answer as the socket's error.
        if (error == EHOSTUNREACH || error == ENETUNREACH) return IcmpStatus::Unreachable;
        return IcmpStatus::Other;
      }
      const std::span<const std::uint8_t> datagram(receive_.data(), static_cast<std::size_t>(n));
      // Linux delivers the IP header on raw IPv4 sockets only; raw IPv6 and ping sockets start at
      // the ICMP header.
      const bool ip_header = socket.kind == SocketKind::Raw && !v6;
      const auto outcome = ClassifyIcmpDatagram(datagram, v6, ip_header, id, seq);
      if (!outcome) continue;
      // A reply counts only from the host asked; an error answer comes from anywhere on the path.
      if (*outcome == IcmpStatus::Success && !SameAddress(from, target)) continue;
      return outcome;
    }
  }

  // Takes entries until one concerns this request. While 42 is awaited, a late error about 41 is
  // consumed and skipped. No value means nothing matched, and Drain goes on to the normal queue.
  std::optional<IcmpStatus> DrainErrorQueue(int fd, bool v6, std::uint16_t seq) {
    for (;;) {
      std::array<std::uint8_t, 512> control{};
      iovec data{receive_.data(), receive_.size()};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      const std::span<const std::uint8_t> quoted(receive_.data(), static_cast<std::size_t>(n));
      // The queue hands back the request the answer was about.
      if (quoted.size() < kIcmpHeaderSize || ReadBe16(quoted, 6) != seq) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        const bool is_error = v6 ? (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)
                                 : (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
        if (!is_error || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        // Copied out because control data is not guaranteed to be aligned for the struct; the
        // length check above ensures that it is all there.
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        // The origin is checked along with the type because type numbers differ between families,
        // and an error raised locally is no ICMP answer at all.
        const bool unreachable =
            (error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == kUnreachableV4) ||
            (error.ee_origin == SO_EE_ORIGIN_ICMP6 && error.ee_type == kUnreachableV6);
        return unreachable ? IcmpStatus::Unreachable : IcmpStatus::Other;
      }
      return IcmpStatus::Other;
    }
  }

  asio::any_io_executor executor_;
  corvan::core::ITimeSource& time_;
  std::uint16_t id_ = 0;
  std::uint16_t next_seq_ = 0;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> receive_;
  std::optional<Socket> v4_;
  std::optional<Socket> v6_;
  // Empty until an open of that family has failed.
  std::string v4_failure_;
  std::string v6_failure_;
};

}  // namespace

// Gives no value for whatever is not an answer to this request, so the caller can keep reading.
// Without an id the identifier is not compared.
std::optional<IcmpStatus> ClassifyIcmpDatagram(std::span<const std::uint8_t> datagram, bool v6,
                                               bool ip_header, std::optional<std::uint16_t> id,
                                               std::uint16_t seq) noexcept {
  std::span<const std::uint8_t> icmp = datagram;
  if (ip_header) {
    const auto payload = Ipv4IcmpPayload(datagram);
    if (!payload) return std::nullopt;
    icmp = *payload;
  }
  if (icmp.size() < kIcmpHeaderSize) return std::nullopt;
  const std::uint8_t type = icmp[0];
  if (type == (v6 ? kEchoReplyV6 : kEchoReplyV4)) {
    if (icmp[1] != 0) return std::nullopt;
    if (id && ReadBe16(icmp, 4) != *id) return std::nullopt;
    if (ReadBe16(icmp, 6) != seq) return std::nullopt;
    return IcmpStatus::Success;
  }
  const bool unreachable = type == (v6 ? kUnreachableV6 : kUnreachableV4);
  const bool other_error =
      v6 ? (type == kTooBigV6 || type == kTimeExceededV6 || type == kParameterProblemV6)
         : (type == kTimeExceededV4 || type == kParameterProblemV4);
  // Everything else, our own request seen on loopback included, is not an answer.
  if (!unreachable && !other_error) return std::nullopt;
  // An error carries the offending packet after its own 8-byte header, and the match is made on
  // that copy. On a raw IPv4 socket without options, the quoted sequence number is at 20 + 8 + 20
  // + 6 = 54, so 56 bytes are the least that can match.
  if (!QuotesRequest(icmp.subspan(kIcmpHeaderSize), v6, id, seq)) return std::nullopt;
  return unreachable ? IcmpStatus::Unreachable : IcmpStatus::Other;
}

// The caller must provide at least 8 + payload.size() bytes in out, not overlapping payload;
// neither is checked here.
void WriteIcmpEchoRequest(std::span<std::uint8_t> out, bool v6, std::uint16_t id, std::uint16_t seq,
                          std::span<const std::uint8_t> payload) noexcept {
  out[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<std::uint8_t>(id >> 8);
  out[5] = static_cast<std::uint8_t>(id);
  out[6] = static_cast<std::uint8_t>(seq >> 8);
  out[7] = static_cast<std::uint8_t>(seq);
  if (!payload.empty()) std::memcpy(out.data() + kIcmpHeaderSize, payload.data(), payload.size());
  // The ICMPv6 checksum also covers the IP addresses, which are not known here, so it stays zero
  // and the kernel fills it in.
  if (!v6) {
    const std::uint16_t sum = InternetChecksum(out.first(kIcmpHeaderSize + payload.size()));
    out[2] = static_cast<std::uint8_t>(sum >> 8);
    out[3] = static_cast<std::uint8_t>(sum);
  }
}

// No socket is opened yet: a host that permits none shows it as an IcmpPingError from the first
// SendAsync.
std::unique_ptr<IIcmpEchoSender> CreatePlatformIcmpSender(const asio::any_io_executor& executor,
                                                          corvan::core::ITimeSource& time) {
  return std::make_unique<PlatformIcmpSender>(executor, time);
}

// Tries the same ping-then-raw sequence a sender uses and closes the socket again, so true means
// that at least one kind could be opened at that moment.
bool CanOpenIcmpSocket(bool v6) noexcept {
  SocketKind kind = SocketKind::Raw;
  const int fd = OpenIcmpSocket(v6, kind);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tessal::measurement
