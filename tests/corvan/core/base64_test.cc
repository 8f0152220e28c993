#include "corvan/core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct RoundTripCase {
  std::string bytes;
  std::string text;
};

TEST(Base64Test, EncodesAndDecodesKnownVectors) {
  const std::vector<RoundTripCase> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::Encode(Bytes(c.bytes)), c.text);
    EXPECT_EQ(Base64::Decode(c.text), Bytes(c.bytes)) << c.text;
  }
}

TEST(Base64Test, EncodesEveryByteValueAndDecodesItBack) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = Base64::Encode(all);
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Base64::Decode(text), all);
}

TEST(Base64Test, SkipsBlanksTabsAndLineBreaks) {
  const std::vector<std::string> texts = {
      " Zm9v YmFy ",
      "Zm9v\r\nYmFy\n",
      "\tZ m 9 v Y m F y\t",
      "Zm9vYmFy\n\n",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(Base64::Decode(text), Bytes("foobar")) << text;
  }
  EXPECT_EQ(Base64::Decode("Zm8 ="), Bytes("fo"));
  EXPECT_EQ(Base64::Decode("Zg= =\n"), Bytes("f"));
  EXPECT_TRUE(Base64::Decode(" \r\n\t").empty());
}

TEST(Base64Test, RefusesTextsOutOfShape) {
  const std::vector<std::string> texts = {
      "Zm9",           // length not a multiple of four
      "Zm9vY",         // likewise
      "Z",             // likewise
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Z===",          // three padding characters
      "====",          // only padding
      "Zg==Zg==",      // padding in the middle
      "Zm=v",          // likewise
      "Zm9v\v",        // vertical tab is not skipped
      "Zm9v-_==",      // URL-safe alphabet
      "Zm9v\xC3\xA4",  // a non-ASCII letter
      "Zm9v.",         // punctuation
      std::string("Zm9v\0", 5),
      "QR==",      // the unused bits of the last character are not zero
      "Zh==",      // likewise
      "Zm9=",      // likewise, with one padding character
      "Zm9vYm9=",  // likewise, after a full group
  };
  for (const auto& text : texts) {
    EXPECT_THROW(Base64::Decode(text), FormatError) << text;
  }
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(Base64Test, AcceptsOnlyTheCanonicalFormOfTheLastGroup) {
  // Of the texts that differ only in the unused bits, only the one the encoder writes decodes.
  for (int value = 0; value < 256; ++value) {
    const std::vector<std::uint8_t> one = {static_cast<std::uint8_t>(value)};
    const std::vector<std::uint8_t> two = {0x66, static_cast<std::uint8_t>(value)};
    for (const auto& bytes : {one, two}) {
      const std::string canonical = Base64::Encode(bytes);
      EXPECT_EQ(Base64::Decode(canonical), bytes);
      const std::size_t last = canonical.find('=') - 1;
      const std::size_t unused_bits = bytes.size() == 1 ? 4 : 2;
      const auto index = static_cast<std::size_t>(kAlphabet.find(canonical[last]));
      for (std::size_t low = 1; low < (std::size_t{1} << unused_bits); ++low) {
        std::string altered = canonical;
        altered[last] = kAlphabet[index | low];
        EXPECT_THROW(Base64::Decode(altered), FormatError) << altered;
      }
    }
  }
}

TEST(Base64Test, ErrorTextNeverQuotesTheInput) {
  const std::string secret = "c2VjcmV0LWtleS1tYXRlcmlhbA#=";
  try {
    Base64::Decode(secret);
    FAIL() << "decoding should fail";
  } catch (const FormatError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("c2Vj"), std::string::npos);
    EXPECT_EQ(message.find('#'), std::string::npos);
  }
}

}  // namespace
}  // namespace corvan::core
