/*
 * Checks the binary form of raw chunks layer by layer: the bytes of single columns, the
 * uncompressed body, the compressed container with its checksum, and the chunk object that derives
 * its header from its rows. Small builders make the input streams. Expected bytes are either
 * written out by hand, produced by a slow reference routine, or replaced by a round trip through
 * the decoder from the test support code. Random cases use fixed seeds, so a failure repeats on
 * the next run.
 */
#include "tessal/protocol/raw_chunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/protocol/raw_chunk_decoder.h"
#include "tessal/protocol/crc32c.h"

namespace tessal::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::DecodedChunk;

// "s" + std::to_string(n) trips a false -Wrestrict of g++ 12 at -O3; appending does not.
std::string Numbered(std::string_view prefix, std::uint64_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

using testing::DecodeError;
using testing::DecodeRawChunk;
using testing::DecodeRawChunkBody;
using testing::ExpectedDecoding;
using testing::MinimalHeaderJson;

// Only a view: the string has to outlive it. A temporary string works solely when the view is used
// up within the same full expression, as in the calls that pass MinimalHeaderJson(...) straight to
// EncodeContainer.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Values hold one entry per row, absent rows included; the entry of an absent row is a filler that
// is not encoded. Leaving out the flags of a nullable column means that each row is present.
RawColumn Column(std::string name, ColumnType type, ColumnEnc enc, std::vector<std::int64_t> values,
                 bool nullable = false, std::optional<std::vector<bool>> present = std::nullopt,
                 ColumnRole role = ColumnRole::None) {
  RawColumn column;
  column.name = std::move(name);
  column.type = type;
  column.enc = enc;
  column.values = std::move(values);
  column.nullable = nullable;
  column.present = std::move(present);
  column.role = role;
  return column;
}

// The row count is passed apart from the columns, not derived from them, so that tests can build
// streams whose count and values disagree.
RawStream Stream(std::string name, std::int32_t count, std::vector<RawColumn> columns) {
  RawStream stream;
  stream.name = std::move(name);
  stream.count = count;
  stream.columns = std::move(columns);
  return stream;
}

// The column blocks of one stream alone: the body with an empty header, less its 4-byte length.
Bytes Blocks(const RawStream& stream) {
  // The span treats the caller's single stream as a list of one without copying it.
  const Bytes body = EncodeContainerBody({}, std::span<const RawStream>(&stream, 1));
  return Bytes(body.begin() + 4, body.end());
}

// One stream and the exact bytes of its columns, joined in column order. The text is printed when
// the comparison fails.
struct BlockCase {
  std::string what;
  RawStream stream;
  Bytes blocks;
};

// Numbers are written in groups of seven bits, lowest first, with the high bit set on each byte
// but the last. Take delta 1000, 1003, 1001: the differences from base 0 are 1000, 3 and -2,
// zigzag makes them 2000, 6 and 3, and 2000 splits into 0x50 and 0x0F, giving D0 0F 06 03.
TEST(RawChunkBlocksTest, ColumnBlocksHaveTheirByteForm) {
  // Column values are stored as signed 64-bit integers whatever the column type, so this pattern
  // goes in as -1. It takes ten bytes: nine groups cover 63 bits and the tenth carries the last
  // one.
  const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
  // Row i of a nullable column owns bit i % 8 of byte i / 8 in the bitmap: row 9 is bit 1 of the
  // second byte, hence 00 02. Absent rows add no value bytes. Plain signed types are zigzagged and
  // plain unsigned ones are not, and a value is not narrowed to its column type, so -1 takes one
  // byte as i32 but ten as u16.
  const std::vector<BlockCase> cases = {
      {"0 rows: no bitmap, no values",
       Stream("msg", 0,
              {Column("t4", ColumnType::I64, ColumnEnc::Delta, {}, true, std::vector<bool>{}),
               Column("seq", ColumnType::U32, ColumnEnc::Delta, {})}),
       {}},
      {"nullable, 3 rows, no presence flags",
       Stream("s", 3, {Column("c", ColumnType::U32, ColumnEnc::Plain, {1, 2, 3}, true)}),
       {0x07, 0x01, 0x02, 0x03}},
      {"nullable, 8 rows, no presence flags: one full bitmap byte",
       Stream("s", 8,
              {Column("c", ColumnType::U8, ColumnEnc::Plain, {0, 0, 0, 0, 0, 0, 0, 0}, true)}),
       {0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nullable, 10 rows, only row 9 present",
       Stream("s", 10,
              {Column("c", ColumnType::U32, ColumnEnc::Plain, {9, 9, 9, 9, 9, 9, 9, 9, 9, 5}, true,
                      std::vector<bool>{false, false, false, false, false, false, false, false,
                                        false, true})}),
       {0x00, 0x02, 0x05}},
      {"delta 1000, 1003, 1001",
       Stream("s", 3, {Column("c", ColumnType::I64, ColumnEnc::Delta, {1000, 1003, 1001})}),
       {0xD0, 0x0F, 0x06, 0x03}},
      {"delta 10, absent, 15: the absent row keeps the base",
       Stream("s", 3,
              {Column("c", ColumnType::I64, ColumnEnc::Delta, {10, 999, 15}, true,
                      std::vector<bool>{true, false, true})}),
       {0x05, 0x14, 0x0A}},
      {"plain u64 of all one bits",
       Stream(
           "s", 1,
           {Column("c", ColumnType::U64, ColumnEnc::Plain, {static_cast<std::int64_t>(all_ones)})}),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"plain i32 -1 is zigzagged",
       Stream("s", 1, {Column("c", ColumnType::I32, ColumnEnc::Plain, {-1})}),
       {0x01}},
      {"plain i64 zigzag of 0, -1, 1, -2, 2",
       Stream("s", 5, {Column("c", ColumnType::I64, ColumnEnc::Plain, {0, -1, 1, -2, 2})}),
       {0x00, 0x01, 0x02, 0x03, 0x04}},
      {"plain u16 -1 is not zigzagged: ten bytes",
       Stream("s", 1, {Column("c", ColumnType::U16, ColumnEnc::Plain, {-1})}),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"delta wraps in 64 bits: min after max",
       Stream("s", 2,
              {Column("c", ColumnType::I64, ColumnEnc::Delta,
                      {std::numeric_limits<std::int64_t>::max(),
                       std::numeric_limits<std::int64_t>::min()})}),
       // zigzag(max) = 2^64 - 2, then min - max wraps to 1: zigzag 2.
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}},
      {"the delta base starts at 0 again in each column",
       Stream("s", 1,
              {Column("a", ColumnType::I64, ColumnEnc::Delta, {5}),
               Column("b", ColumnType::I64, ColumnEnc::Delta, {5})}),
       {0x0A, 0x0A}},
  };
  // An expectation that fails does not end the loop, so one run reports each case that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(Blocks(c.stream), c.blocks) << c.what;
  }
}

