// The id of one raw chunk of measured rows: a time-ordered version-7 UUID that the probe mints once
// per shipped chunk. The same id goes into the chunk header (as text) and into the outbox entry
// that carries the chunk (as 16 bytes), so the agent's acknowledgement can name it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvan/core/clock.h"
#include "corvan/core/json_record.h"

namespace tessal::protocol {

class ChunkId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The all-zero UUID.
  constexpr ChunkId() noexcept = default;
  // The UUID's bytes in their text order (big-endian fields).
  constexpr explicit ChunkId(const Bytes& bytes) noexcept : value_(bytes) {}
  static ChunkId FromBytes(std::span<const std::uint8_t, 16> bytes) noexcept;

  // A new version-7 UUID: the clock's UTC milliseconds in the first 48 bits, then 74 random bits
  // around the version and variant fields. Ids made within one millisecond are not ordered among
  // themselves. Throws std::out_of_range when the clock reads before the Unix epoch, and
  // corvan::core::CryptoError when the random source fails (never a repeated or guessable id).
  static ChunkId New(const corvan::core::IUtcClock& clock);

  // Reads any of the usual UUID text forms, upper or lower case: 32 hex digits with hyphens
  // (8-4-4-4-12) or without, either of them in braces or in parentheses, and the struct-like form
  // "{0x00000000,0x0000,0x0000,{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}}". Nothing is trimmed.
  static std::optional<ChunkId> TryParse(std::string_view text) noexcept;
  // As TryParse; text in none of the forms throws corvan::core::FormatError.
  static ChunkId Parse(std::string_view text);

  // 36 characters: lower-case hex digits in byte order, grouped 8-4-4-4-12 by "-".
  std::string ToString() const;
  // The 16-byte form that byte records carry.
  constexpr const Bytes& Value() const noexcept { return value_; }

  // The four 32-bit words of the UUID combined by exclusive or.
  std::size_t Hash() const noexcept;

  friend constexpr bool operator==(const ChunkId&, const ChunkId&) noexcept = default;
  // Byte order, which is time order for ids made in different milliseconds.
  friend constexpr std::strong_ordering operator<=>(const ChunkId&,
                                                    const ChunkId&) noexcept = default;

 private:
  Bytes value_{};
};

// The JSON form: written as the hyphenated text; read from any text form that Parse accepts. A
// text in none of them fails the read of the record that holds it.
ChunkId JsonIdParse(corvan::core::JsonType<ChunkId>, std::string_view text);
std::optional<std::string> JsonIdFormat(const ChunkId& id);

}  // namespace tessal::protocol

template <>
struct std::hash<tessal::protocol::ChunkId> {
  std::size_t operator()(const tessal::protocol::ChunkId& id) const noexcept { return id.Hash(); }
};
