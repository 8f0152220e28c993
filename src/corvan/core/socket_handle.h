// A socket as the operating system hands it out: a file descriptor on Linux, a SOCKET (a 64-bit
// handle) on Windows. Code that passes a socket to a platform call holds it as this type, never
// as int, so no handle is ever cut short.
#pragma once

#include <cstdint>

namespace corvan::core {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

// The handle of no socket (-1 on Linux, INVALID_SOCKET on Windows).
inline constexpr SocketHandle kInvalidSocket = static_cast<SocketHandle>(-1);

// Closes a handle that no socket object owns (one released from its object).
void CloseSocketHandle(SocketHandle socket) noexcept;

}  // namespace corvan::core