// The block of one nullable plain column written the slow way: a bitmap built bit by bit, then
// the present values in row order.
Bytes ReferenceNullableBlock(const std::vector<std::int64_t>& values,
                             const std::vector<bool>& present, std::size_t rows) {
  // Rounds up to whole bytes: 8 rows need one byte, 9 rows need (9 + 7) / 8 = 2.
  Bytes block((rows + 7) / 8, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (present[i]) block[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  // A second pass is needed because the whole bitmap comes before the first value.
  for (std::size_t i = 0; i < rows; ++i) {
    // The cast keeps the low eight bits; a value of 128 or more would need a second byte here and
    // break the comparison.
    if (present[i]) block.push_back(static_cast<std::uint8_t>(values[i]));
  }
  return block;
}

// The row counts sit on and beside multiples of 8 and 64, where a bitmap built in bytes or in
// words changes from full to partly filled units. Each count is tried with several shares of
// present rows.
TEST(RawChunkBlocksTest, PresenceFlagsOfEveryPatternAndLength) {
  // The standard fixes the output of this generator for a given seed, so the patterns are the same
  // on each run.
  std::mt19937_64 random(7);
  for (std::size_t rows : {1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 200, 1000}) {
    for (int density : {0, 1, 50, 99, 100}) {
      std::vector<std::int64_t> values(rows);
      std::vector<bool> present(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        values[i] = static_cast<std::int64_t>(random() % 100);
        // The remainder lies between 0 and 99, so density 0 marks no row present and density 100
        // marks each one.
        present[i] = static_cast<int>(random() % 100) < density;
      }
      const RawStream stream =
          Stream("s", static_cast<std::int32_t>(rows),
                 {Column("c", ColumnType::U32, ColumnEnc::Plain, values, true, present)});
      EXPECT_EQ(Blocks(stream), ReferenceNullableBlock(values, present, rows))
          << rows << " rows, " << density << "% present";
    }
  }
}

TEST(RawChunkBlocksTest, FlagsBeyondTheLastRowAreNotWritten) {
  // A flag list that once was longer: whatever its storage still holds past the last row stays
  // out of the bitmap.
  std::vector<bool> present(70, true);
  // Shrinking drops the last three flags from the size, though their bits may still sit in the
  // same storage word as the flags that remain.
  present.resize(67);
  const RawStream stream = Stream("s", 67,
                                  {Column("c", ColumnType::U8, ColumnEnc::Plain,
                                          std::vector<std::int64_t>(67, 1), true, present)});
  // 67 rows fill eight bytes and three bits of a ninth, 0x07. If the three dropped flags leaked
  // in, that byte would be 0x3F.
  Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  expected.insert(expected.end(), 67, 0x01);
  EXPECT_EQ(Blocks(stream), expected);
}

TEST(RawChunkBodyTest, BodyIsLengthHeaderThenBlocks) {
  // A complete body with its header text, as an agent reads it.
  const std::string header =
      R"({"chunk_id":"018bcfe5-6800-7abc-8def-0123456789ab","container_version":1,)"
      R"("kind":"udp_echo","task_id":"t1","agent_id":"a1","probe_id":"p1",)"
      R"("params":{"rate_hz":10,"size":64,"port":7443},"port":7443,)"
      R"("start_utc_ms":1700000000000,"duration_ms":200,"partial":false,)"
      R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":-1500,"probe_drift_ppb":0},)"
      R"("streams":[{"name":"msg","count":3,"columns":[)"
      R"({"name":"seq","type":"u32","enc":"delta","nullable":false},)"
      R"({"name":"size","type":"u16","enc":"plain","nullable":false},)"
      R"({"name":"t1","type":"i64","enc":"delta","nullable":false,"role":"ts_probe"},)"
      R"({"name":"t4","type":"i64","enc":"delta","nullable":true,"role":"ts_probe"}]}]})";
  // Guards the literal above against edits: the length bytes expected further down are written by
  // hand for exactly this size.
  ASSERT_EQ(header.size(), 661u);
  const std::vector<RawStream> streams = {
      Stream("msg", 3,
             {Column("seq", ColumnType::U32, ColumnEnc::Delta, {0, 1, 2}),
              Column("size", ColumnType::U16, ColumnEnc::Plain, {64, 64, 64}),
              Column("t1", ColumnType::I64, ColumnEnc::Delta, {1000000, 1100000, 1200000}, false,
                     std::nullopt, ColumnRole::TsProbe),
              Column("t4", ColumnType::I64, ColumnEnc::Delta, {1000500, 0, 1200700}, true,
                     std::vector<bool>{true, false, true}, ColumnRole::TsProbe)})};
  const Bytes body = EncodeContainerBody(AsBytes(header), streams);

  // The header length as four bytes, lowest first: 661 = 2 * 256 + 149, which is 95 02 00 00.
  Bytes expected = {0x95, 0x02, 0x00, 0x00};
  expected.insert(expected.end(), header.begin(), header.end());
  // The columns follow each other with no separator: three bytes of seq, three of size, nine of
  // t1, then the bitmap 05 and two values of t4. The first t1 value, 1000000, becomes 2000000 by
  // zigzag and 80 89 7a in groups of seven bits. The second t4 value is the step from 1000500 to
  // 1200700, since the absent row between them leaves the base alone.
  const Bytes blocks = {0x00, 0x02, 0x02, 0x40, 0x40, 0x40, 0x80, 0x89, 0x7a, 0xc0, 0x9a,
                        0x0c, 0xc0, 0x9a, 0x0c, 0x05, 0xe8, 0x90, 0x7a, 0x90, 0xb8, 0x18};
  expected.insert(expected.end(), blocks.begin(), blocks.end());
  EXPECT_EQ(body, expected);

  // The header the encoder derives for these streams says what the text above says.
  const DecodedChunk decoded = DecodeRawChunkBody(body);
  EXPECT_EQ(decoded.streams, ExpectedDecoding(streams));
}

// The container starts with four identifying bytes and the version byte 1, then a four-byte
// checksum, then the compressed body from offset 9 on.
TEST(RawChunkContainerTest, PrefixCoversTheCompressedStream) {
  const std::vector<RawStream> streams = {
      Stream("msg", 2, {Column("seq", ColumnType::U32, ColumnEnc::Delta, {7, 8})})};
  const std::string header = MinimalHeaderJson(streams);
  const Bytes container = EncodeContainer(AsBytes(header), streams);
  // The checks below index the prefix directly, so a result that is too short has to stop the test
  // here.
  ASSERT_GT(container.size(), RawChunkFormat::kPrefixSize);
  EXPECT_EQ(Bytes(container.begin(), container.begin() + 5), (Bytes{'T', 'S', 'R', 'C', 1}));
  // Puts the checksum together byte by byte, lowest first, which gives the same number on any host
  // byte order. Widening to an unsigned type before the shift by 24 keeps a high top byte out of a
  // sign bit.
  const std::uint32_t stored = std::uint32_t{container[5]} | std::uint32_t{container[6]} << 8 |
                               std::uint32_t{container[7]} << 16 |
                               std::uint32_t{container[8]} << 24;
  // The checksum covers the compressed bytes only; the five bytes in front of it are not part of
  // the sum.
  EXPECT_EQ(stored, Crc32c::ComputeTable(std::span(container).subspan(9)));

  const DecodedChunk decoded = DecodeRawChunk(container);
  // The header text has to come back unchanged, not merely as equivalent JSON.
  EXPECT_EQ(decoded.header_json, header);
  EXPECT_EQ(decoded.body, EncodeContainerBody(AsBytes(header), streams));
  EXPECT_EQ(decoded.streams, ExpectedDecoding(streams));
}

TEST(RawChunkContainerTest, DecoderRefusesDamagedContainers) {
  const std::vector<RawStream> streams = {
      Stream("msg", 2, {Column("seq", ColumnType::U32, ColumnEnc::Delta, {7, 8})})};
  const std::string header = MinimalHeaderJson(streams);
  const Bytes good = EncodeContainer(AsBytes(header), streams);
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i == 5 || i == 6 || i == 7 || i == 8) continue;  // the CRC's own bytes
    // A fresh copy for each position, so exactly one bit is wrong at a time.
    Bytes damaged = good;
    // Flipping the lowest bit turns the version byte from 1 to 0, alters one of the identifying
    // characters, or damages the compressed data, depending on the position. Each must end in the
    // decoder's own error type.
    damaged[i] ^= 0x01;
    EXPECT_THROW(DecodeRawChunk(damaged), DecodeError) << "byte " << i;
  }
}

