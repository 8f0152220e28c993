// recvmmsg with SO_TIMESTAMPNS stamps, sendmmsg, MSG_DONTWAIT on every call.
#if !defined(_WIN32)

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "corvan/core/datagram_io.h"

namespace corvan::core {

namespace {

boost::system::error_code LastError() noexcept { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::error_code PrepareDatagramSocket(boost::asio::ip::udp::socket& socket) noexcept {
  // Receive stamps from the kernel; without them the loop stamps at the read.
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return {};
}

struct DatagramBatch::Platform {
  static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec));
  // cmsghdr wants its buffer aligned like itself.
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[kControlBytes];
  };

  explicit Platform(std::size_t capacity) : iov(capacity), messages(capacity), controls(capacity) {}

  std::vector<iovec> iov;
  std::vector<mmsghdr> messages;
  std::vector<Control> controls;
};

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t buffer_bytes)
    : buffer_bytes_(buffer_bytes),
      buffers_(capacity * buffer_bytes),
      senders_(capacity),
      lengths_(capacity, 0),
      stamps_(capacity, -1),
      platform_(std::make_unique<Platform>(capacity)) {
  for (std::size_t i = 0; i < capacity; ++i) {
    platform_->iov[i].iov_base = buffers_.data() + i * buffer_bytes_;
    platform_->iov[i].iov_len = buffer_bytes_;
  }
}

DatagramBatch::~DatagramBatch() = default;

std::size_t DatagramBatch::Receive(SocketHandle socket, boost::system::error_code& error) noexcept {
  error.clear();
  const std::size_t capacity = Capacity();
  Platform& p = *platform_;
  for (std::size_t i = 0; i < capacity; ++i) {
    std::memset(&p.messages[i], 0, sizeof p.messages[i]);
    msghdr& header = p.messages[i].msg_hdr;
    header.msg_name = senders_[i].data();
    header.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
    header.msg_iov = &p.iov[i];
    header.msg_iovlen = 1;
    header.msg_control = p.controls[i].bytes;
    header.msg_controllen = Platform::kControlBytes;
  }
  int count = 0;
  do {
    count = ::recvmmsg(socket, p.messages.data(), static_cast<unsigned>(capacity), MSG_DONTWAIT,
                       nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = LastError();
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    msghdr& header = p.messages[i].msg_hdr;
    lengths_[i] = std::min<std::size_t>(p.messages[i].msg_len, buffer_bytes_);
    senders_[i].resize(header.msg_namelen);
    stamps_[i] = -1;
    if ((header.msg_flags & MSG_CTRUNC) != 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
          c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        stamps_[i] = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        break;
      }
    }
  }
  return static_cast<std::size_t>(count);
}

boost::system::error_code SendDatagram(SocketHandle socket,
                                       const boost::asio::ip::udp::endpoint* target,
                                       std::span<const std::uint8_t> bytes) noexcept {
  for (;;) {
    const ssize_t sent = ::sendto(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  target != nullptr ? target->data() : nullptr,
                                  target != nullptr ? static_cast<socklen_t>(target->size()) : 0);
    if (sent >= 0) return {};
    if (errno != EINTR) return LastError();
  }
}

struct DatagramSendBatch::Platform {
  std::vector<iovec> iov;
  std::vector<mmsghdr> messages;
};

DatagramSendBatch::DatagramSendBatch() : platform_(std::make_unique<Platform>()) {}

DatagramSendBatch::~DatagramSendBatch() = default;

std::size_t DatagramSendBatch::Send(SocketHandle socket,
                                    std::span<const OutgoingDatagram> datagrams,
                                    boost::system::error_code& error) noexcept {
  error.clear();
  if (datagrams.empty()) return 0;
  Platform& p = *platform_;
  const std::size_t n = datagrams.size();
  // Grows to the largest batch once; later calls reuse it.
  if (p.messages.size() < n) {
    try {
      p.iov.resize(n);
      p.messages.resize(n);
    } catch (...) {
      error = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      return 0;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const OutgoingDatagram& d = datagrams[k];
    p.iov[k].iov_base = const_cast<std::uint8_t*>(d.bytes.data());
    p.iov[k].iov_len = d.bytes.size();
    p.messages[k] = mmsghdr{};
    if (d.target != nullptr) {
      p.messages[k].msg_hdr.msg_name = const_cast<sockaddr*>(d.target->data());
      p.messages[k].msg_hdr.msg_namelen = static_cast<socklen_t>(d.target->size());
    }
    p.messages[k].msg_hdr.msg_iov = &p.iov[k];
    p.messages[k].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket, p.messages.data(), static_cast<unsigned>(n),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) return static_cast<std::size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    error =
        sent < 0 ? LastError() : boost::system::error_code(EIO, boost::system::system_category());
    return 0;
  }
}

void WaitWritable(SocketHandle socket, int timeout_ms) noexcept {
  pollfd room{socket, POLLOUT, 0};
  ::poll(&room, 1, timeout_ms);
}

}  // namespace corvan::core

#endif
