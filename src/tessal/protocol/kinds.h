// The fixed catalogue of the seven measurement kinds that probes and agents share: per kind its
// id, texts, where it may be scheduled, its building blocks, its parameters, the streams of rows
// it records with their columns, and an estimate of the bandwidth it uses. All of it is constant
// data, so it exists before any code runs and is read without locks. Every id, name and text here
// is wire vocabulary shared with the agents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessal/protocol/column_types.h"
#include "tessal/protocol/params.h"

namespace tessal::protocol {

// Where a kind may be scheduled; a flag set.
enum class Scope : std::uint8_t { Line = 1, Target = 2 };

constexpr Scope operator|(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool HasScope(Scope set, Scope flag) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(flag)) != 0;
}

// The two ends of a measurement.
enum class Side : std::uint8_t { Probe = 0, Agent = 1 };

// Member names, as the text forms write them ("Line, Target" for both scopes).
std::string ToString(Scope scope);
std::string_view ToString(ColumnType type) noexcept;
std::string_view ToString(ColumnEnc enc) noexcept;
std::string_view ToString(ColumnRole role) noexcept;
std::string_view ToString(Side side) noexcept;

struct ColumnSpec {
  std::string_view name;
  ColumnType type = ColumnType::U8;
  ColumnEnc enc = ColumnEnc::Plain;
  bool nullable = false;  // a row may lack this value
  ColumnRole role = ColumnRole::None;

  // "ColumnSpec { Name = seq, Type = U32, Enc = Delta, Nullable = False, Role = None }"
  std::string ToString() const;
  friend constexpr bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

struct StreamSpec {
  std::string_view name;
  std::span<const ColumnSpec> columns;
  // The side that drives the stream: it records the columns whose role is None or TsLocal.
  Side driver = Side::Probe;
  // The column that identifies a row; each side records it as the identity of its rows.
  std::optional<std::string_view> key;
  // Both sides record every column.
  bool is_union = false;

  // Probe for a TsProbe column, Agent for a TsAgent column, otherwise the driver.
  constexpr Side SideOf(const ColumnSpec& column) const noexcept {
    if (column.role == ColumnRole::TsProbe) return Side::Probe;
    if (column.role == ColumnRole::TsAgent) return Side::Agent;
    return driver;
  }
  // The columns that `side` records, in stream order; the key column is never among them.
  std::vector<ColumnSpec> ColumnsFor(Side side) const;
  // The column of this name, or nullptr.
  const ColumnSpec* FindColumn(std::string_view column_name) const noexcept;

  std::string ToString() const;
  // The column list compares by identity.
  friend constexpr bool operator==(const StreamSpec& a, const StreamSpec& b) noexcept {
    return a.name == b.name && a.columns.data() == b.columns.data() &&
           a.columns.size() == b.columns.size() && a.driver == b.driver && a.key == b.key &&
           a.is_union == b.is_union;
  }
};

// The building blocks a kind is made of, named by words.
struct BlockSet {
  std::string_view transport;                  // "udp", "tcp", "tls", "icmp"
  std::string_view pacer;                      // "fixed", "ladder"
  std::string_view payload;                    // "fixed", "uniform"
  std::string_view behavior;                   // "echo", "sink", "source", "connect", "hold"
  std::span<const std::string_view> samplers;  // "tcp_info"

  std::string ToString() const;
  friend constexpr bool operator==(const BlockSet& a, const BlockSet& b) noexcept {
    return a.transport == b.transport && a.pacer == b.pacer && a.payload == b.payload &&
           a.behavior == b.behavior && a.samplers.data() == b.samplers.data() &&
           a.samplers.size() == b.samplers.size();
  }
};

// Estimate in bit/s from a parameter set resolved against the kind's own parameters. Throws
// std::out_of_range when a parameter it reads is missing, corvan::core::InvalidData when one is
// of another JSON kind.
using BudgetFunction = std::int64_t (*)(const ParamValues&);

struct KindSpec {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  Scope scopes = Scope::Line;
  BlockSet blocks;
  std::span<const ParamSpec> params;
  std::span<const StreamSpec* const> streams;
  BudgetFunction budget_bits_per_second = nullptr;

  std::int64_t BudgetBitsPerSecond(const ParamValues& values) const {
    return budget_bits_per_second(values);
  }
  // The first stream of this name (exact match), or nullptr.
  const StreamSpec* FindStream(std::string_view name) const noexcept;

