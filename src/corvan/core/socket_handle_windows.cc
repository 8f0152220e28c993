/*
 * Closes a released socket with closesocket, as Winsock requires, and does nothing for
 * kInvalidSocket.
 */
#if defined(_WIN32)

#include <winsock2.h>

#include "corvan/core/socket_handle.h"

namespace corvan::core {

void CloseSocketHandle(SocketHandle socket) noexcept {
  if (socket != kInvalidSocket) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace corvan::core

#endif
