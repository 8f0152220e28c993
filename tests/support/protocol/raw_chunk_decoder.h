// Reads a raw chunk container back: prefix, CRC-32C, Brotli stream, header JSON and every column
// block, refusing anything malformed with DecodeError. Written independently of the encoder (it
// follows only the container layout), so a round trip through both checks the encoder.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessal/protocol/raw_chunk.h"

namespace tessal::protocol::testing {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedColumn {
  std::string name;
  std::string type;
  std::string enc;
  bool nullable = false;
  std::optional<std::string> role;
  // One entry per row; no value for an absent row.
  std::vector<std::optional<std::int64_t>> values;
};

struct DecodedStream {
  std::string name;
  std::int32_t count = 0;
  std::vector<DecodedColumn> columns;
};

struct DecodedChunk {
  std::vector<std::uint8_t> body;
  std::string header_json;
  boost::json::value header;
  std::vector<DecodedStream> streams;
};

// Decodes a whole container. The decompressed body may not exceed `max_body_size` bytes.
DecodedChunk DecodeRawChunk(std::span<const std::uint8_t> container,
                            std::size_t max_body_size = 64u << 20);

// Decodes an uncompressed body (length, header JSON, column blocks), which must be consumed
// exactly.
DecodedChunk DecodeRawChunkBody(std::span<const std::uint8_t> body);

// What the decoder must give back for `streams`: each column's values, with absent rows as no
// value.
std::vector<DecodedStream> ExpectedDecoding(std::span<const RawStream> streams);

// A compact header JSON describing `streams` (the "streams" member of a header, with a few
// fixed members before it), for tests that need header bytes without the record writer.
std::string MinimalHeaderJson(std::span<const RawStream> streams);

bool operator==(const DecodedColumn& a, const DecodedColumn& b);
bool operator==(const DecodedStream& a, const DecodedStream& b);

}  // namespace tessal::protocol::testing
