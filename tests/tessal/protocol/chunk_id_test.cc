/*
 * Pins down how a ChunkId is created, written, parsed, ordered and hashed. Creation takes its time
 * from a clock passed to ChunkId::New, so the tests hand in a fixed clock and can predict the
 * leading digits, while the random digits are checked for form and repetition. Parsing, formatting
 * and hashing are tested on one sample id, held both as bytes and as text. TryParse and Parse run
 * over the same lists of texts and must agree on each.
 */
#include "tessal/protocol/chunk_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvan/core/errors.h"

namespace tessal::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Returns the time it was last given, so several ids can be made within one exact millisecond.
// Access to now_ is not synchronised, so keep one instance to one thread.
class FixedUtcClock : public corvan::core::IUtcClock {
 public:
  explicit FixedUtcClock(system_clock::time_point now) : now_(now) {}
  system_clock::time_point UtcNow() const override { return now_; }
  void Set(system_clock::time_point now) { now_ = now; }

 private:
  system_clock::time_point now_;
};

// Counts from the epoch of system_clock; a negative argument gives a time before it, which the
// out-of-range test relies on.
system_clock::time_point AtMs(std::int64_t ms) {
  return system_clock::time_point(milliseconds(ms));
}

// The first six bytes are 1700000000000 ms with the highest byte first. The 7 of 0x7a is the
// version, and the two top bits of 0x8d, binary 10, are the variant.
constexpr ChunkId::Bytes kSample = {0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00, 0x7a, 0xbc,
                                    0x8d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
// Spells the bytes of kSample in order, so the two constants have to be changed together.
constexpr std::string_view kSampleText = "018bcfe5-6800-7abc-8def-0123456789ab";

TEST(ChunkIdTest, DefaultIsTheZeroUuid) {
  const ChunkId id;
  EXPECT_EQ(id.ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(id, ChunkId(ChunkId::Bytes{}));
  EXPECT_EQ(id.Hash(), 0u);
}

TEST(ChunkIdTest, TextIsLowerCaseHyphenatedInByteOrder) {
  const ChunkId id(kSample);
  EXPECT_EQ(id.ToString(), kSampleText);
  EXPECT_EQ(id.Value(), kSample);
  EXPECT_EQ(ChunkId::FromBytes(std::span<const std::uint8_t, 16>(kSample)), id);
}

TEST(ChunkIdTest, NewCarriesTheMillisecondsVersionAndVariant) {
  // 1700000000000 ms is 0x018bcfe56800.
  const FixedUtcClock clock(AtMs(1700000000000));
  std::unordered_set<ChunkId> seen;
  for (int i = 0; i < 64; ++i) {
    const ChunkId id = ChunkId::New(clock);
    const std::string text = id.ToString();
    ASSERT_EQ(text.size(), 36u);
    // Thirteen characters cover the twelve hex digits of the milliseconds and the hyphen after the
    // eighth digit.
    EXPECT_EQ(text.substr(0, 13), "018bcfe5-6800");
    EXPECT_EQ(text[14], '7') << text;  // the 13th hex digit
    // Index 19 opens the fourth group. With its top bits fixed at 10 the digit can run from binary
    // 1000 to 1011, which is 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(id.Value()[6] >> 4, 7);
    EXPECT_EQ(id.Value()[8] >> 6, 2);
    // All 64 ids have the same millisecond, so the random bits alone keep them apart; insert
    // reports false for a repeat.
    EXPECT_TRUE(seen.insert(id).second) << "random bits repeated: " << text;
  }
}

TEST(ChunkIdTest, IdsOfSuccessiveMillisecondsAreInTimeOrder) {
  FixedUtcClock clock(AtMs(1700000000000));
  std::vector<ChunkId> ids;
  // The last step goes from 0x018bcfe94fff to 0x018bcfe95000: the lowest time byte falls from ff
  // to 00 while the one above it rises. The order holds there only if higher bytes are compared
  // first.
  for (std::int64_t ms :
       {1700000000000, 1700000000001, 1700000000002, 1700000255999, 1700000256000}) {
    clock.Set(AtMs(ms));
    ids.push_back(ChunkId::New(clock));
  }
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    // Text order matches byte order because the hyphens sit at fixed places and the digits 0-9
    // sort before the lower-case a-f.
    EXPECT_LT(ids[i - 1].ToString(), ids[i].ToString());
    EXPECT_LT(ids[i - 1].Value(), ids[i].Value());
  }
}

TEST(ChunkIdTest, NewAtTheEpochWorksAndBeforeItThrows) {
  const FixedUtcClock epoch(AtMs(0));
  EXPECT_EQ(ChunkId::New(epoch).ToString().substr(0, 13), "00000000-0000");
  // One microsecond before the epoch would become 0 ms if it were cut toward zero, and would then
  // pass as the epoch itself. The range check must still see it as negative.
  const FixedUtcClock before(system_clock::time_point(std::chrono::microseconds(-1)));
  EXPECT_THROW(ChunkId::New(before), std::out_of_range);
  const FixedUtcClock long_before(AtMs(-86400000));
  EXPECT_THROW(ChunkId::New(long_before), std::out_of_range);
}

TEST(ChunkIdTest, ReadsEveryAcceptedTextForm) {
  const ChunkId expected(kSample);
  // Covers plain, braced and parenthesised text, with and without hyphens, in both letter cases,
  // and the nested 0x form. In the last entry short groups are filled with leading zeros, so 0x1
  // gives the byte 01.
  const std::vector<std::string> forms = {
      "018bcfe5-6800-7abc-8def-0123456789ab",
      "018BCFE5-6800-7ABC-8DEF-0123456789AB",
      "018bcfe568007abc8def0123456789ab",
      "018BCFE568007ABC8DEF0123456789AB",
      "{018bcfe5-6800-7abc-8def-0123456789ab}",
      "{018BCFE5-6800-7ABC-8DEF-0123456789AB}",
      "{018bcfe568007abc8def0123456789ab}",
      "(018bcfe5-6800-7abc-8def-0123456789ab)",
      "(018BCFE568007ABC8DEF0123456789AB)",
      "{0x018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}",
      "{0X018BCFE5,0X6800,0X7ABC,{0X8D,0XEF,0X01,0X23,0X45,0X67,0X89,0XAB}}",
      "{0x18bcfe5,0x6800,0x7abc,{0x8d,0xef,0x1,0x23,0x45,0x67,0x89,0xab}}",
  };
  for (const std::string& text : forms) {
    const auto id = ChunkId::TryParse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, expected) << text;
    EXPECT_EQ(ChunkId::Parse(text).ToString(), kSampleText) << text;
  }
}

