/*
 * Mints, reads, prints and hashes 16-byte UUIDs held in text order. The readers take a view by
 * reference and strip what they accept from its front, so each text form is a chain of reads that
 * ends with a check that nothing is left over. A failed chain may already have written some bytes,
 * so TryParse makes an id only from a chain that succeeded. Parse and the JSON reader go through
 * TryParse and turn a refusal into an exception.
 */
#include "tessal/protocol/chunk_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "corvan/core/errors.h"

namespace tessal::protocol {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 2 * out.size() hex digits from the front of text into out.
bool ReadHexBytes(std::string_view& text, std::span<std::uint8_t> out) noexcept {
  if (text.size() < out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // Text is consumed only after every digit was valid; a bad digit leaves the view as it was,
  // though out may already hold earlier bytes.
  text.remove_prefix(out.size() * 2);
  return true;
}

bool Consume(std::string_view& text, char c) noexcept {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// 32 digits, optionally hyphenated 8-4-4-4-12, and nothing after them.
bool ReadDigits(std::string_view text, ChunkId::Bytes& bytes) noexcept {
  std::span<std::uint8_t> out(bytes);
  if (text.size() == 32) return ReadHexBytes(text, out) && text.empty();
  if (text.size() != 36) return false;
  // Bytes per group, half the digits of 8-4-4-4-12. They add up to 16, so the subspans fill the id
  // exactly.
  constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};
  std::size_t offset = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0 && !Consume(text, '-')) return false;
    if (!ReadHexBytes(text, out.subspan(offset, kGroups[g]))) return false;
    offset += kGroups[g];
  }
  return text.empty();
}

// "0x" followed by one to max_bytes * 2 hex digits.
bool ReadHexNumber(std::string_view& text, std::size_t max_bytes, std::uint64_t& value) noexcept {
  if (!Consume(text, '0')) return false;
  if (!Consume(text, 'x') && !Consume(text, 'X')) return false;
  std::size_t count = 0;
  value = 0;
  while (!text.empty() && HexValue(text.front()) >= 0) {
    // Leading zeros count as digits too. The widest field asked for is 4 bytes, so at most 8
    // digits are shifted in and the 64-bit value cannot overflow.
    if (++count > max_bytes * 2) return false;
    value = value << 4 | static_cast<std::uint64_t>(HexValue(text.front()));
    text.remove_prefix(1);
  }
  return count > 0;
}

// Fills out from its last byte backwards, so a short number gets leading zeros (0x12 in two bytes
// gives 00 12) and bits beyond the width are dropped.
void PutBigEndian(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

// {0xXXXXXXXX,0xXXXX,0xXXXX,{0xXX,0xXX,0xXX,0xXX,0xXX,0xXX,0xXX,0xXX}}
bool ReadStructForm(std::string_view text, ChunkId::Bytes& bytes) noexcept {
  std::span<std::uint8_t> out(bytes);
  std::uint64_t value = 0;
  if (!Consume(text, '{')) return false;
  constexpr std::size_t kFields[] = {4, 2, 2};
  std::size_t offset = 0;
  for (std::size_t width : kFields) {
    if (!ReadHexNumber(text, width, value) || !Consume(text, ',')) return false;
    PutBigEndian(value, out.subspan(offset, width));
    offset += width;
  }
  if (!Consume(text, '{')) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && !Consume(text, ',')) return false;
    if (!ReadHexNumber(text, 1, value)) return false;
    out[offset++] = static_cast<std::uint8_t>(value);
  }
  return Consume(text, '}') && Consume(text, '}') && text.empty();
}

}  // namespace

ChunkId ChunkId::FromBytes(std::span<const std::uint8_t, 16> bytes) noexcept {
  Bytes value;
  std::copy(bytes.begin(), bytes.end(), value.begin());
  return ChunkId(value);
}

ChunkId ChunkId::New(const corvan::core::IUtcClock& clock) {
  using std::chrono::milliseconds;
  const auto since_epoch = clock.UtcNow().time_since_epoch();
  // Checked before the conversion to milliseconds, which rounds toward zero and would turn a
  // fraction of a millisecond before the epoch into 0.
  if (since_epoch.count() < 0) {
    throw std::out_of_range("the UTC time lies before the Unix epoch");
  }
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(since_epoch).count());
  // Without this check PutBigEndian would drop the high bits and the new id would sort before
  // older ones.
  if (ms >> 48 != 0) throw std::out_of_range("the UTC time does not fit 48 bits of milliseconds");

  Bytes bytes{};
  PutBigEndian(ms, std::span<std::uint8_t>(bytes).first(6));
  if (RAND_bytes(bytes.data() + 6, 10) != 1) {
    throw corvan::core::CryptoError("the random source failed to make a chunk id");
  }
  // The version replaces the high four bits, so a random 0xab becomes 0x7b.
  bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0f));
  // The variant sets the top two bits to 10, so 0xff becomes 0xbf. With the version that fixes 6
  // of the 80 random bits.
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  return ChunkId(bytes);
}

std::optional<ChunkId> ChunkId::TryParse(std::string_view text) noexcept {
  Bytes bytes{};
  bool ok = false;
  // The length alone selects the form. The shortest struct form has 47 characters, so it never
  // collides with the lengths tested here.
  if (text.size() == 32 || text.size() == 36) {
    ok = ReadDigits(text, bytes);
  } else if (text.size() == 34 || text.size() == 38) {
    const char open = text.front();
    const char close = text.back();
    if ((open == '{' && close == '}') || (open == '(' && close == ')')) {
      ok = ReadDigits(text.substr(1, text.size() - 2), bytes);
    }
  } else if (!text.empty() && text.front() == '{') {
    ok = ReadStructForm(text, bytes);
  }
  if (!ok) return std::nullopt;
  return ChunkId(bytes);
}

ChunkId ChunkId::Parse(std::string_view text) {
  if (auto id = TryParse(text)) return *id;
  throw corvan::core::FormatError("the text is not a UUID in any accepted form");
}

std::string ChunkId::ToString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < value_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[value_[i] >> 4]);
    text.push_back(kHexDigits[value_[i] & 0x0f]);
  }
  return text;
}

std::size_t ChunkId::Hash() const noexcept {
  std::uint32_t hash = 0;
  for (std::size_t word = 0; word < 4; ++word) {
    std::uint32_t w = 0;
    // Shifting the bytes in, rather than copying the word, gives the same hash on processors of
    // either byte order.
    for (std::size_t i = 0; i < 4; ++i) w = w << 8 | value_[word * 4 + i];
    hash ^= w;
  }
  return hash;
}

ChunkId JsonIdParse(corvan::core::JsonType<ChunkId>, std::string_view text) {
  return ChunkId::Parse(text);
}

std::optional<std::string> JsonIdFormat(const ChunkId& id) { return id.ToString(); }

}  // namespace tessal::protocol
