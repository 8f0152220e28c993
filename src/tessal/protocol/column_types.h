// How a measured column is typed, encoded and timed. The row stores copy these from the kind
// catalogue's column descriptions; the raw chunk container writes and encodes by them.
#pragma once

#include <cstdint>

namespace tessal::protocol {

// Value type of a column; in memory every value is held as a signed 64-bit integer.
enum class ColumnType : std::int32_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3, I32 = 4, I64 = 5 };

// How the column's values are written into a raw chunk.
enum class ColumnEnc : std::int32_t { Plain = 0, Delta = 1 };

// For timestamp columns, whose clock took the value.
enum class ColumnRole : std::int32_t { None = 0, TsProbe = 1, TsAgent = 2, TsLocal = 3 };

}  // namespace tessal::protocol
