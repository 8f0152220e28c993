// The JSON-RPC 2.0 envelope of every Text frame, its error object, the mapping between wire error
// codes and JSON-RPC error codes, and the rule by which a received Text frame becomes a message
// or is dropped. Written with core::ToJson: members in declaration order, members without a
// value left out.
//
//   auto request = RpcMessage::Request(1, "tessal.clock", ClockParams{...});
//   std::string text = core::ToJson(request);
//   std::optional<RpcMessage> received = RpcMessage::Parse(frame.data.Span());
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvan/core/json_record.h"
#include "corvan/core/result.h"

namespace corvan::rpc {

// The framework's own detail of an error.
struct RpcErrorData {
  std::optional<std::string> code = std::string();  // the wire error code ("corvan_timeout")
  std::optional<std::string> detail;                // never set by this system
};

// The error object of a failed response.
struct RpcError {
  std::int32_t code = 0;                               // JSON-RPC error code
  std::optional<std::string> message = std::string();  // text for people
  std::optional<RpcErrorData> data;

  // Code by the table of JsonRpcCode, the error's message, and data holding its wire code.
  static RpcError FromError(const core::CorvanError& error);
  // The wire code of the data object (when there is one and its code has a value, else
  // "corvan_internal") with the message as received; the numeric code is not consulted.
  core::CorvanError ToError() const;

  // -32601 for "corvan_unsupported", -32602 for "corvan_invalid_params", -32603 for
  // "corvan_internal", -32000 for every other code.
  static std::int32_t JsonRpcCode(const core::ErrorCode& code);
};

// One JSON-RPC message: a request (method and id), a notification (method, no id) or a response
// (id, no method; result or error).
struct RpcMessage {
  std::optional<std::string> jsonrpc = std::string("2.0");  // never tested on input
  std::optional<std::int64_t> id;
  std::optional<std::string> method;
  std::optional<boost::json::value> params;  // JSON null reads as no params
  std::optional<boost::json::value> result;  // JSON null reads as no result
  std::optional<RpcError> error;

  bool IsResponse() const noexcept { return !method.has_value() && id.has_value(); }
  bool IsRequest() const noexcept { return method.has_value() && id.has_value(); }
  bool IsNotification() const noexcept { return method.has_value() && !id.has_value(); }

  // A request whose params are the JSON form of `params` (a record or any other value of the JSON
  // machinery). The params are always present, also when they are written as JSON null.
  template <class P>
  static RpcMessage Request(std::int64_t id, std::string method, const P& params) {
    RpcMessage message;
    message.id = id;
    message.method = std::move(method);
    message.params = ToJsonValue(params);
    return message;
  }

  // An error reply to the request `id` (or to none), its error made by RpcError::FromError.
  static RpcMessage ErrorResponse(std::optional<std::int64_t> id, const core::CorvanError& error);

  // Reads one received Text frame. Nothing when the payload is not strict JSON (nesting at most
  // 64 levels), is not one single object (an array or batch, a scalar, the literal null, content
  // after the object), or has a member of the wrong type (a quoted, fractional or out-of-range
  // "id", a non-string "method"). Only JSON faults are absorbed; any other failure propagates.
  static std::optional<RpcMessage> Parse(std::span<const std::uint8_t> payload);

 private:
  template <class P>
  static boost::json::value ToJsonValue(const P& params) {
    if constexpr (std::is_same_v<P, boost::json::value>) {
      return params;
    } else {
      return ReparseJson(core::ToJson(params));
    }
  }
  static boost::json::value ReparseJson(const std::string& text);
};

constexpr auto DescribeJson(core::JsonType<RpcErrorData>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"code", &RpcErrorData::code},
                          JsonField{"detail", &RpcErrorData::detail});
}

constexpr auto DescribeJson(core::JsonType<RpcError>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"code", &RpcError::code},
                          JsonField{"message", &RpcError::message},
                          JsonField{"data", &RpcError::data});
}

constexpr auto DescribeJson(core::JsonType<RpcMessage>) {
  using core::JsonField;
  return core::JsonFields(
      core::JsonNulls::Omit, JsonField{"jsonrpc", &RpcMessage::jsonrpc},
      JsonField{"id", &RpcMessage::id}, JsonField{"method", &RpcMessage::method},
      JsonField{"params", &RpcMessage::params}, JsonField{"result", &RpcMessage::result},
      JsonField{"error", &RpcMessage::error});
}

}  // namespace corvan::rpc
