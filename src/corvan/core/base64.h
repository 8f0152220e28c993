// Base64 in the standard alphabet with "=" padding, as the configuration file carries the private
// key and the handshake carries nonces, public keys and signatures. The decoder is strict: it
// skips only blanks, tabs and line breaks and refuses everything else that is not canonical form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::core {

class Base64 {
 public:
  // Decodes `text`. Blanks, tabs, carriage returns and line feeds anywhere are skipped; the
  // remaining characters must be of the standard alphabet, their count a multiple of four, with
  // at most two "=" and only at the end, and the bits of the last character that no byte uses
  // must be zero (so "QQ==" decodes and "QR==" does not). Any other text fails with FormatError,
  // whose message never quotes the text (it may hold a private key).
  static std::vector<std::uint8_t> Decode(std::string_view text);

  // Encodes `bytes` in the standard alphabet, padded with "=", without line breaks.
  static std::string Encode(std::span<const std::uint8_t> bytes);
};

}  // namespace corvan::core
