// TCP keep-alive on a connected socket, so that a peer gone without a word is noticed within
// idle + interval * probes rather than after the system's default of hours.
#pragma once

#include <chrono>

#include "corvan/core/socket_handle.h"

namespace corvan::core {

// Switches keep-alive on with the given idle time, probe interval and probe count. Best effort:
// a setting the system refuses leaves the rest at the system's defaults. Windows takes the count
// only from version 10 1709 on; before, it keeps its own.
void SetTcpKeepAlive(SocketHandle socket, std::chrono::seconds idle, std::chrono::seconds interval,
                     int probes) noexcept;

}  // namespace corvan::core
