/*
 * Checks how a session's id and key are read, printed and erased. The id's bytes also read as one
 * little-endian number, which the text form shows while it withholds the key. The last test
 * inspects the object's raw memory after its destructor has run.
 */
#include "corvan/identity/session_credentials.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace corvan::identity {
namespace {

using Id = std::array<std::uint8_t, SessionCredentials::kSessionIdSize>;
using Key = std::array<std::uint8_t, SessionCredentials::kKeySize>;

// The bytes start at 0xA0 and rise by one, so a printed key would show recognisable runs such as
// a1a2.
Key SampleKey() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// The first byte has the lowest weight: 78 56 34 12 reads as 0x12345678, and a 1 in the last byte
// is worth 2^56.
TEST(SessionCredentialsTest, ReadsTheSessionIdAsLittleEndian) {
  const std::vector<std::pair<Id, std::uint64_t>> cases = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0, 0, 0, 0, 0, 0, 0, 1}, std::uint64_t{1} << 56},
      {{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, 0x12345678},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::numeric_limits<std::uint64_t>::max()},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  const Key key = SampleKey();
  for (const auto& [id, value] : cases) {
    const SessionCredentials credentials(id, key);
    EXPECT_EQ(credentials.SessionIdValue(), value);
    EXPECT_EQ(credentials.SessionId(), id);
    EXPECT_EQ(credentials.Key(), key);
  }
}

TEST(SessionCredentialsTest, TextFormHidesTheBytes) {
  const Id id = {0x2A, 0, 0, 0, 0, 0, 0, 0};
  const SessionCredentials credentials(id, SampleKey());
  const std::string text = credentials.ToString();
  EXPECT_EQ(text,
            "SessionCredentials { SessionId = [8 bytes], Key = [redacted], SessionIdValue = 42 }");
  // Neither the key's bytes nor their hex form appear.
  for (const char* fragment : {"a0", "A0", "a1a2", "A1A2", "\xA0"}) {
    EXPECT_EQ(text.find(fragment), std::string::npos) << fragment;
  }
}

TEST(SessionCredentialsTest, WipesTheKeyWhenDestroyed) {
  // The object is built in a local buffer so that its bytes can still be inspected after the
  // explicit destructor call. The alignment is a precondition of placement new.
  alignas(SessionCredentials) unsigned char storage[sizeof(SessionCredentials)];
  const Key key = SampleKey();
  auto* credentials = new (storage) SessionCredentials(Id{1, 2, 3, 4, 5, 6, 7, 8}, key);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(credentials->Key().data());
  // Must be worked out while the object is alive. It relies on Key() giving access to the bytes
  // inside the object rather than to a copy.
  const std::size_t offset = static_cast<std::size_t>(key_bytes - storage);
  credentials->~SessionCredentials();
  for (std::size_t i = 0; i < key.size(); ++i) {
    EXPECT_EQ(storage[offset + i], 0) << i;
  }
}

}  // namespace
}  // namespace corvan::identity