TEST(RawChunkContainerTest, EmptyStreamListAndEmptyStreams) {
  const std::vector<RawStream> none;
  // The temporary string lives until the end of this statement, and the encoder returns bytes of
  // its own, so no view is left behind.
  const Bytes empty = EncodeContainer(AsBytes(std::string(R"({"streams":[]})")), none);
  EXPECT_TRUE(DecodeRawChunk(empty).streams.empty());

  // With no rows even the nullable column writes nothing, because a bitmap for 0 rows has 0 bytes.
  const std::vector<RawStream> zero_rows = {
      Stream("msg", 0,
             {Column("t4", ColumnType::I64, ColumnEnc::Delta, {}, true),
              Column("seq", ColumnType::U32, ColumnEnc::Delta, {})})};
  const DecodedChunk decoded =
      DecodeRawChunk(EncodeContainer(AsBytes(MinimalHeaderJson(zero_rows)), zero_rows));
  ASSERT_EQ(decoded.streams.size(), 1u);
  EXPECT_EQ(decoded.streams[0].count, 0);
  // Four length bytes plus the header text and nothing more: the two columns exist in the header
  // alone.
  EXPECT_EQ(decoded.body.size(), 4 + MinimalHeaderJson(zero_rows).size());
}

// Random streams of every type and encoding, nullable or not, round trip through the decoder.
TEST(RawChunkContainerTest, RandomStreamsRoundTrip) {
  // Each draw comes from this one generator, so adding or removing a draw anywhere below changes
  // the streams that follow it.
  std::mt19937_64 random(424242);
  // Returns a number from 0 to n - 1. The argument must be above zero, as it is used as a divisor.
  const auto pick = [&](std::int64_t n) {
    return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n));
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<RawStream> streams;
    const int stream_count = static_cast<int>(pick(4));
    for (int s = 0; s < stream_count; ++s) {
      // About a third of the streams stay under 20 rows, which makes empty and very short ones
      // likely; the others go up to 2999.
      const auto rows = static_cast<std::int32_t>(pick(3) == 0 ? pick(20) : pick(3000));
      RawStream stream = Stream(Numbered("s", s), rows, {});
      const int columns = 1 + static_cast<int>(pick(6));
      for (int c = 0; c < columns; ++c) {
        RawColumn column;
        column.name = Numbered("c", c);
        // The bounds of these three draws equal the number of enumerators: six types, two
        // encodings, four roles. A new enumerator stays untested until its bound is raised here.
        column.type = static_cast<ColumnType>(pick(6));
        column.enc = static_cast<ColumnEnc>(pick(2));
        column.role = static_cast<ColumnRole>(pick(4));
        column.nullable = pick(2) == 0;
        std::int64_t walk = static_cast<std::int64_t>(random());
        for (std::int32_t r = 0; r < rows; ++r) {
          // Two of the four outcomes fall to the default branch, so about half the rows move
          // slowly while a quarter are random and a quarter are extremes. The mix produces short
          // and full-length differences in one column.
          switch (pick(4)) {
            case 0:  // anything at all
              column.values.push_back(static_cast<std::int64_t>(random()));
              break;
            case 1:  // the extremes
              column.values.push_back(pick(2) ? std::numeric_limits<std::int64_t>::min()
                                              : std::numeric_limits<std::int64_t>::max());
              break;
            default:  // a slowly moving timestamp
              // The step lies between -1000 and 999 and is added as unsigned numbers, because the
              // walk starts anywhere in the 64-bit range and signed overflow would be undefined.
              walk = static_cast<std::int64_t>(static_cast<std::uint64_t>(walk) +
                                               static_cast<std::uint64_t>(pick(2000) - 1000));
              column.values.push_back(walk);
          }
        }
        // About a third of the nullable columns keep no flag list, which covers the case where
        // missing flags stand for rows that are present throughout.
        if (column.nullable && pick(3) != 0) {
          std::vector<bool> present(static_cast<std::size_t>(rows));
          for (std::size_t r = 0; r < present.size(); ++r) present[r] = pick(3) != 0;
          column.present = std::move(present);
        }
        stream.columns.push_back(std::move(column));
      }
      streams.push_back(std::move(stream));
    }
    const std::string header = MinimalHeaderJson(streams);
    const DecodedChunk decoded = DecodeRawChunk(EncodeContainer(AsBytes(header), streams));
    // Stops at the first round that differs; with the fixed seed its number is enough to find the
    // same streams again.
    ASSERT_EQ(decoded.streams, ExpectedDecoding(streams)) << "round " << round;
  }
}

