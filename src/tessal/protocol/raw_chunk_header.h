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

#include "tessal/protocol/column_types.h"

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
  std::optional<std::string> role;
};

// One stream of rows, as the header describes it.
struct StreamHeader {
  std::optional<std::string> name = std::string();
  std::int32_t count = 0;
  std::optional<std::vector<ColumnHeader>> columns = std::vector<ColumnHeader>();
};

struct RawChunkHeader {
  // The chunk id's 16 bytes in RFC 4122 order.
  std::array<std::uint8_t, 16> chunk_id{};
  std::int32_t container_version = 1;
  std::optional<std::string> kind = std::string();
  std::optional<std::string> task_id;
  std::optional<std::string> test_id;
  std::optional<std::int32_t> phase;
  // No value: the agent id holds no string (written as JSON null).
  std::optional<std::string> agent_id;
  std::optional<std::string> probe_id;
  std::optional<std::string> target;
  // Parameter values, written verbatim in insertion order.
  std::optional<boost::json::object> params = boost::json::object();
  std::int32_t port = 0;
  std::optional<std::string> direction;
  std::int64_t start_utc_ms = 0;
  std::int32_t duration_ms = 0;
  bool partial = false;
  std::optional<ChunkClock> clock = ChunkClock();
  std::optional<std::vector<StreamHeader>> streams = std::vector<StreamHeader>();

  // The series the rows belong to, as the agents file them: "target:" and the task id for a
  // task towards a target, otherwise "line:" and the probe id. Never written.
  std::string Series() const;
};

// The header texts of the column enumerations. Values outside an enumeration are refused by the
// container encoder before any of these is asked for.
std::string_view ColumnTypeText(ColumnType type) noexcept;                 // "u8" ... "i64"
std::string_view ColumnEncText(ColumnEnc enc) noexcept;                    // "delta" or "plain"
std::optional<std::string_view> ColumnRoleText(ColumnRole role) noexcept;  // none for None

}  // namespace tessal::protocol
