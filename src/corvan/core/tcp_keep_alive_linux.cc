#if !defined(_WIN32)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <utility>

#include "corvan/core/tcp_keep_alive.h"

namespace corvan::core {

void SetTcpKeepAlive(SocketHandle socket, std::chrono::seconds idle, std::chrono::seconds interval,
                     int probes) noexcept {
  const std::pair<int, int> settings[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                          {IPPROTO_TCP, TCP_KEEPIDLE},
                                          {IPPROTO_TCP, TCP_KEEPINTVL},
                                          {IPPROTO_TCP, TCP_KEEPCNT}};
  const int values[] = {1, static_cast<int>(idle.count()), static_cast<int>(interval.count()),
                        probes};
  for (std::size_t i = 0; i < 4; ++i) {
    if (::setsockopt(socket, settings[i].first, settings[i].second, &values[i], sizeof(int)) != 0) {
      return;
    }
  }
}

}  // namespace corvan::core

#endif
