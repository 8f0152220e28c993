/*
 * Closes a released descriptor with close, and does nothing for kInvalidSocket.
 */
#if !defined(_WIN32)

#include <unistd.h>

#include "corvan/core/socket_handle.h"

namespace corvan::core {

void CloseSocketHandle(SocketHandle socket) noexcept {
  if (socket != kInvalidSocket) ::close(socket);
}

}  // namespace corvan::core

#endif