// A stream that encoding must refuse, with the reason as text for the failure message.
struct BadStreamCase {
  std::string what;
  RawStream stream;
};

TEST(RawChunkContainerTest, RefusesStreamsThatBreakTheRowInvariants) {
  // Each stream breaks a single rule, so a refusal can be put down to that rule. The negative
  // count comes without columns for this reason, and the enumerator values 6, 2 and 4 are the
  // first ones past the valid ranges.
  const std::vector<BadStreamCase> cases = {
      {"negative row count", Stream("s", -1, {})},
      {"fewer values than rows",
       Stream("s", 3, {Column("c", ColumnType::U32, ColumnEnc::Plain, {1, 2})})},
      {"more values than rows",
       Stream("s", 1, {Column("c", ColumnType::U32, ColumnEnc::Plain, {1, 2})})},
      {"presence flags on a column that is not nullable",
       Stream(
           "s", 1,
           {Column("c", ColumnType::U32, ColumnEnc::Plain, {1}, false, std::vector<bool>{true})})},
      {"presence flags of another length", Stream("s", 2,
                                                  {Column("c", ColumnType::U32, ColumnEnc::Plain,
                                                          {1, 2}, true, std::vector<bool>{true})})},
      {"unknown type",
       Stream("s", 1, {Column("c", static_cast<ColumnType>(6), ColumnEnc::Plain, {1})})},
      {"unknown encoding",
       Stream("s", 1, {Column("c", ColumnType::U32, static_cast<ColumnEnc>(2), {1})})},
      {"unknown role", Stream("s", 1,
                              {Column("c", ColumnType::U32, ColumnEnc::Plain, {1}, false,
                                      std::nullopt, static_cast<ColumnRole>(4))})},
  };
  for (const auto& c : cases) {
    // A valid stream goes first, so checking just the head of the list would not be enough to
    // pass.
    const std::vector<RawStream> streams = {
        Stream("ok", 1, {Column("c", ColumnType::U8, ColumnEnc::Plain, {1})}), c.stream};
    // Both entry points have to refuse with the same exception type, before returning any bytes.
    EXPECT_THROW(EncodeContainer({}, streams), std::invalid_argument) << c.what;
    EXPECT_THROW(EncodeContainerBody({}, streams), std::invalid_argument) << c.what;
  }
}

