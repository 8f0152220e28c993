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
  std::optional<std::string> Type = std::string();
  std::int64_t Version = 0;
  // No value when the member is missing; a JSON null is a value of kind null.
  core::JsonElement Doc;
};

// One refused item of a state document.
struct RejectedItem {
  std::optional<std::string> Id = std::string();
  std::optional<std::string> Reason = std::string();
};

// Result of "corvan.state.sync".
struct StateSyncResult {
  std::int64_t AppliedVersion = 0;
  std::optional<std::vector<RejectedItem>> Rejected = std::vector<RejectedItem>();
};

// Params of the notification "corvan.outbox.ack": outbox frame ids as UUID texts. Duplicates are
// ids the peer had received before; they are acknowledged like the others.
struct OutboxAckParams {
  std::optional<TextList> Ids = TextList();
  std::optional<TextList> Duplicates = TextList();
};

// ---- node protocol of other node roles ----

struct ChallengeParams {
  std::optional<std::string> Nonce = std::string();
  std::int64_t ExpiresAtMs = 0;
};

struct AuthParams {
  std::optional<std::string> NodeId = std::string();
  std::optional<std::string> Signature = std::string();
};

struct AuthResult {
  std::optional<std::string> Status = std::string();
};

struct HelloParams {
  std::optional<std::string> NodeVersion = std::string();
  std::optional<TextList> Capabilities = TextList();
  std::int64_t NowUtcMs = 0;
  std::optional<boost::json::value> Meta;  // JSON null reads as absent
};

struct HelloResult {
  std::int64_t ServerTimeMs = 0;
  std::int64_t ClockOffsetMs = 0;
};

struct HeartbeatParams {
  std::optional<boost::json::value> Extra;  // JSON null reads as absent
};

struct RevokedParams {
  std::optional<std::string> Reason = std::string();
};

constexpr auto DescribeJson(core::JsonType<StateSyncParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"type", &StateSyncParams::Type},
                          JsonField{"version", &StateSyncParams::Version},
                          JsonField{"doc", &StateSyncParams::Doc});
}

constexpr auto DescribeJson(core::JsonType<RejectedItem>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"id", &RejectedItem::Id},
                          JsonField{"reason", &RejectedItem::Reason});
}

constexpr auto DescribeJson(core::JsonType<StateSyncResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit,
                          JsonField{"applied_version", &StateSyncResult::AppliedVersion},
                          JsonField{"rejected", &StateSyncResult::Rejected});
}

constexpr auto DescribeJson(core::JsonType<OutboxAckParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"ids", &OutboxAckParams::Ids},
                          JsonField{"duplicates", &OutboxAckParams::Duplicates});
}

constexpr auto DescribeJson(core::JsonType<ChallengeParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"nonce", &ChallengeParams::Nonce},
                          JsonField{"expires_at_ms", &ChallengeParams::ExpiresAtMs});
}

constexpr auto DescribeJson(core::JsonType<AuthParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"node_id", &AuthParams::NodeId},
                          JsonField{"signature", &AuthParams::Signature});
}

constexpr auto DescribeJson(core::JsonType<AuthResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"status", &AuthResult::Status});
}

constexpr auto DescribeJson(core::JsonType<HelloParams>) {
  using core::JsonField;
  return core::JsonFields(
      core::JsonNulls::Omit, JsonField{"node_version", &HelloParams::NodeVersion},
      JsonField{"capabilities", &HelloParams::Capabilities},
      JsonField{"now_utc_ms", &HelloParams::NowUtcMs}, JsonField{"meta", &HelloParams::Meta});
}

constexpr auto DescribeJson(core::JsonType<HelloResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit,
                          JsonField{"server_time_ms", &HelloResult::ServerTimeMs},
                          JsonField{"clock_offset_ms", &HelloResult::ClockOffsetMs});
}

constexpr auto DescribeJson(core::JsonType<HeartbeatParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"extra", &HeartbeatParams::Extra});
}

constexpr auto DescribeJson(core::JsonType<RevokedParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"reason", &RevokedParams::Reason});
}

}  // namespace corvan::rpc
