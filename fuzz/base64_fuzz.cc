// Any text decoded as base64 (a peer's nonce, key and signature texts, the configured private
// key): decoding either yields bytes or fails with FormatError, never another failure; a decoded
// text is in canonical form, so encoding its bytes gives the text back without its blanks, tabs
// and line breaks; and any bytes encode to a text that decodes to them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "fuzz_check.h"

using corvan::core::Base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<std::uint8_t>> decoded;
  try {
    decoded = Base64::Decode(text);
  } catch (const corvan::core::FormatError&) {
  }
  if (decoded) {
    std::string significant;
    for (const char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') significant.push_back(c);
    }
    FUZZ_CHECK(Base64::Encode(*decoded) == significant);
  }
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> back = Base64::Decode(Base64::Encode(bytes));
  FUZZ_CHECK(back == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return 0;
}