TEST(RawChunkTest, PrepareHeaderForcesVersionOneAndRebuildsStreams) {
  RawChunk chunk;
  chunk.header.container_version = 7;
  // Three blank entries against two real streams: anything kept from the old list would show in
  // the size or the names.
  chunk.header.streams = std::vector<StreamHeader>(3);
  chunk.streams = {Stream("msg", 2,
                          {Column("seq", ColumnType::U32, ColumnEnc::Delta, {0, 1}),
                           Column("t4", ColumnType::I64, ColumnEnc::Delta, {5, 6}, true,
                                  std::nullopt, ColumnRole::TsProbe)}),
                   Stream("tcp_info", 0,
                          {Column("side", ColumnType::U8, ColumnEnc::Plain, {}, false, std::nullopt,
                                  ColumnRole::None),
                           Column("ts", ColumnType::I64, ColumnEnc::Delta, {}, false, std::nullopt,
                                  ColumnRole::TsLocal)})};
  chunk.PrepareHeader();
  EXPECT_EQ(chunk.header.container_version, 1);
  // The optional must be filled before the reference below is taken from it.
  ASSERT_TRUE(chunk.header.streams.has_value());
  const auto& streams = *chunk.header.streams;
  // Stops the test before the indexing below if the number of entries is wrong.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].name, "msg");
  EXPECT_EQ(streams[0].count, 2);
  ASSERT_EQ(streams[0].columns->size(), 2u);
  const ColumnHeader& seq = (*streams[0].columns)[0];
  EXPECT_EQ(seq.name, "seq");
  EXPECT_EQ(seq.type, "u32");
  EXPECT_EQ(seq.enc, "delta");
  EXPECT_FALSE(seq.nullable);
  // A column without a role gets no role text at all, which keeps the member out of the JSON.
  EXPECT_FALSE(seq.role.has_value());
  const ColumnHeader& t4 = (*streams[0].columns)[1];
  EXPECT_EQ(t4.type, "i64");
  EXPECT_TRUE(t4.nullable);
  EXPECT_EQ(t4.role, "ts_probe");
  // A stream without rows is still listed, with its column descriptions, so a reader learns that
  // it exists.
  EXPECT_EQ(streams[1].count, 0);
  EXPECT_EQ((*streams[1].columns)[0].type, "u8");
  EXPECT_EQ((*streams[1].columns)[0].enc, "plain");
  EXPECT_EQ((*streams[1].columns)[1].role, "ts_local");
}

