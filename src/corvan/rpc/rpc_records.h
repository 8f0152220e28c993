// The framework's own JSON-RPC payload records. The state synchronisation request and the outbox
// acknowledgement travel on every control connection; the node-protocol records belong to other
// node roles and are declared with the same rules so that every framework payload has one form.
//
// Rules, through core::ToJson / core::FromJson: members in declaration order, a string or list
// without a value and an empty optional JSON value are left out, integers are always written. On
// input a missing member keeps its default and a JSON null leaves a string or list member without
// a value (also where the default is "" or an empty list).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/json.h"
#include "corvan/core/json_record.h"

namespace corvan::rpc {

// A list of texts in which each item may be JSON null.
using TextList = std::vector<std::optional<std::string>>;

// Params of "corvan.state.sync": a versioned state document pushed by the peer.
struct StateSyncParams {
  std::optional<std::string> type = std::string();
  std::int64_t version = 0;
  // No value when the member is missing; a JSON null is a value of kind null.
  core::JsonElement doc;
};

// One refused item of a state document.
struct RejectedItem {
  std::optional<std::string> id = std::string();
  std::optional<std::string> reason = std::string();
};

// Result of "corvan.state.sync".
struct StateSyncResult {
  std::int64_t applied_version = 0;
  std::optional<std::vector<RejectedItem>> rejected = std::vector<RejectedItem>();
};

// Params of the notification "corvan.outbox.ack": outbox frame ids as UUID texts. Duplicates are
// ids the peer had received before; they are acknowledged like the others.
struct OutboxAckParams {
  std::optional<TextList> ids = TextList();
  std::optional<TextList> duplicates = TextList();
};

// ---- node protocol of other node roles ----

struct ChallengeParams {
  std::optional<std::string> nonce = std::string();
  std::int64_t expires_at_ms = 0;
};

struct AuthParams {
  std::optional<std::string> node_id = std::string();
  std::optional<std::string> signature = std::string();
};

struct AuthResult {
  std::optional<std::string> status = std::string();
};

struct HelloParams {
  std::optional<std::string> node_version = std::string();
  std::optional<TextList> capabilities = TextList();
  std::int64_t now_utc_ms = 0;
  std::optional<boost::json::value> meta;  // JSON null reads as absent
};

struct HelloResult {
  std::int64_t server_time_ms = 0;
  std::int64_t clock_offset_ms = 0;
};

struct HeartbeatParams {
  std::optional<boost::json::value> extra;  // JSON null reads as absent
};

struct RevokedParams {
  std::optional<std::string> reason = std::string();
};

constexpr auto DescribeJson(core::JsonType<StateSyncParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"type", &StateSyncParams::type},
                          JsonField{"version", &StateSyncParams::version},
                          JsonField{"doc", &StateSyncParams::doc});
}

constexpr auto DescribeJson(core::JsonType<RejectedItem>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"id", &RejectedItem::id},
                          JsonField{"reason", &RejectedItem::reason});
}

constexpr auto DescribeJson(core::JsonType<StateSyncResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit,
                          JsonField{"applied_version", &StateSyncResult::applied_version},
                          JsonField{"rejected", &StateSyncResult::rejected});
}

constexpr auto DescribeJson(core::JsonType<OutboxAckParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"ids", &OutboxAckParams::ids},
                          JsonField{"duplicates", &OutboxAckParams::duplicates});
}

constexpr auto DescribeJson(core::JsonType<ChallengeParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"nonce", &ChallengeParams::nonce},
                          JsonField{"expires_at_ms", &ChallengeParams::expires_at_ms});
}

constexpr auto DescribeJson(core::JsonType<AuthParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"node_id", &AuthParams::node_id},
                          JsonField{"signature", &AuthParams::signature});
}

constexpr auto DescribeJson(core::JsonType<AuthResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"status", &AuthResult::status});
}

constexpr auto DescribeJson(core::JsonType<HelloParams>) {
  using core::JsonField;
  return core::JsonFields(
      core::JsonNulls::Omit, JsonField{"node_version", &HelloParams::node_version},
      JsonField{"capabilities", &HelloParams::capabilities},
      JsonField{"now_utc_ms", &HelloParams::now_utc_ms}, JsonField{"meta", &HelloParams::meta});
}

constexpr auto DescribeJson(core::JsonType<HelloResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit,
                          JsonField{"server_time_ms", &HelloResult::server_time_ms},
                          JsonField{"clock_offset_ms", &HelloResult::clock_offset_ms});
}

constexpr auto DescribeJson(core::JsonType<HeartbeatParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"extra", &HeartbeatParams::extra});
}

constexpr auto DescribeJson(core::JsonType<RevokedParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"reason", &RevokedParams::reason});
}

}  // namespace corvan::rpc