TEST(ChunkIdTest, RefusesTextInNoAcceptedForm) {
  // Several entries have the length of a valid form, such as the one with the misplaced hyphen or
  // the leading plus sign, so a check of the length alone would let them through. In the nested
  // form 0x1ab exceeds a byte and 0x1018bcfe5 exceeds 32 bits.
  const std::vector<std::string> refused = {
      "",
      "018bcfe5-6800-7abc-8def-0123456789a",     // a digit short
      "018bcfe5-6800-7abc-8def-0123456789abc",   // a digit too many
      "018bcfe5-6800-7abc-8def-0123456789ag",    // not a hex digit
      "018bcfe56-800-7abc-8def-0123456789ab",    // hyphen misplaced
      "018bcfe5_6800_7abc_8def_0123456789ab",    // not a hyphen
      " 018bcfe5-6800-7abc-8def-0123456789ab",   // no trimming
      "018bcfe5-6800-7abc-8def-0123456789ab ",   // no trimming
      "{018bcfe5-6800-7abc-8def-0123456789ab)",  // mismatched brackets
      "[018bcfe5-6800-7abc-8def-0123456789ab]",  // not a bracket of the forms
      "{018bcfe5-6800-7abc-8def-0123456789ab",   // open brace only
      "018bcfe568007abc8def0123456789ab}",
      "{{018bcfe568007abc8def0123456789ab}}",
      "+18bcfe5-6800-7abc-8def-0123456789ab",
      "{0x018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}",    // brace short
      "{0x018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89}}",        // byte short
      "{0x018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0x1ab}}",  // byte too wide
      "{0x018bcfe5,0x6800,0x7abc,{8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}",     // no prefix
      "{0x018bcfe5, 0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}",  // a blank
      "{0x,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}",           // no digits
      "{0x1018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}",  // too wide
  };
  for (const std::string& text : refused) {
    // Both entry points must refuse the same texts: TryParse by an empty result, Parse by throwing
    // FormatError.
    EXPECT_FALSE(ChunkId::TryParse(text).has_value()) << text;
    EXPECT_THROW(ChunkId::Parse(text), corvan::core::FormatError) << text;
  }
}

TEST(ChunkIdTest, EqualityAndHashFollowTheBytes) {
  const ChunkId a(kSample);
  ChunkId::Bytes other = kSample;
  // Flips the lowest bit of the last byte, 0xab to 0xaa, the smallest change that must make two
  // ids unequal.
  other[15] ^= 1;
  const ChunkId b(other);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ChunkId::Parse(kSampleText));
  EXPECT_EQ(std::hash<ChunkId>{}(a), a.Hash());
  // 0x018bcfe5 ^ 0x68007abc ^ 0x8def0123 ^ 0x456789ab
  EXPECT_EQ(a.Hash(), std::size_t{0x018bcfe5u ^ 0x68007abcu ^ 0x8def0123u ^ 0x456789abu});
}

}  // namespace
}  // namespace tessal::protocol