TEST(RawChunkTest, EnumerationTexts) {
  EXPECT_EQ(ColumnTypeText(ColumnType::U8), "u8");
  EXPECT_EQ(ColumnTypeText(ColumnType::U16), "u16");
  EXPECT_EQ(ColumnTypeText(ColumnType::U32), "u32");
  EXPECT_EQ(ColumnTypeText(ColumnType::U64), "u64");
  EXPECT_EQ(ColumnTypeText(ColumnType::I32), "i32");
  EXPECT_EQ(ColumnTypeText(ColumnType::I64), "i64");
  // An unknown type falls back to the text "i64" instead of failing. Refusing such a column is
  // left to the encoder, as the invalid stream cases show.
  EXPECT_EQ(ColumnTypeText(static_cast<ColumnType>(42)), "i64");
  EXPECT_EQ(ColumnEncText(ColumnEnc::Delta), "delta");
  EXPECT_EQ(ColumnEncText(ColumnEnc::Plain), "plain");
  // The one role without a text; the result is an empty optional, not an empty string.
  EXPECT_EQ(ColumnRoleText(ColumnRole::None), std::nullopt);
  EXPECT_EQ(ColumnRoleText(ColumnRole::TsProbe), "ts_probe");
  EXPECT_EQ(ColumnRoleText(ColumnRole::TsAgent), "ts_agent");
  EXPECT_EQ(ColumnRoleText(ColumnRole::TsLocal), "ts_local");
}

