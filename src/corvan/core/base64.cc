#include "corvan/core/base64.h"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  table[' '] = kSkip;
  table['\t'] = kSkip;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::vector<std::uint8_t> Base64::Decode(std::string_view text) {
  // First pass: collect the significant characters' values and check the shape, so that the
  // error never depends on (or shows) which character of a secret was wrong.
  std::vector<std::uint8_t> sextets;
  sextets.reserve(text.size());
  std::size_t padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t value = kDecode[c];
    if (value == kSkip) continue;
    if (value == kInvalid) {
      throw FormatError("the text is not valid base64: it holds a character outside the alphabet");
    }
    if (padding != 0) {
      throw FormatError("the text is not valid base64: padding is allowed only at the end");
    }
    sextets.push_back(static_cast<std::uint8_t>(value));
  }
  if (padding > 2) {
    throw FormatError("the text is not valid base64: it has more than two padding characters");
  }
  if ((sextets.size() + padding) % 4 != 0) {
    throw FormatError("the text is not valid base64: its length is not a multiple of four");
  }
  // With one "=" the last group has three characters, with two it has two; a group of one
  // character cannot occur here because padding is at most two.
  std::vector<std::uint8_t> out;
  out.reserve(sextets.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= sextets.size(); i += 4) {
    const std::uint32_t n = (std::uint32_t{sextets[i]} << 18) |
                            (std::uint32_t{sextets[i + 1]} << 12) |
                            (std::uint32_t{sextets[i + 2]} << 6) | sextets[i + 3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  const std::size_t rest = sextets.size() - i;
  // Canonical form: the bits of the last character that fall after the last byte are zero, so
  // every byte string has exactly one text.
  const bool unused_bits_set =
      (rest == 3 && (sextets[i + 2] & 0x03) != 0) || (rest == 2 && (sextets[i + 1] & 0x0F) != 0);
  if (unused_bits_set) {
    OPENSSL_cleanse(sextets.data(), sextets.size());
    OPENSSL_cleanse(out.data(), out.size());
    throw FormatError("the text is not valid base64: the bits after the last byte are not zero");
  }
  if (rest == 3) {
    const std::uint32_t n = (std::uint32_t{sextets[i]} << 18) |
                            (std::uint32_t{sextets[i + 1]} << 12) |
                            (std::uint32_t{sextets[i + 2]} << 6);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else if (rest == 2) {
    const std::uint32_t n =
        (std::uint32_t{sextets[i]} << 18) | (std::uint32_t{sextets[i + 1]} << 12);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
  }
  // Clear the decoded characters: the text may be a private key.
  OPENSSL_cleanse(sextets.data(), sextets.size());
  return out;
}

std::string Base64::Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(kAlphabet[(n >> 6) & 0x3F]);
    out.push_back(kAlphabet[n & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(kAlphabet[(n >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

}  // namespace corvan::core
