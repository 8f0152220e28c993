/*
 * Turns a raw chunk container back into streams of columns, opening one layer at a time: prefix
 * and checksum, then the Brotli stream, then the header JSON, then the column blocks. The header
 * drives the rest of the body: its streams and columns are walked in order while one shared
 * BodyReader moves forward, so each column starts where the previous one stopped. ExpectedDecoding
 * and MinimalHeaderJson start from the RawStream side instead, giving tests a result to compare
 * with and a header to put in front of column blocks.
 */
#include "support/protocol/raw_chunk_decoder.h"

#include <brotli/decode.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>

#include "tessal/protocol/crc32c.h"

namespace tessal::protocol::testing {
namespace {

namespace json = boost::json;

// Little-endian: the bytes 01 02 00 00 give 0x0201, or 513. The caller must have checked that four
// bytes are there. Each byte is widened before its shift, so a high top byte never lands in the
// sign bit of an int.
std::uint32_t LoadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// A forward-only cursor over bytes it does not own; their storage must outlive it. Every read goes
// through Take, so `pos_` never passes the end and Remaining cannot wrap below zero.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Remaining() const { return bytes_.size() - pos_; }

  // Compares `n` with what is left instead of adding it to `pos_`, so a huge length cannot
  // overflow the check. The result is a view into the body, not a copy.
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (n > Remaining()) throw DecodeError("body ends inside a block");
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }

  // Seven bits per byte, lowest group first, with the high bit set while more bytes follow: AC 02
  // is 0x2C + (2 << 7) = 44 + 256 = 300.
  std::uint64_t Varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t byte = Take(1)[0];
      // Nine bytes already carry 63 bits, so the tenth may hold only bit 63. A larger byte would
      // lose bits in the shift or ask for an eleventh byte.
      if (i == 9 && byte > 1) throw DecodeError("varint beyond 64 bits");
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    throw DecodeError("varint longer than 10 bytes");
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The reference points into `object` and is valid only while that object lives unchanged.
const json::value& Member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (value == nullptr) throw DecodeError("header lacks \"" + std::string(name) + "\"");
  return *value;
}

std::string StringMember(const json::object& object, std::string_view name) {
  const json::value& value = Member(object, name);
  if (!value.is_string()) throw DecodeError("\"" + std::string(name) + "\" is not a string");
  return std::string(value.get_string());
}

// Maps 0, 1, 2, 3 to 0, -1, 1, -2, as two's complement bits. For 3, the shift gives 1 and the mask
// is all ones, so the XOR gives ~1, which is -2. Unsigned arithmetic keeps the wrap defined.
std::uint64_t UnZigZag(std::uint64_t u) { return (u >> 1) ^ (0 - (u & 1)); }

