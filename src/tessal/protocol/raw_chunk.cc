/*
 * Turns a chunk header and its streams of integer columns into one compressed binary container.
 * The streams are checked first, then described in the header, which becomes JSON. The body is
 * built as a four-byte length, that JSON and one block per column, then compressed with Brotli
 * behind a prefix holding a magic, a version and a checksum. The Put helpers take the output
 * position and return the one after what they wrote; they test no bounds, so they rely on the
 * checks having passed and on a buffer sized by BlocksBound.
 */
#include "tessal/protocol/raw_chunk.h"

#include <brotli/encode.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"
#include "corvan/core/varint.h"
#include "tessal/protocol/crc32c.h"

namespace tessal::protocol {
namespace {

std::string ColumnLabel(const RawStream& stream, const RawColumn& column) {
  return "column \"" + column.name + "\" of stream \"" + stream.name + "\"";
}

// Throws std::invalid_argument on the first rule the column breaks. The caller must have refused a
// negative count already, because the cast to std::size_t below would turn it into a huge row
// number.
void CheckColumn(const RawStream& stream, const RawColumn& column) {
  const auto rows = static_cast<std::size_t>(stream.count);
  // One value is needed per row even where the row is absent: the writers index the values by row
  // number and skip the absent ones.
  if (column.values.size() != rows) {
    throw std::invalid_argument(ColumnLabel(stream, column) + " has " +
                                std::to_string(column.values.size()) + " values for " +
                                std::to_string(rows) + " rows");
  }
  // Flags are optional even for a nullable column; without them every row counts as present.
  if (column.present) {
    if (!column.nullable) {
      throw std::invalid_argument(ColumnLabel(stream, column) +
                                  " has presence flags but is not nullable");
    }
    if (column.present->size() != rows) {
      throw std::invalid_argument(ColumnLabel(stream, column) + " has " +
                                  std::to_string(column.present->size()) + " presence flags for " +
                                  std::to_string(rows) + " rows");
    }
  }
  const auto type = static_cast<std::int32_t>(column.type);
  // The range test relies on U8 and I64 being the lowest and highest types, so a new type outside
  // them is refused here until the bounds are moved.
  if (type < static_cast<std::int32_t>(ColumnType::U8) ||
      type > static_cast<std::int32_t>(ColumnType::I64)) {
    throw std::invalid_argument(ColumnLabel(stream, column) + " has an unknown type");
  }
  if (column.enc != ColumnEnc::Plain && column.enc != ColumnEnc::Delta) {
    throw std::invalid_argument(ColumnLabel(stream, column) + " has an unknown encoding");
  }
  const auto role = static_cast<std::int32_t>(column.role);
  if (role < static_cast<std::int32_t>(ColumnRole::None) ||
      role > static_cast<std::int32_t>(ColumnRole::TsLocal)) {
    throw std::invalid_argument(ColumnLabel(stream, column) + " has an unknown role");
  }
}

// The most bytes the column blocks of `streams` can take: a full bitmap and ten varint bytes
// per value.
std::size_t BlocksBound(std::span<const RawStream> streams) {
  std::size_t bound = 0;
  for (const RawStream& stream : streams) {
    const auto rows = static_cast<std::size_t>(stream.count);
    for (const RawColumn& column : stream.columns) {
      // With 10 rows a nullable column adds 2 bytes of bitmap, since the division rounds up, plus
      // the longest varint for each row.
      bound += (column.nullable ? (rows + 7) / 8 : 0) + rows * corvan::core::Varint::kMaxBytes;
    }
  }
  return bound;
}

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last. The
// caller must leave room for the longest varint.
inline std::uint8_t* PutVarint(std::uint8_t* out, std::uint64_t value) noexcept {
  // Timestamps deltas and counters mostly take one or two bytes.
  if (value < 0x80) {
    *out = static_cast<std::uint8_t>(value);
    return out + 1;
  }
  // Two-byte case: 300 becomes AC 02, the low seven bits with the continuation bit and then 300 >>
  // 7 = 2. The cast drops the higher bits of the first byte.
  if (value < 0x4000) {
    out[0] = static_cast<std::uint8_t>(value | 0x80);
    out[1] = static_cast<std::uint8_t>(value >> 7);
    return out + 2;
  }
  // General case: 20000 becomes A0 9C 01.
  while (value > 0x7F) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Writes the varint of Map(value) for every row.
template <class Map>
std::uint8_t* PutValues(std::uint8_t* out, const std::int64_t* values, std::size_t rows, Map map) {
  for (std::size_t i = 0; i < rows; ++i) out = PutVarint(out, map(values[i]));
  return out;
}

// Writes the varint of Map(value) for every row whose bit is set in `bitmap`, the presence
// bitmap already written for these rows (unused bits of its last byte clear).
template <class Map>
std::uint8_t* PutPresentValues(std::uint8_t* out, const std::int64_t* values, std::size_t rows,
                               const std::uint8_t* bitmap, Map map) {
  for (std::size_t base = 0; base < rows; base += 8) {
    unsigned bits = bitmap[base / 8];
    // Because unused bits are clear, a full byte means that eight real rows exist, so the last,
    // partial byte cannot lead this loop past the end of the values.
    if (bits == 0xFF) {
      // The common case: eight rows in a row present.
      for (std::size_t k = 0; k < 8; ++k) out = PutVarint(out, map(values[base + k]));
      continue;
    }
    // Visits the set bits from lowest to highest, which keeps row order: for bits 00000101 it
    // writes rows base + 0 and base + 2, the last statement clearing the lowest set bit each time.
    while (bits != 0) {
      out = PutVarint(out, map(values[base + static_cast<std::size_t>(std::countr_zero(bits))]));
      bits &= bits - 1;
    }
  }
  return out;
}

// The presence bitmap of `rows` flags: row i at bit i % 8 of byte i / 8, unused bits clear.
void PutPresenceBitmap(std::uint8_t* out, const std::vector<bool>& present, std::size_t rows) {
  const std::size_t bitmap_size = (rows + 7) / 8;
  if (bitmap_size == 0) return;
  auto flag = present.begin();
  for (std::size_t byte = 0; byte < bitmap_size; ++byte) {
    // The last byte may cover fewer than eight rows: for 10 rows the second byte takes only 2
    // flags, which leaves its upper six bits clear.
    const std::size_t count = std::min<std::size_t>(8, rows - byte * 8);
    unsigned bits = 0;
    // The iterator runs on across the bytes, so flags are read once and in row order. Flags 1, 0,
    // 1 give the byte 5.
    for (std::size_t k = 0; k < count; ++k, ++flag) bits |= static_cast<unsigned>(*flag) << k;
    out[byte] = static_cast<std::uint8_t>(bits);
  }
}

// The values of a column: every row, or only the rows present in `bitmap`.
template <class Map>
std::uint8_t* PutColumnValues(std::uint8_t* out, const std::int64_t* values, std::size_t rows,
                              const std::uint8_t* bitmap, Map map) {
  if (bitmap == nullptr) return PutValues(out, values, rows, map);
  return PutPresentValues(out, values, rows, bitmap, map);
}

// Writes the optional bitmap and then the values. The block carries no name, length or type of its
// own, so a reader depends on the header for them.
std::uint8_t* PutColumnBlock(std::uint8_t* out, const RawColumn& column, std::size_t rows) {
  // Presence flags come only with a nullable column, so their bitmap is always written first and
  // the values are then picked by it.
  const std::uint8_t* bitmap = nullptr;
  if (column.nullable) {
    const std::size_t bitmap_size = (rows + 7) / 8;
    if (!column.present) {
      // Every row present: all bits of the bitmap set but the unused ones of its last byte.
      std::memset(out, 0xFF, bitmap_size);
      // For 10 rows the bytes are FF 03. With a multiple of eight, or no rows at all, there is no
      // partial byte, and the test also keeps an empty bitmap from being indexed at -1.
      if (rows % 8 != 0) out[bitmap_size - 1] = static_cast<std::uint8_t>((1u << (rows % 8)) - 1);
    } else {
      PutPresenceBitmap(out, *column.present, rows);
      // Set only when real flags exist. In the all-present case it stays null, and every value is
      // written without consulting the bitmap.
      bitmap = out;
    }
    out += bitmap_size;
  }
  const std::int64_t* values = column.values.data();
  if (column.enc == ColumnEnc::Delta) {
    // Starts afresh for each column, so the first value written is its difference from zero. The
    // lambda holds it by reference, so it survives the map being passed on by value. As the map
    // runs only for present rows, an absent row does not move it: 100, absent, 103 gives the
    // differences 100 and 3.
    std::uint64_t previous = 0;
    return PutColumnValues(out, values, rows, bitmap, [&previous](std::int64_t v) {
      const auto value = static_cast<std::uint64_t>(v);
      // Unsigned arithmetic wraps, so a step from the largest to the smallest int64 gives 1
      // instead of a signed overflow.
      const std::uint64_t delta = value - previous;
      previous = value;
      return ZigZag(delta);
    });
  }
  // Signed types are mapped through ZigZag before the varint; the unsigned types below go out as
  // their 64-bit pattern. Delta columns have returned above, whatever their type.
  if (column.type == ColumnType::I32 || column.type == ColumnType::I64) {
    return PutColumnValues(out, values, rows, bitmap,
                           [](std::int64_t v) { return ZigZag(static_cast<std::uint64_t>(v)); });
  }
  return PutColumnValues(out, values, rows, bitmap,
                         [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
}

void PutUint32Le(std::uint8_t* out, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The body in a buffer sized for the worst case and left uninitialised, so that building it
// touches only the memory it fills.
struct Body {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

Body BuildBody(std::span<const std::uint8_t> header_json, std::span<const RawStream> streams) {
  // Must come before the buffer is sized: BlocksBound casts the row counts, and the writers trust
  // the lengths of the values and flags.
  CheckRawStreams(streams);
  if (header_json.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("raw chunk header is too long");
  }
  Body body;
  body.bytes.reset(new std::uint8_t[4 + header_json.size() + BlocksBound(streams)]);
  std::uint8_t* out = body.bytes.get();
  PutUint32Le(out, static_cast<std::uint32_t>(header_json.size()));
  out += 4;
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!header_json.empty()) std::memcpy(out, header_json.data(), header_json.size());
  out += header_json.size();
  // Blocks follow the order of the streams and their columns, the same order in which
  // BuildStreamHeaders describes them. Changing one without the other would make the header
  // describe the wrong blocks.
  for (const RawStream& stream : streams) {
    for (const RawColumn& column : stream.columns) {
      out = PutColumnBlock(out, column, static_cast<std::size_t>(stream.count));
    }
  }
  body.size = static_cast<std::size_t>(out - body.bytes.get());
  return body;
}

}  // namespace

// The "target:" form needs both a task id and a target; with either missing the series is that of
// the probe, and without a probe id it is just "line:".
std::string RawChunkHeader::Series() const {
  if (task_id && target) return "target:" + task_id->ToString();
  return "line:" + (probe_id ? probe_id->ToString() : std::string());
}

std::string_view ColumnTypeText(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::U8:
      return "u8";
    case ColumnType::U16:
      return "u16";
    case ColumnType::U32:
      return "u32";
    case ColumnType::U64:
      return "u64";
    case ColumnType::I32:
      return "i32";
    case ColumnType::I64:
      break;
  }
  return "i64";
}

std::string_view ColumnEncText(ColumnEnc enc) noexcept {
  return enc == ColumnEnc::Delta ? "delta" : "plain";
}

// Returns no text for None, so BuildStreamHeaders leaves the role of such a column unset.
std::optional<std::string_view> ColumnRoleText(ColumnRole role) noexcept {
  switch (role) {
    case ColumnRole::TsProbe:
      return "ts_probe";
    case ColumnRole::TsAgent:
      return "ts_agent";
    case ColumnRole::TsLocal:
      return "ts_local";
    case ColumnRole::None:
      break;
  }
  return std::nullopt;
}

// Returns the first column of that name, or nullptr. The pointer leads into the stream's own
// columns and is good only while that element stays in place.
const RawColumn* RawStream::FindColumn(std::string_view column_name) const noexcept {
  for (const RawColumn& column : columns) {
    if (column.name == column_name) return &column;
  }
  return nullptr;
}

RawColumn* RawStream::FindColumn(std::string_view column_name) noexcept {
  for (RawColumn& column : columns) {
    if (column.name == column_name) return &column;
  }
  return nullptr;
}

std::vector<StreamHeader> BuildStreamHeaders(std::span<const RawStream> streams) {
  std::vector<StreamHeader> headers;
  headers.reserve(streams.size());
  for (const RawStream& stream : streams) {
    StreamHeader& header = headers.emplace_back();
    header.name = stream.name;
    header.count = stream.count;
    std::vector<ColumnHeader>& columns = header.columns.emplace();
    columns.reserve(stream.columns.size());
    for (const RawColumn& column : stream.columns) {
      ColumnHeader& column_header = columns.emplace_back();
      column_header.name = column.name;
      column_header.type = std::string(ColumnTypeText(column.type));
      column_header.enc = std::string(ColumnEncText(column.enc));
      column_header.nullable = column.nullable;
      if (const auto role = ColumnRoleText(column.role)) column_header.role = std::string(*role);
    }
  }
  return headers;
}

namespace {

// Overwrites only the container version and the stream list; the other header fields stay as the
// caller set them.
void PrepareRawChunkHeader(RawChunkHeader& header, std::span<const RawStream> streams) {
  header.container_version = 1;
  header.streams = BuildStreamHeaders(streams);
}

}  // namespace

// Fills the header without checking the streams; Encode does both.
void RawChunk::PrepareHeader() { PrepareRawChunkHeader(header, streams); }

std::vector<std::uint8_t> RawChunk::Encode() { return EncodeRawChunk(header, streams); }

std::vector<std::uint8_t> EncodeRawChunk(RawChunkHeader& header,
                                         std::span<const RawStream> streams) {
  // The rows are checked before the header changes, so a refused chunk is left as it was.
  CheckRawStreams(streams);
  // The header must be completed before it is turned into JSON, or the JSON would lack the current
  // stream list. A later failure in compression leaves these changes in place.
  PrepareRawChunkHeader(header, streams);
  const std::string json = corvan::core::ToJson(header);
  return EncodeContainer(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                         streams);
}

void CheckRawStreams(std::span<const RawStream> streams) {
  for (const RawStream& stream : streams) {
    if (stream.count < 0) {
      throw std::invalid_argument("stream \"" + stream.name + "\" has a negative row count");
    }
    for (const RawColumn& column : stream.columns) CheckColumn(stream, column);
  }
}

// Gives the uncompressed body alone, without the prefix, copying only the bytes used out of the
// worst-case buffer.
std::vector<std::uint8_t> EncodeContainerBody(std::span<const std::uint8_t> header_json,
                                              std::span<const RawStream> streams) {
  Body body = BuildBody(header_json, streams);
  return std::vector<std::uint8_t>(body.bytes.get(), body.bytes.get() + body.size);
}

std::vector<std::uint8_t> EncodeContainer(std::span<const std::uint8_t> header_json,
                                          std::span<const RawStream> streams) {
  const Body body = BuildBody(header_json, streams);
  const std::size_t bound = BrotliEncoderMaxCompressedSize(body.size);
  // Brotli reports 0 when the bound does not fit in a size_t.
  if (bound == 0) throw corvan::core::Exception("raw chunk body is too large to compress");
  std::vector<std::uint8_t> container(RawChunkFormat::kPrefixSize + bound);
  // Passed in as the room available and set by Brotli to the length it wrote.
  std::size_t compressed_size = bound;
  std::uint8_t* compressed = container.data() + RawChunkFormat::kPrefixSize;
  if (BrotliEncoderCompress(RawChunkFormat::kBrotliQuality, RawChunkFormat::kBrotliWindow,
                            BROTLI_MODE_GENERIC, body.size, body.bytes.get(), &compressed_size,
                            compressed) != BROTLI_TRUE ||
      compressed_size == 0 || compressed_size > bound) {
    throw corvan::core::Exception("raw chunk compression failed");
  }
  container.resize(RawChunkFormat::kPrefixSize + compressed_size);
  std::memcpy(container.data(), RawChunkFormat::kMagic.data(), RawChunkFormat::kMagic.size());
  container[4] = RawChunkFormat::kVersion;
  // The checksum takes bytes 5 to 8, low byte first. It covers the compressed bytes only, not the
  // prefix, so it has to be computed after compression.
  PutUint32Le(container.data() + 5,
              Crc32c::Compute(std::span<const std::uint8_t>(
                  container.data() + RawChunkFormat::kPrefixSize, compressed_size)));
  return container;
}

}  // namespace tessal::protocol
