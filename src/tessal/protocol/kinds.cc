/*
 * Turns catalogue entries into text, looks up and filters their streams and columns, and estimates
 * the bandwidth of a kind. The text forms nest: a kind writes its scopes and blocks through their
 * own ToString, but lists its parameters and streams by name alone. Lookups scan in declaration
 * order and return pointers to the existing entries, not copies. The budget functions are called
 * through the pointer held in a KindSpec and read their inputs by parameter name, so renaming a
 * parameter in the catalogue means changing them too.
 */
#include "tessal/protocol/kinds.h"

#include <cmath>
#include <stdexcept>

namespace tessal::protocol {
namespace {

std::string_view BoolText(bool value) { return value ? "True" : "False"; }

template <class T, class Name>
void AppendList(std::string& text, std::span<T> items, Name name_of) {
  text.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(name_of(items[i]));
  }
  text.push_back(']');
}

}  // namespace

std::string ToString(Scope scope) {
  const bool line = HasScope(scope, Scope::Line);
  const bool target = HasScope(scope, Scope::Target);
  if (line && target) return "Line, Target";
  if (line) return "Line";
  if (target) return "Target";
  // Reached when neither known bit is set, so a value of 0 prints as "0" and 4 as "4". Unknown
  // bits beside a known one are not shown.
  return std::to_string(static_cast<unsigned>(scope));
}

std::string_view ToString(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::U8:
      return "U8";
    case ColumnType::U16:
      return "U16";
    case ColumnType::U32:
      return "U32";
    case ColumnType::U64:
      return "U64";
    case ColumnType::I32:
      return "I32";
    case ColumnType::I64:
      return "I64";
  }
  // Only a value cast from a number outside the enumerators gets here.
  return "?";
}

std::string_view ToString(ColumnEnc enc) noexcept {
  switch (enc) {
    case ColumnEnc::Plain:
      return "Plain";
    case ColumnEnc::Delta:
      return "Delta";
  }
  return "?";
}

std::string_view ToString(ColumnRole role) noexcept {
  switch (role) {
    case ColumnRole::None:
      return "None";
    case ColumnRole::TsProbe:
      return "TsProbe";
    case ColumnRole::TsAgent:
      return "TsAgent";
    case ColumnRole::TsLocal:
      return "TsLocal";
  }
  return "?";
}

std::string_view ToString(Side side) noexcept {
  switch (side) {
    case Side::Probe:
      return "Probe";
    case Side::Agent:
      return "Agent";
  }
  return "?";
}

std::string ColumnSpec::ToString() const {
  std::string text = "ColumnSpec { Name = ";
  text.append(name);
  // The qualified name is needed: inside a member function, plain ToString would find the member
  // and hide the free overloads.
  text.append(", Type = ").append(tessal::protocol::ToString(type));
  text.append(", Enc = ").append(tessal::protocol::ToString(enc));
  text.append(", Nullable = ").append(BoolText(nullable));
  text.append(", Role = ").append(tessal::protocol::ToString(role));
  text.append(" }");
  return text;
}

// For the "msg" stream of "udp_echo", the probe gets size, t1 and t4 and the agent t2 and t3; seq
// is the key and is skipped before the side is looked at. In a union stream the side makes no
// difference, so "tcp_info" yields all its columns for both.
std::vector<ColumnSpec> StreamSpec::ColumnsFor(Side side) const {
  std::vector<ColumnSpec> result;
  for (const ColumnSpec& column : columns) {
    if (key && column.name == *key) continue;
    if (is_union || SideOf(column) == side) result.push_back(column);
  }
  return result;
}

const ColumnSpec* StreamSpec::FindColumn(std::string_view column_name) const noexcept {
  for (const ColumnSpec& column : columns) {
    if (column.name == column_name) return &column;
  }
  return nullptr;
}

