// The session id and key that a handshake agrees; the data plane authenticates its packets and
// link hellos with them. The key bytes are wiped when the credentials are destroyed and never
// appear in their text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvan::identity {

class SessionCredentials {
 public:
  static constexpr std::size_t kSessionIdSize = 8;
  static constexpr std::size_t kKeySize = 32;

  SessionCredentials(std::span<const std::uint8_t, kSessionIdSize> session_id,
                     std::span<const std::uint8_t, kKeySize> key) noexcept;
  SessionCredentials(const SessionCredentials&) = default;
  SessionCredentials& operator=(const SessionCredentials&) = default;
  ~SessionCredentials();

  const std::array<std::uint8_t, kSessionIdSize>& SessionId() const noexcept { return session_id_; }
  const std::array<std::uint8_t, kKeySize>& Key() const noexcept { return key_; }
  // The session id bytes read as a little-endian integer, as the data-plane packets carry it.
  std::uint64_t SessionIdValue() const noexcept { return session_id_value_; }

  // "SessionCredentials { SessionId = [8 bytes], Key = [redacted], SessionIdValue = <decimal> }".
  std::string ToString() const;

 private:
  std::array<std::uint8_t, kSessionIdSize> session_id_;
  std::array<std::uint8_t, kKeySize> key_;
  std::uint64_t session_id_value_;
};

}  // namespace corvan::identity
