#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>

// After the two above, which declare what it uses.
#include <mstcpip.h>

#include "corvan/core/tcp_keep_alive.h"

namespace {

// Windows 10 1709 and later take these per socket; mingw's headers do not name them yet.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;

}  // namespace

namespace corvan::core {

void SetTcpKeepAlive(SocketHandle socket, std::chrono::seconds idle, std::chrono::seconds interval,
                     int probes) noexcept {
  const auto s = static_cast<SOCKET>(socket);
  const DWORD on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return;
  }
  const DWORD values[] = {static_cast<DWORD>(idle.count()), static_cast<DWORD>(interval.count()),
                          static_cast<DWORD>(probes)};
  const int names[] = {kTcpKeepIdle, kTcpKeepInterval, kTcpKeepCount};
  bool per_option = true;
  for (int i = 0; i < 3 && per_option; ++i) {
    per_option = ::setsockopt(s, IPPROTO_TCP, names[i], reinterpret_cast<const char*>(&values[i]),
                              sizeof(DWORD)) == 0;
  }
  if (per_option) return;
  // Older systems: idle time and interval in milliseconds, the count fixed by the system.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  settings.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
             nullptr);
}

}  // namespace corvan::core

#endif
