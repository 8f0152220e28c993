// The Windows build reads no TCP statistics: the "tcp_info" recorders end at once and ship no
// rows there.
#if defined(_WIN32)

#include "corvan/core/tcp_info.h"

namespace corvan::core {

bool HasTcpInfo() noexcept { return false; }

std::optional<TcpInfoSample> ReadTcpInfo(SocketHandle) noexcept { return std::nullopt; }

}  // namespace corvan::core

#endif