// Takes the column's description from `header` and its block from `reader`, leaving the reader on
// the first byte of the next column. `count` must not be negative. The block is a presence bitmap
// if the column is nullable, then one varint for each present row.
DecodedColumn DecodeColumn(BodyReader& reader, const json::object& header, std::int32_t count) {
  DecodedColumn column;
  column.name = StringMember(header, "name");
  column.type = StringMember(header, "type");
  column.enc = StringMember(header, "enc");
  const json::value& nullable = Member(header, "nullable");
  if (!nullable.is_bool()) throw DecodeError("\"nullable\" is not a boolean");
  column.nullable = nullable.get_bool();
  if (header.contains("role")) column.role = StringMember(header, "role");
  static const std::string kTypes[] = {"u8", "u16", "u32", "u64", "i32", "i64"};
  if (std::find(std::begin(kTypes), std::end(kTypes), column.type) == std::end(kTypes)) {
    throw DecodeError("unknown column type " + column.type);
  }
  if (column.enc != "plain" && column.enc != "delta") {
    throw DecodeError("unknown column encoding " + column.enc);
  }

  const auto rows = static_cast<std::size_t>(count);
  std::vector<bool> present(0);
  std::size_t present_rows = rows;
  if (column.nullable) {
    // One bit per row, lowest bit first, rounded up to whole bytes: 10 rows take 17 / 8 = 2 bytes,
    // and row 9 is bit 1 of the second.
    const auto bitmap = reader.Take((rows + 7) / 8);
    present.resize(rows);
    present_rows = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      present[i] = ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
      present_rows += present[i] ? 1 : 0;
    }
    // With 10 rows the last byte uses bits 0 and 1, so shifting it right by 2 must leave nothing.
    // A nonzero remainder also means there is at least one row, so back() has a byte to read.
    if (rows % 8 != 0 && (bitmap.back() >> (rows % 8)) != 0) {
      throw DecodeError("unused bitmap bits are set");
    }
  }
  // Every present value takes at least one byte: refuse before allocating for them.
  if (present_rows > reader.Remaining()) throw DecodeError("more rows than bytes remain");
  // The body has already backed this many rows, with a byte left for each row or a bitmap bit for
  // each, so a large count in the header alone cannot cause a large reservation.
  column.values.reserve(rows);
  const bool is_delta = column.enc == "delta";
  const bool is_signed = column.type == "i32" || column.type == "i64";
  // Starting at zero makes the first present value its own delta. Absent rows leave it alone: the
  // varints 10 and 3 around an absent row decode to 5, nothing, 3.
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (column.nullable && !present[i]) {
      column.values.emplace_back(std::nullopt);
      continue;
    }
    const std::uint64_t u = reader.Varint();
    std::uint64_t value;
    if (is_delta) {
      // Deltas are zigzag-coded for unsigned types too, because a value can fall from row to row.
      // The sum wraps modulo 2^64, which lets a delta span the whole u64 range.
      value = previous + UnZigZag(u);
      previous = value;
    } else {
      value = is_signed ? UnZigZag(u) : u;
    }
    // A u64 value above the int64 maximum keeps its bits and shows as negative: 2^64 - 1 is held
    // as -1.
    column.values.emplace_back(static_cast<std::int64_t>(value));
  }
  return column;
}

// The output size is not known beforehand, so the stream is drained through a fixed buffer and the
// limit is applied as the body grows.
std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> compressed,
                                     std::size_t max_body_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw DecodeError("no Brotli decoder");
  std::vector<std::uint8_t> body;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - available_out;
    // Checked before the append, so `body` never exceeds the limit; a body of exactly
    // `max_body_size` bytes passes.
    if (body.size() + produced > max_body_size) throw DecodeError("body too large");
    body.insert(body.end(), chunk, chunk + produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    // All the input was handed over at the start, so a request for more means the stream was cut
    // short. The one result not named here, a full output buffer, goes round the loop again with
    // the buffer emptied.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      throw DecodeError("Brotli stream is incomplete");
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) throw DecodeError("Brotli stream is damaged");
  }
  if (available_in != 0) throw DecodeError("bytes follow the Brotli stream");
  return body;
}

}  // namespace

DecodedChunk DecodeRawChunkBody(std::span<const std::uint8_t> body) {
  DecodedChunk chunk;
  // The reader works on the chunk's own copy, so this copy must be made before the reader is built
  // and left alone while it reads.
  chunk.body.assign(body.begin(), body.end());
  BodyReader reader(chunk.body);
  const std::uint32_t raw_length = LoadU32(reader.Take(4).data());
  if (raw_length > 0x7FFFFFFFu) throw DecodeError("negative header length");
  const auto header_bytes = reader.Take(raw_length);
  chunk.header_json.assign(header_bytes.begin(), header_bytes.end());
  json::parse_options options;
  // Deeper nesting is reported through `ec` and so becomes a DecodeError like any other bad JSON.
  options.max_depth = 64;
  boost::system::error_code ec;
  chunk.header = json::parse(chunk.header_json, ec, {}, options);
  if (ec) throw DecodeError("header is not JSON: " + ec.message());
  if (!chunk.header.is_object()) throw DecodeError("header is not an object");
  const json::value& streams = Member(chunk.header.get_object(), "streams");
  if (!streams.is_array()) throw DecodeError("\"streams\" is not an array");
  for (const json::value& stream_value : streams.get_array()) {
    if (!stream_value.is_object()) throw DecodeError("a stream header is not an object");
    const json::object& stream_header = stream_value.get_object();
    DecodedStream stream;
    stream.name = StringMember(stream_header, "name");
    const json::value& count = Member(stream_header, "count");
    // The parser stores a number such as 2.0 as a double, which is refused here. The upper bound
    // makes the cast to int32 below lossless.
    if (!count.is_int64() || count.get_int64() < 0 || count.get_int64() > 0x7FFFFFFF) {
      throw DecodeError("\"count\" is not a row count");
    }
    stream.count = static_cast<std::int32_t>(count.get_int64());
    const json::value& columns = Member(stream_header, "columns");
    if (!columns.is_array()) throw DecodeError("\"columns\" is not an array");
    for (const json::value& column_value : columns.get_array()) {
      if (!column_value.is_object()) throw DecodeError("a column header is not an object");
      stream.columns.push_back(DecodeColumn(reader, column_value.get_object(), stream.count));
    }
    chunk.streams.push_back(std::move(stream));
  }
  // Catches a header that describes fewer rows or columns than the body holds.
  if (reader.Remaining() != 0) throw DecodeError("bytes follow the last column block");
  return chunk;
}

