#if !defined(_WIN32)

#include <cstddef>

// The kernel's own header: glibc's <netinet/tcp.h> lacks the newer fields.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "corvan/core/tcp_info.h"

namespace corvan::core {

namespace {

// Whether the kernel's record reached past `field`.
constexpr bool Covers(socklen_t length, std::size_t offset, std::size_t size) noexcept {
  return static_cast<std::size_t>(length) >= offset + size;
}

}  // namespace

bool HasTcpInfo() noexcept { return true; }

std::optional<TcpInfoSample> ReadTcpInfo(SocketHandle socket) noexcept {
  if (socket < 0) return std::nullopt;
  tcp_info info;
  std::memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length > sizeof(info)) length = sizeof(info);
  TcpInfoSample sample;
#define TESSAL_TCP_FIELD(target, field)                                \
  if (Covers(length, offsetof(tcp_info, field), sizeof(info.field))) { \
    sample.target = static_cast<std::int64_t>(info.field);             \
  }
  TESSAL_TCP_FIELD(srtt_us, tcpi_rtt)
  TESSAL_TCP_FIELD(rttvar_us, tcpi_rttvar)
  TESSAL_TCP_FIELD(cwnd, tcpi_snd_cwnd)
  TESSAL_TCP_FIELD(retrans_total, tcpi_total_retrans)
  TESSAL_TCP_FIELD(segs_out, tcpi_segs_out)
  TESSAL_TCP_FIELD(bytes_acked, tcpi_bytes_acked)
#undef TESSAL_TCP_FIELD
  return sample;
}

}  // namespace corvan::core

#endif
