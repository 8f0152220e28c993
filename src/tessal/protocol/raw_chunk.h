// Measured rows as they leave the probe: streams of columns, and the raw chunk container that
// carries one fragment of them (magic "TSRC", version, CRC-32C, then a Brotli stream holding the
// JSON header and the column blocks). The row stores build the streams; the fragment shipper
// fills the header and encodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessal/protocol/column_types.h"
#include "tessal/protocol/raw_chunk_header.h"

namespace tessal::protocol {

// One column of measured values.
struct RawColumn {
  std::string name;
  // One value per row. An absent row's slot holds a number that is never written.
  std::vector<std::int64_t> values;
  // One flag per row, true when the row's value is present; no value: every row is present.
  // Given only for a nullable column.
  std::optional<std::vector<bool>> present;
  ColumnType type = ColumnType::I64;
  ColumnEnc enc = ColumnEnc::Plain;
  ColumnRole role = ColumnRole::None;
  bool nullable = false;
};

// One named stream of rows; every column holds `count` values.
struct RawStream {
  std::string name;
  std::vector<RawColumn> columns;
  std::int32_t count = 0;

  // The first column of this name (exact comparison), or nullptr.
  const RawColumn* FindColumn(std::string_view column_name) const noexcept;
  RawColumn* FindColumn(std::string_view column_name) noexcept;
};

struct RawChunk {
  RawChunkHeader header;
  std::vector<RawStream> streams;

  // Brings the header in line with the streams before it is written: container version 1 and
  // "streams" rebuilt from `streams`, whatever either held before.
  void PrepareHeader();

  // The complete container: the header brought in line with the streams (see PrepareHeader),
  // written as JSON, then the column blocks, compressed behind the magic, version and CRC-32C.
  // Throws std::invalid_argument for rows that break the invariants (nothing is changed then),
  // corvan::core::JsonError when the header holds a number that is not finite (parameters come
  // here resolved, and resolution refuses such numbers, so only a caller's fault leads there) and
  // corvan::core::Exception when the compressor fails.
  std::vector<std::uint8_t> Encode();
};

// RawChunk::Encode over a header and streams held apart, so the rows need not be copied into a
// chunk: the same checks, the same preparation of `header`, the same container.
std::vector<std::uint8_t> EncodeRawChunk(RawChunkHeader& header,
                                         std::span<const RawStream> streams);

// The stream descriptions of the header, derived from the streams in order.
std::vector<StreamHeader> BuildStreamHeaders(std::span<const RawStream> streams);

// Refuses streams that would make a damaged container: a negative row count, a column whose
// value count differs from its stream's, presence flags on a column that is not nullable or of
// another length, or a type, encoding or role outside its enumeration. Throws
// std::invalid_argument naming the stream and column.
void CheckRawStreams(std::span<const RawStream> streams);

// The uncompressed body: the header JSON's length (signed 32-bit little-endian), the header JSON,
// then the column block of every column of every stream in order. Checks the streams first.
std::vector<std::uint8_t> EncodeContainerBody(std::span<const std::uint8_t> header_json,
                                              std::span<const RawStream> streams);

// The complete container around the body above. `header_json` must describe `streams` (as
// written from a header that RawChunk::PrepareHeader brought in line). Throws
// std::invalid_argument for streams CheckRawStreams refuses and corvan::core::Exception when
// compression fails; never returns a damaged container.
std::vector<std::uint8_t> EncodeContainer(std::span<const std::uint8_t> header_json,
                                          std::span<const RawStream> streams);

struct RawChunkFormat {
  static constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'S', 'R', 'C'};
  static constexpr std::uint8_t kVersion = 1;
  // Magic, version byte and CRC-32C of the compressed bytes.
  static constexpr std::size_t kPrefixSize = 9;
  static constexpr int kBrotliQuality = 4;
  static constexpr int kBrotliWindow = 22;
};

// zigzag(d): 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4. Unsigned arithmetic throughout, so every
// 64-bit pattern has its defined image.
constexpr std::uint64_t ZigZag(std::uint64_t d) noexcept { return (d << 1) ^ (0 - (d >> 63)); }

}  // namespace tessal::protocol