  std::string ToString() const;
  friend constexpr bool operator==(const KindSpec& a, const KindSpec& b) noexcept {
    return a.id == b.id && a.title == b.title && a.description == b.description &&
           a.scopes == b.scopes && a.blocks == b.blocks && a.params.data() == b.params.data() &&
           a.params.size() == b.params.size() && a.streams.data() == b.streams.data() &&
           a.streams.size() == b.streams.size() &&
           a.budget_bits_per_second == b.budget_bits_per_second;
  }
};

namespace catalogue {

std::int64_t EchoBudget(const ParamValues& values);
std::int64_t UdpTrainBudget(const ParamValues& values);
std::int64_t TcpEchoBudget(const ParamValues& values);
std::int64_t TcpBulkBudget(const ParamValues& values);
std::int64_t ConnectBudget(const ParamValues& values);
std::int64_t HoldBudget(const ParamValues& values);

inline constexpr std::string_view kDirections[] = {"fwd", "rev", "bidir"};
inline constexpr std::string_view kTcpInfoSampler[] = {"tcp_info"};

using enum ColumnType;
using enum ColumnEnc;

inline constexpr ColumnSpec kEchoMsgColumns[] = {
    {"seq", U32, Delta, false, ColumnRole::None},   {"size", U16, Plain, false, ColumnRole::None},
    {"t1", I64, Delta, false, ColumnRole::TsProbe}, {"t2", I64, Delta, true, ColumnRole::TsAgent},
    {"t3", I64, Delta, true, ColumnRole::TsAgent},  {"t4", I64, Delta, true, ColumnRole::TsProbe},
};
inline constexpr ColumnSpec kTcpInfoColumns[] = {
    {"ts", I64, Delta, false, ColumnRole::TsLocal},
    {"side", U8, Plain, false, ColumnRole::None},
    {"srtt_us", U32, Plain, false, ColumnRole::None},
    {"rttvar_us", U32, Plain, false, ColumnRole::None},
    {"cwnd", U32, Plain, false, ColumnRole::None},
    {"retrans_total", U32, Plain, false, ColumnRole::None},
    {"segs_out", U32, Plain, false, ColumnRole::None},
    {"bytes_acked", U64, Plain, false, ColumnRole::None},
};
inline constexpr ColumnSpec kPktColumns[] = {
    {"seq", U32, Delta, false, ColumnRole::None},
    {"size", U16, Plain, false, ColumnRole::None},
    {"t_send", I64, Delta, false, ColumnRole::TsAgent},
    {"t_recv", I64, Delta, true, ColumnRole::TsProbe},
};
inline constexpr ColumnSpec kStepColumns[] = {
    {"index", U16, Plain, false, ColumnRole::None},
    {"mbps", U32, Plain, false, ColumnRole::None},
    {"start_ts", I64, Delta, false, ColumnRole::TsProbe},
    {"end_ts", I64, Delta, false, ColumnRole::TsProbe},
};
inline constexpr ColumnSpec kBytesColumns[] = {
    {"ts", I64, Delta, false, ColumnRole::TsProbe},
    {"conn", U8, Plain, false, ColumnRole::None},
    {"bytes", U64, Plain, false, ColumnRole::None},
};
inline constexpr ColumnSpec kConnColumns[] = {
    {"attempt", U32, Delta, false, ColumnRole::None},
    {"ts", I64, Delta, false, ColumnRole::TsProbe},
    {"tcp_us", U32, Plain, true, ColumnRole::None},
    {"tls_us", U32, Plain, true, ColumnRole::None},
    {"outcome", U8, Plain, false, ColumnRole::None},
};
inline constexpr ColumnSpec kHoldColumns[] = {
    {"ts", I64, Delta, false, ColumnRole::TsProbe},
    {"event", U8, Plain, false, ColumnRole::None},
    {"lifetime_ms", U32, Plain, false, ColumnRole::None},
};
inline constexpr ColumnSpec kIcmpMsgColumns[] = {
    {"seq", U32, Delta, false, ColumnRole::None},
    {"size", U16, Plain, false, ColumnRole::None},
    {"t1", I64, Delta, false, ColumnRole::TsLocal},
    {"t4", I64, Delta, true, ColumnRole::TsLocal},
};

inline constexpr StreamSpec kEchoMsg{"msg", kEchoMsgColumns, Side::Probe, "seq", false};
inline constexpr StreamSpec kTcpInfo{"tcp_info", kTcpInfoColumns, Side::Probe, std::nullopt, true};
inline constexpr StreamSpec kPktStream{"pkt", kPktColumns, Side::Agent, "seq", false};
inline constexpr StreamSpec kStepStream{"step", kStepColumns, Side::Probe, std::nullopt, false};
inline constexpr StreamSpec kBytesStream{"bytes", kBytesColumns, Side::Probe, std::nullopt, false};
inline constexpr StreamSpec kConnStream{"conn", kConnColumns, Side::Probe, std::nullopt, false};
inline constexpr StreamSpec kHoldStream{"hold", kHoldColumns, Side::Probe, std::nullopt, false};
inline constexpr StreamSpec kIcmpMsg{"msg", kIcmpMsgColumns, Side::Probe, std::nullopt, false};

inline constexpr std::optional<std::string_view> kNoUnit = std::nullopt;

inline constexpr ParamSpec kUdpEchoParams[] = {
    {"rate_hz", "", "Hz", IntParam{10, 1, 200}},
    {"size", "", "B", IntParam{64, 44, 1400}},
    {"port", "", kNoUnit, IntParam{7443, 1, 65535}},
};
inline constexpr ParamSpec kUdpTrainParams[] = {
    {"mbps", "", "Mbit/s", NumberParam{10.0, 0.1, 1000.0}},
    {"size", "", "B", IntParam{1250, 200, 1400}},
    {"duration_s", "", "s", IntParam{10, 1, 120}},
    {"direction", "", kNoUnit, EnumParam{"rev", kDirections}},
    {"port", "", kNoUnit, IntParam{7443, 1, 65535}},
};
inline constexpr ParamSpec kTcpEchoParams[] = {
    {"rate_hz", "", "Hz", IntParam{20, 1, 200}},
    {"min", "", "B", IntParam{32, 16, 1400}},
    {"max", "", "B", IntParam{64, 16, 1400}},
    {"tcp_info_ms", "", "ms", IntParam{100, 10, 1000}},
    {"port", "", kNoUnit, IntParam{7444, 1, 65535}},
    {"tls", "", kNoUnit, BoolParam{false}},
};
inline constexpr ParamSpec kTcpBulkParams[] = {
    {"streams", "", kNoUnit, IntParam{4, 1, 16}},
    {"duration_s", "", "s", IntParam{4, 1, 120}},
    {"direction", "", kNoUnit, EnumParam{"rev", kDirections}},
    {"sample_ms", "", "ms", IntParam{100, 20, 1000}},
    {"port", "", kNoUnit, IntParam{7444, 1, 65535}},
    {"tls", "", kNoUnit, BoolParam{true}},
};
inline constexpr ParamSpec kConnectParams[] = {
    {"per_minute", "", kNoUnit, IntParam{6, 1, 60}},
    {"tls", "", kNoUnit, BoolParam{true}},
    {"timeout_ms", "", "ms", IntParam{5000, 500, 30000}},
    {"port", "", kNoUnit, IntParam{7444, 1, 65535}},
};
inline constexpr ParamSpec kHoldParams[] = {
    {"heartbeat_s", "", "s", IntParam{30, 5, 300}},
    {"port", "", kNoUnit, IntParam{7444, 1, 65535}},
};
inline constexpr ParamSpec kIcmpEchoParams[] = {
    {"rate_hz", "", "Hz", IntParam{1, 1, 20}},
    {"size", "", "B", IntParam{64, 44, 1400}},
};

inline constexpr const StreamSpec* kUdpEchoStreams[] = {&kEchoMsg};
inline constexpr const StreamSpec* kUdpTrainStreams[] = {&kPktStream, &kStepStream};
inline constexpr const StreamSpec* kTcpEchoStreams[] = {&kEchoMsg, &kTcpInfo};
inline constexpr const StreamSpec* kTcpBulkStreams[] = {&kBytesStream, &kTcpInfo};
inline constexpr const StreamSpec* kConnectStreams[] = {&kConnStream};
inline constexpr const StreamSpec* kHoldStreams[] = {&kHoldStream};
inline constexpr const StreamSpec* kIcmpEchoStreams[] = {&kIcmpMsg};

inline constexpr KindSpec kUdpEcho{"udp_echo",
                                   "UDP echo",
                                   "Fixed-rate UDP echo with four timestamps per packet.",
                                   Scope::Line,
                                   {"udp", "fixed", "fixed", "echo", {}},
                                   kUdpEchoParams,
                                   kUdpEchoStreams,
                                   &EchoBudget};
inline constexpr KindSpec kUdpTrain{
    "udp_train",
    "UDP train",
    "Fixed-rate or laddered one-way UDP stream (Agent to Probe) for loss and jitter under load.",
    Scope::Line,
    {"udp", "ladder", "fixed", "sink", {}},
    kUdpTrainParams,
    kUdpTrainStreams,
    &UdpTrainBudget};
inline constexpr KindSpec kTcpEcho{
    "tcp_echo",
    "TCP echo",
    "Small TCP messages echoed with four timestamps, plus periodic kernel tcp_info samples.",
    Scope::Line,
    {"tcp", "fixed", "uniform", "echo", kTcpInfoSampler},
    kTcpEchoParams,
    kTcpEchoStreams,
    &TcpEchoBudget};
inline constexpr KindSpec kTcpBulk{
    "tcp_bulk",
    "TCP bulk",
    "Bulk TCP transfer on several streams with periodic byte counters and tcp_info.",
    Scope::Line,
    {"tcp", "fixed", "fixed", "source", kTcpInfoSampler},
    kTcpBulkParams,
    kTcpBulkStreams,
    &TcpBulkBudget};
inline constexpr KindSpec kConnect{
    "connect",
    "Connect",
    "Repeated TCP and TLS connection establishment with per-phase timings and outcome.",
    Scope::Line | Scope::Target,
    {"tcp", "fixed", "fixed", "connect", {}},
    kConnectParams,
    kConnectStreams,
    &ConnectBudget};
inline constexpr KindSpec kHold{
    "hold",
    "Hold",
    "A long-lived TLS connection with periodic heartbeats; records resets and lifetime.",
    Scope::Line,
    {"tls", "fixed", "fixed", "hold", {}},
    kHoldParams,
    kHoldStreams,
    &HoldBudget};
inline constexpr KindSpec kIcmpEcho{"icmp_echo",
                                    "ICMP echo",
                                    "Probe or Agent side ICMP echo to a target address.",
                                    Scope::Target,
                                    {"icmp", "fixed", "fixed", "echo", {}},
                                    kIcmpEchoParams,
                                    kIcmpEchoStreams,
                                    &EchoBudget};

inline constexpr const KindSpec* kAll[] = {&kUdpEcho, &kUdpTrain, &kTcpEcho, &kTcpBulk,
                                           &kConnect, &kHold,     &kIcmpEcho};

}  // namespace catalogue

// The catalogue. Shared instances are one object: EchoMsg is the "msg" stream of both "udp_echo"
// and "tcp_echo", TcpInfo the "tcp_info" stream of "tcp_echo" and "tcp_bulk", and Directions the
// allowed list of both "direction" parameters.
struct Kinds {
  static constexpr std::span<const std::string_view> Directions = catalogue::kDirections;
  static constexpr const StreamSpec& EchoMsg = catalogue::kEchoMsg;
  static constexpr const StreamSpec& TcpInfo = catalogue::kTcpInfo;

  static constexpr const KindSpec& UdpEcho = catalogue::kUdpEcho;
  static constexpr const KindSpec& UdpTrain = catalogue::kUdpTrain;
  static constexpr const KindSpec& TcpEcho = catalogue::kTcpEcho;
  static constexpr const KindSpec& TcpBulk = catalogue::kTcpBulk;
  static constexpr const KindSpec& Connect = catalogue::kConnect;
  static constexpr const KindSpec& Hold = catalogue::kHold;
  static constexpr const KindSpec& IcmpEcho = catalogue::kIcmpEcho;

  // The seven kinds in catalogue order.
  static constexpr std::span<const KindSpec* const> All = catalogue::kAll;

  // The first kind whose id equals `id` exactly (case-sensitive), or nullptr.
  static constexpr const KindSpec* Find(std::string_view id) noexcept {
    for (const KindSpec* kind : All) {
      if (kind->id == id) return kind;
    }
    return nullptr;
  }
};

}  // namespace tessal::protocol