DecodedChunk DecodeRawChunk(std::span<const std::uint8_t> container, std::size_t max_body_size) {
  // The fixed offsets below rely on this check: the version is byte 4, the checksum bytes 5 to 8,
  // and the Brotli stream starts at `kPrefixSize`.
  if (container.size() < RawChunkFormat::kPrefixSize) throw DecodeError("container too short");
  if (!std::equal(RawChunkFormat::kMagic.begin(), RawChunkFormat::kMagic.end(),
                  container.begin())) {
    throw DecodeError("wrong magic");
  }
  if (container[4] != RawChunkFormat::kVersion) throw DecodeError("wrong version");
  const auto compressed = container.subspan(RawChunkFormat::kPrefixSize);
  // The checksum covers the compressed bytes and not the prefix, so damage is found before any
  // decompression.
  if (LoadU32(container.data() + 5) != Crc32c::ComputeTable(compressed)) {
    throw DecodeError("wrong CRC-32C");
  }
  const std::vector<std::uint8_t> body = Decompress(compressed, max_body_size);
  return DecodeRawChunkBody(body);
}

std::vector<DecodedStream> ExpectedDecoding(std::span<const RawStream> streams) {
  std::vector<DecodedStream> result;
  for (const RawStream& stream : streams) {
    DecodedStream& decoded = result.emplace_back();
    decoded.name = stream.name;
    decoded.count = stream.count;
    for (const RawColumn& column : stream.columns) {
      DecodedColumn& out = decoded.columns.emplace_back();
      out.name = column.name;
      out.type = std::string(ColumnTypeText(column.type));
      out.enc = std::string(ColumnEncText(column.enc));
      out.nullable = column.nullable;
      if (auto role = ColumnRoleText(column.role)) out.role = std::string(*role);
      for (std::size_t i = 0; i < column.values.size(); ++i) {
        // Without a presence mask every row is present. With one, the value stored under an absent
        // row is dropped, so test data may hold anything there.
        const bool present = !column.present || (*column.present)[i];
        out.values.push_back(present ? std::optional<std::int64_t>(column.values[i])
                                     : std::nullopt);
      }
    }
  }
  return result;
}

std::string MinimalHeaderJson(std::span<const RawStream> streams) {
  // Boost.JSON objects keep insertion order, so members are written in the order they are assigned
  // here.
  json::object header;
  header["chunk_id"] = "00000000-0000-0000-0000-000000000000";
  header["container_version"] = 1;
  header["kind"] = "udp_echo";
  json::array stream_array;
  for (const StreamHeader& stream : BuildStreamHeaders(streams)) {
    json::object s;
    s["name"] = *stream.name;
    s["count"] = stream.count;
    json::array columns;
    for (const ColumnHeader& column : *stream.columns) {
      json::object c;
      c["name"] = *column.name;
      c["type"] = *column.type;
      c["enc"] = *column.enc;
      c["nullable"] = column.nullable;
      if (column.role) c["role"] = *column.role;
      columns.push_back(std::move(c));
    }
    s["columns"] = std::move(columns);
    stream_array.push_back(std::move(s));
  }
  header["streams"] = std::move(stream_array);
  return json::serialize(header);
}

// An absent row equals only another absent row, never a zero.
bool operator==(const DecodedColumn& a, const DecodedColumn& b) {
  return a.name == b.name && a.type == b.type && a.enc == b.enc && a.nullable == b.nullable &&
         a.role == b.role && a.values == b.values;
}

bool operator==(const DecodedStream& a, const DecodedStream& b) {
  return a.name == b.name && a.count == b.count && a.columns == b.columns;
}

}  // namespace tessal::protocol::testing