// Callers rely on these defaults: params, clock and streams are already filled, so code may
// dereference them on a new header, while the scope ids, phase, target and direction start out
// unset.
TEST(RawChunkTest, HeaderDefaults) {
  const RawChunkHeader header;
  EXPECT_EQ(header.chunk_id, ChunkId());
  EXPECT_EQ(header.container_version, 1);
  EXPECT_EQ(header.kind, "");
  EXPECT_FALSE(header.task_id || header.test_id || header.phase || header.probe_id ||
               header.target || header.direction);
  EXPECT_FALSE(header.agent_id.Value().has_value());
  ASSERT_TRUE(header.params.has_value());
  EXPECT_TRUE(header.params->empty());
  EXPECT_EQ(header.port, 0);
  EXPECT_EQ(header.start_utc_ms, 0);
  EXPECT_EQ(header.duration_ms, 0);
  EXPECT_FALSE(header.partial);
  ASSERT_TRUE(header.clock.has_value());
  EXPECT_EQ(header.clock->probe_offset_us, 0);
  ASSERT_TRUE(header.streams.has_value());
  EXPECT_TRUE(header.streams->empty());

  const ColumnHeader column;
  EXPECT_EQ(column.name, "");
  EXPECT_EQ(column.type, "");
  // The encoding is the only text of a new column that does not start empty.
  EXPECT_EQ(column.enc, "plain");
  EXPECT_FALSE(column.role.has_value());
  const StreamHeader stream;
  EXPECT_EQ(stream.name, "");
  ASSERT_TRUE(stream.columns.has_value());
  EXPECT_TRUE(stream.columns->empty());
}

// The series is "target:" plus the task id when both a target and a task id are set. In the other
// cases it is "line:" plus the probe id, or a bare "line:" when there is no probe.
TEST(RawChunkTest, SeriesNamesTargetTasksAndLines) {
  RawChunkHeader header;
  EXPECT_EQ(header.Series(), "line:");
  header.probe_id = ProbeId("p1");
  EXPECT_EQ(header.Series(), "line:p1");
  header.task_id = TaskId("t9");
  EXPECT_EQ(header.Series(), "line:p1");  // a task id without a target is still a line
  header.target = "192.0.2.1";
  EXPECT_EQ(header.Series(), "target:t9");
  // A target alone is not enough: without the task id the name falls back to the line form.
  header.task_id.reset();
  EXPECT_EQ(header.Series(), "line:p1");
}

// Names are compared with case, so "t4" does not find "T4", and of two columns with the same name
// the earlier one wins. A miss gives a null pointer.
TEST(RawStreamTest, FindColumnTakesTheFirstExactMatch) {
  RawStream stream = Stream("msg", 1,
                            {Column("t1", ColumnType::I64, ColumnEnc::Delta, {1}),
                             Column("t1", ColumnType::I64, ColumnEnc::Delta, {2}),
                             Column("T4", ColumnType::I64, ColumnEnc::Delta, {3})});
  ASSERT_NE(stream.FindColumn("t1"), nullptr);
  EXPECT_EQ(stream.FindColumn("t1")->values[0], 1);
  EXPECT_EQ(stream.FindColumn("t4"), nullptr);
  // The const reference selects the overload for read-only streams, which has to find the same
  // column.
  const RawStream& view = stream;
  EXPECT_EQ(view.FindColumn("T4")->values[0], 3);
}

// Non-negative n maps to 2n and negative n to -2n - 1, so -2 becomes 3 and the smallest 64-bit
// value becomes the largest code. The parameter is unsigned, hence the casts of negative input.
TEST(ZigZagTest, MapsSmallSignedValuesToSmallCodes) {
  EXPECT_EQ(ZigZag(0), 0u);
  EXPECT_EQ(ZigZag(static_cast<std::uint64_t>(-1)), 1u);
  EXPECT_EQ(ZigZag(1), 2u);
  EXPECT_EQ(ZigZag(static_cast<std::uint64_t>(-2)), 3u);
  EXPECT_EQ(ZigZag(2), 4u);
  EXPECT_EQ(ZigZag(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tessal::protocol

namespace tessal::protocol {
namespace {

// Different chunks encode on different threads at once; the CRC table and the processor check
// are the only shared state.
TEST(RawChunkContainerTest, ChunksEncodeOnSeveralThreadsAtOnce) {
  std::vector<std::vector<RawStream>> inputs;
  for (int t = 0; t < 4; ++t) {
    RawStream stream = Stream("msg", 500, {});
    RawColumn column = Column("t1", ColumnType::I64, ColumnEnc::Delta, {});
    // Within a thread the values span at most 499 * 997 = 497503, less than the 1000000 between
    // threads. No two inputs share a value, so rows from another thread would show up.
    for (int r = 0; r < 500; ++r) column.values.push_back(t * 1000000 + r * 997);
    stream.columns.push_back(std::move(column));
    inputs.push_back({std::move(stream)});
  }
  // Sized before the first thread starts, because growing the vector later would move elements
  // that threads are writing to. Each thread touches only its own element and needs no lock.
  std::vector<Bytes> outputs(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    // The index is captured by value since the loop goes on changing it; the vectors are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string header = MinimalHeaderJson(inputs[t]);
      outputs[t] = EncodeContainer(AsBytes(header), inputs[t]);
    });
  }
  // Joining makes the results visible to this thread before they are read. Destroying a thread
  // that is still joinable would end the program.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ(DecodeRawChunk(outputs[t]).streams, ExpectedDecoding(inputs[t]));
  }
}

}  // namespace
}  // namespace tessal::protocol

