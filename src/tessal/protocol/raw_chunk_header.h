// The JSON header of a raw chunk: which kind, task or test, agent and probe its rows belong to,
// when they were taken, with which parameters and clock offset, and how the rows that follow the
// header are laid out. Plain mutable records with the defaults the agents expect; the protocol's
// JSON context writes them (members in declaration order, absent members left out).
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/json_record.h"
#include "corvan/core/string_id.h"
#include "tessal/protocol/column_types.h"
#include "tessal/protocol/ids.h"

namespace tessal::protocol {

// "clock": the probe fills only probe_offset_us, its current offset to the agent's clock.
struct ChunkClock {
  std::int64_t agent_mono_us = 0;
  std::int64_t utc_ms = 0;
  std::int64_t probe_offset_us = 0;
  std::int64_t probe_drift_ppb = 0;
};

// One column of a stream, as the header describes it.
struct ColumnHeader {
  std::optional<std::string> name = std::string();
  std::optional<std::string> type = std::string();
  std::optional<std::string> enc = std::string("plain");
  bool nullable = false;
  std::optional<std::string> role{};
};

// One stream of rows, as the header describes it.
struct StreamHeader {
  std::optional<std::string> name = std::string();
  std::int32_t count = 0;
  std::optional<std::vector<ColumnHeader>> columns = std::vector<ColumnHeader>();
};

struct RawChunkHeader {
  ChunkId chunk_id;
  std::int32_t container_version = 1;
  std::optional<std::string> kind = std::string();
  std::optional<TaskId> task_id{};
  std::optional<TestId> test_id{};
  std::optional<std::int32_t> phase{};
  // Written as JSON null while the id holds no string.
  corvan::core::NodeId agent_id;
  std::optional<ProbeId> probe_id{};
  std::optional<std::string> target{};
  // Parameter values, written verbatim in insertion order.
  std::optional<boost::json::object> params = boost::json::object();
  std::int32_t port = 0;
  std::optional<std::string> direction{};
  std::int64_t start_utc_ms = 0;
  std::int32_t duration_ms = 0;
  bool partial = false;
  std::optional<ChunkClock> clock = ChunkClock();
  std::optional<std::vector<StreamHeader>> streams = std::vector<StreamHeader>();

  // The series the rows belong to, as the agents file them: "target:" and the task id for a
  // task towards a target, otherwise "line:" and the probe id. Never written.
  std::string Series() const;
};

// JSON field lists, in the order the header is written; the series is no member of the JSON form.
constexpr auto DescribeJson(corvan::core::JsonType<ColumnHeader>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"name", &ColumnHeader::name},
      JsonField{"type", &ColumnHeader::type}, JsonField{"enc", &ColumnHeader::enc},
      JsonField{"nullable", &ColumnHeader::nullable}, JsonField{"role", &ColumnHeader::role});
}

constexpr auto DescribeJson(corvan::core::JsonType<StreamHeader>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"name", &StreamHeader::name},
      JsonField{"count", &StreamHeader::count}, JsonField{"columns", &StreamHeader::columns});
}

constexpr auto DescribeJson(corvan::core::JsonType<ChunkClock>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"agent_mono_us", &ChunkClock::agent_mono_us},
                                  JsonField{"utc_ms", &ChunkClock::utc_ms},
                                  JsonField{"probe_offset_us", &ChunkClock::probe_offset_us},
                                  JsonField{"probe_drift_ppb", &ChunkClock::probe_drift_ppb});
}

constexpr auto DescribeJson(corvan::core::JsonType<RawChunkHeader>) {
  using corvan::core::JsonField;
  using H = RawChunkHeader;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"chunk_id", &H::chunk_id},
      JsonField{"container_version", &H::container_version}, JsonField{"kind", &H::kind},
      JsonField{"task_id", &H::task_id}, JsonField{"test_id", &H::test_id},
      JsonField{"phase", &H::phase}, JsonField{"agent_id", &H::agent_id},
      JsonField{"probe_id", &H::probe_id}, JsonField{"target", &H::target},
      JsonField{"params", &H::params}, JsonField{"port", &H::port},
      JsonField{"direction", &H::direction}, JsonField{"start_utc_ms", &H::start_utc_ms},
      JsonField{"duration_ms", &H::duration_ms}, JsonField{"partial", &H::partial},
      JsonField{"clock", &H::clock}, JsonField{"streams", &H::streams});
}

// The header texts of the column enumerations. Values outside an enumeration are refused by the
// container encoder before any of these is asked for.
std::string_view ColumnTypeText(ColumnType type) noexcept;                 // "u8" ... "i64"
std::string_view ColumnEncText(ColumnEnc enc) noexcept;                    // "delta" or "plain"
std::optional<std::string_view> ColumnRoleText(ColumnRole role) noexcept;  // none for None

}  // namespace tessal::protocol
