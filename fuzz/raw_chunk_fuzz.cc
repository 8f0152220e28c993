// Streams built from the input are encoded into a container and read back by the independent
// reader, which must give back every present value. The input is also handed to the reader as a
// container, which must refuse or read it but never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/protocol/raw_chunk_decoder.h"
#include "tessal/protocol/raw_chunk.h"

using namespace tessal::protocol;

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t Word(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{Byte()} << (8 * i);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// "s" + std::to_string(n) trips a false -Wrestrict of g++ 12 at -O3; appending does not.
std::string Numbered(std::string_view prefix, std::uint64_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

std::vector<RawStream> BuildStreams(Input& input) {
  std::vector<RawStream> streams(input.Byte() % 4);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    RawStream& stream = streams[s];
    stream.name = Numbered("s", s);
    stream.count = static_cast<std::int32_t>(input.Word(2) % 600);
    stream.columns.resize(input.Byte() % 5);
    for (RawColumn& column : stream.columns) {
      const std::uint8_t shape = input.Byte();
      column.name = Numbered("c", shape);
      column.type = static_cast<ColumnType>(shape % 6);
      column.enc = static_cast<ColumnEnc>((shape >> 3) & 1);
      column.role = static_cast<ColumnRole>((shape >> 4) & 3);
      column.nullable = (shape & 0x40) != 0;
      const bool flags = (shape & 0x80) != 0 && column.nullable;
      // Value widths from 0 to 8 bytes, so small deltas and full 64-bit patterns both occur.
      const int width = input.Byte() % 9;
      std::uint64_t previous = input.Word(8);
      for (std::int32_t r = 0; r < stream.count; ++r) {
        const std::uint64_t step = input.Word(width);
        previous = (width == 8) ? step : previous + step - (std::uint64_t{1} << (width * 4));
        column.values.push_back(static_cast<std::int64_t>(previous));
      }
      if (flags) {
        column.present.emplace();
        for (std::int32_t r = 0; r < stream.count; ++r) column.present->push_back(input.Byte() & 1);
      }
    }
  }
  return streams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    testing::DecodeRawChunk(std::span<const std::uint8_t>(data, size), 1u << 22);
  } catch (const testing::DecodeError&) {
  }

  Input input(data, size);
  const std::vector<RawStream> streams = BuildStreams(input);
  const std::string header = testing::MinimalHeaderJson(streams);
  const std::span<const std::uint8_t> header_bytes(
      reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
  const std::vector<std::uint8_t> container = EncodeContainer(header_bytes, streams);
  const testing::DecodedChunk decoded = testing::DecodeRawChunk(container);
  FUZZ_CHECK(decoded.header_json == header);
  FUZZ_CHECK(decoded.streams == testing::ExpectedDecoding(streams));
  return 0;
}