namespace tessal::protocol {
namespace {

// The whole road of a shipped chunk: header filled as the shipper does, encoded, read back by the
// independent decoder.
TEST(RawChunkTest, EncodeWritesTheHeaderJsonAndTheRows) {
  RawChunk chunk;
  chunk.header.chunk_id = ChunkId::Parse("018bcfe5-6800-7abc-8def-0123456789ab");
  // A wrong version on purpose: encoding has to replace it with 1, in the JSON as well as in the
  // chunk itself. The header's stream list is left empty here and has to be derived from the rows.
  chunk.header.container_version = 7;
  chunk.header.kind = "udp_echo";
  chunk.header.task_id = TaskId("t1");
  chunk.header.agent_id = corvan::core::NodeId("a1");
  chunk.header.probe_id = ProbeId("p1");
  chunk.header.params = boost::json::object{{"rate_hz", 10}, {"size", 64}, {"port", 7443}};
  chunk.header.port = 7443;
  chunk.header.start_utc_ms = 1700000000000;
  chunk.header.duration_ms = 200;
  chunk.header.clock->probe_offset_us = -1500;
  chunk.streams = {Stream("msg", 3,
                          {Column("seq", ColumnType::U32, ColumnEnc::Delta, {0, 1, 2}),
                           Column("t4", ColumnType::I64, ColumnEnc::Delta, {10, 0, 15}, true,
                                  std::vector<bool>{true, false, true}, ColumnRole::TsProbe)})};

  const DecodedChunk decoded = DecodeRawChunk(chunk.Encode());
  EXPECT_EQ(decoded.header_json,
            R"({"chunk_id":"018bcfe5-6800-7abc-8def-0123456789ab","container_version":1,)"
            R"("kind":"udp_echo","task_id":"t1","agent_id":"a1","probe_id":"p1",)"
            R"("params":{"rate_hz":10,"size":64,"port":7443},"port":7443,)"
            R"("start_utc_ms":1700000000000,"duration_ms":200,"partial":false,)"
            R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":-1500,)"
            R"("probe_drift_ppb":0},"streams":[{"name":"msg","count":3,"columns":[)"
            R"({"name":"seq","type":"u32","enc":"delta","nullable":false},)"
            R"({"name":"t4","type":"i64","enc":"delta","nullable":true,"role":"ts_probe"}]}]})");
  ASSERT_EQ(decoded.streams.size(), 1u);
  ASSERT_EQ(decoded.streams[0].columns.size(), 2u);
  const auto& t4 = decoded.streams[0].columns[1].values;
  // The 0 stored for the absent row is gone and comes back as no value, while 15 is rebuilt as 10
  // plus a difference of 5.
  EXPECT_EQ(t4, (std::vector<std::optional<std::int64_t>>{10, std::nullopt, 15}));
  // Encode changes the chunk it is called on, so the caller sees the corrected version afterwards.
  EXPECT_EQ(chunk.header.container_version, 1);
}

TEST(RawChunkTest, EncodeRefusesBrokenRowsAndLeavesTheHeaderAlone) {
  RawChunk chunk;
  chunk.header.container_version = 7;
  // Two rows are announced but only one value is given.
  chunk.streams = {Stream("msg", 2, {Column("seq", ColumnType::U32, ColumnEnc::Delta, {0})})};
  EXPECT_THROW(chunk.Encode(), std::invalid_argument);
  // The rows have to be checked before the header is prepared; in the other order a refused chunk
  // would be left with version 1 and a new stream list.
  EXPECT_EQ(chunk.header.container_version, 7);
}

}  // namespace
}  // namespace tessal::protocol
