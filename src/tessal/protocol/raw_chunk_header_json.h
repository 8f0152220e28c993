// The JSON field lists of the raw chunk header and its member records (RawChunkHeader, ChunkClock,
// StreamHeader, ColumnHeader), in the order the header is written. The records themselves live
// with the container codec (raw_chunk_header.h); the lists here name their members and take each
// member's C++ type from the record, so any member kind of json_record.h serves. The computed
// series name is no member of the JSON form.
//
// The lists are templates over the record type so that they can be declared before the records
// are complete; each DescribeJson below accepts exactly its one record.
#pragma once

#include <concepts>

#include "corvan/core/json_record.h"

namespace tessal::protocol {

struct RawChunkHeader;
struct ChunkClock;
struct StreamHeader;
struct ColumnHeader;

namespace raw_chunk_json {

using corvan::core::JsonField;
using corvan::core::JsonFields;
using corvan::core::JsonNulls;

template <class Header>
constexpr auto HeaderFields() {
  return JsonFields(
      JsonNulls::Omit, JsonField{"chunk_id", &Header::chunk_id},
      JsonField{"container_version", &Header::container_version}, JsonField{"kind", &Header::kind},
      JsonField{"task_id", &Header::task_id}, JsonField{"test_id", &Header::test_id},
      JsonField{"phase", &Header::phase}, JsonField{"agent_id", &Header::agent_id},
      JsonField{"probe_id", &Header::probe_id}, JsonField{"target", &Header::target},
      JsonField{"params", &Header::params}, JsonField{"port", &Header::port},
      JsonField{"direction", &Header::direction}, JsonField{"start_utc_ms", &Header::start_utc_ms},
      JsonField{"duration_ms", &Header::duration_ms}, JsonField{"partial", &Header::partial},
      JsonField{"clock", &Header::clock}, JsonField{"streams", &Header::streams});
}

template <class Clock>
constexpr auto ClockFields() {
  return JsonFields(JsonNulls::Omit, JsonField{"agent_mono_us", &Clock::agent_mono_us},
                    JsonField{"utc_ms", &Clock::utc_ms},
                    JsonField{"probe_offset_us", &Clock::probe_offset_us},
                    JsonField{"probe_drift_ppb", &Clock::probe_drift_ppb});
}

template <class Stream>
constexpr auto StreamFields() {
  return JsonFields(JsonNulls::Omit, JsonField{"name", &Stream::name},
                    JsonField{"count", &Stream::count}, JsonField{"columns", &Stream::columns});
}

template <class Column>
constexpr auto ColumnFields() {
  return JsonFields(JsonNulls::Omit, JsonField{"name", &Column::name},
                    JsonField{"type", &Column::type}, JsonField{"enc", &Column::enc},
                    JsonField{"nullable", &Column::nullable}, JsonField{"role", &Column::role});
}

}  // namespace raw_chunk_json

template <std::same_as<RawChunkHeader> Header>
constexpr auto DescribeJson(corvan::core::JsonType<Header>) {
  return raw_chunk_json::HeaderFields<Header>();
}

template <std::same_as<ChunkClock> Clock>
constexpr auto DescribeJson(corvan::core::JsonType<Clock>) {
  return raw_chunk_json::ClockFields<Clock>();
}

template <std::same_as<StreamHeader> Stream>
constexpr auto DescribeJson(corvan::core::JsonType<Stream>) {
  return raw_chunk_json::StreamFields<Stream>();
}

template <std::same_as<ColumnHeader> Column>
constexpr auto DescribeJson(corvan::core::JsonType<Column>) {
  return raw_chunk_json::ColumnFields<Column>();
}

}  // namespace tessal::protocol
