// Tests built for another processor run under an emulator (qemu-user for the aarch64 suite), and
// ctest then sets TESSAL_TEST_EMULATOR to the emulator's name. Where the emulator, not the code,
// falls short of the kernel, a test asks here and skips with the reason.
#pragma once

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace corvan::testing {

// The emulator the tests run under; none on the machine's own processor.
inline std::optional<std::string> Emulator() {
  const char* name = std::getenv("TESSAL_TEST_EMULATOR");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

#if defined(_WIN32)
// The Windows build has neither source: tests of them skip with this reason.
inline std::optional<std::string> KernelStampsUnavailable() {
  return std::string("Windows gives no kernel receive stamps");
}
#else
// Why the TCP statistics of the connected socket `fd` cannot be read here, or none. Every kernel
// since 2.6 fills at least the C library's record; qemu-user (7.2) answers with 4 bytes.
inline std::optional<std::string> TcpInfoUnavailable(int fd) {
  const auto emulator = Emulator();
  if (!emulator) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= sizeof info) {
    return std::nullopt;
  }
  return *emulator + " answers TCP_INFO with " + std::to_string(length) + " of " +
         std::to_string(sizeof info) + " bytes";
}

// Why the kernel's receive stamps (SO_TIMESTAMPNS) cannot be had here, or none. qemu-user (7.2)
// refuses the option.
inline std::optional<std::string> KernelStampsUnavailable() {
  const auto emulator = Emulator();
  if (!emulator) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  const bool refused = ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0;
  const int error = errno;
  ::close(fd);
  if (!refused) return std::nullopt;
  return *emulator + " refuses SO_TIMESTAMPNS: " + std::strerror(error);
}
#endif

}  // namespace corvan::testing