std::string StreamSpec::ToString() const {
  std::string text = "StreamSpec { Name = ";
  text.append(name).append(", Columns = ");
  AppendList(text, columns, [](const ColumnSpec& c) { return c.name; });
  text.append(", Driver = ").append(tessal::protocol::ToString(driver));
  // A stream without a key prints an empty text here.
  text.append(", Key = ").append(key.value_or(""));
  text.append(", Union = ").append(BoolText(is_union));
  text.append(" }");
  return text;
}

std::string BlockSet::ToString() const {
  std::string text = "BlockSet { Transport = ";
  text.append(transport);
  text.append(", Pacer = ").append(pacer);
  text.append(", Payload = ").append(payload);
  text.append(", Behavior = ").append(behavior);
  text.append(", Samplers = ");
  AppendList(text, samplers, [](std::string_view s) { return s; });
  text.append(" }");
  return text;
}

const StreamSpec* KindSpec::FindStream(std::string_view name) const noexcept {
  for (const StreamSpec* stream : streams) {
    if (stream->name == name) return stream;
  }
  return nullptr;
}

std::string KindSpec::ToString() const {
  std::string text = "KindSpec { Id = ";
  text.append(id);
  text.append(", Title = ").append(title);
  text.append(", Description = ").append(description);
  text.append(", Scopes = ").append(tessal::protocol::ToString(scopes));
  text.append(", Blocks = ").append(blocks.ToString());
  text.append(", Params = ");
  AppendList(text, params, [](const ParamSpec& p) { return p.name; });
  text.append(", Streams = ");
  AppendList(text, streams, [](const StreamSpec* s) { return s->name; });
  text.append(", BudgetBitsPerSecond = (function)");
  text.append(" }");
  return text;
}

namespace catalogue {

// Two packets (request and reply) per tick, each the payload plus 28 bytes of IP and UDP headers.
std::int64_t EchoBudget(const ParamValues& values) {
  // With the defaults of "udp_echo", 10 Hz and 64 bytes, this is 10 * (512 + 224) * 2 = 14720
  // bit/s.
  return values.GetInt64("rate_hz") * (8 * values.GetInt64("size") + 224) * 2;
}

std::int64_t UdpTrainBudget(const ParamValues& values) {
  // The fraction of a bit is cut off, not rounded; 10.0 Mbit/s gives 10000000.
  const double bits = std::trunc(values.GetDouble("mbps") * 1000000.0);
  // The double must lie inside the int64 range before it is converted.
  if (!(bits >= -9223372036854775808.0 && bits < 9223372036854775808.0)) {
    // The negated test above also catches NaN, and its upper bound is exclusive because 2^63
    // itself no longer fits.
    throw std::out_of_range("the train rate does not fit a 64-bit bit rate");
  }
  return static_cast<std::int64_t>(bits);
}

std::int64_t TcpEchoBudget(const ParamValues& values) {
  // Reckons with the largest message, so "min" has no influence. The defaults give 20 * (512 +
  // 416) * 2 = 37120 bit/s.
  return values.GetInt64("rate_hz") * (8 * values.GetInt64("max") + 416) * 2;
}

// Reads no parameter, so it returns 0 for every set and cannot throw.
std::int64_t TcpBulkBudget(const ParamValues&) { return 0; }

std::int64_t ConnectBudget(const ParamValues& values) {
  // Multiplying before dividing keeps the precision: 6 per minute gives 24000 / 60 = 400, where
  // dividing first would give 396.
  return values.GetInt64("per_minute") * 4000 / 60;
}

std::int64_t HoldBudget(const ParamValues& values) {
  std::int64_t heartbeat_s = values.GetInt64("heartbeat_s");
  // Keeps the division below from meeting zero or a negative interval.
  if (heartbeat_s < 1) heartbeat_s = 1;
  // The inner division drops its remainder first: 30 s gives 66 * 8 = 528, not 533.
  return (2000 / heartbeat_s) * 8;
}

}  // namespace catalogue
}  // namespace tessal::protocol
