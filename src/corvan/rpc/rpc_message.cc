/*
 * Converts failures to and from the JSON-RPC error object and turns frame bytes into messages. On
 * the way out ErrorResponse relies on FromError, which picks the number through JsonRpcCode; on
 * the way in Parse yields a message whose error ToError can turn back. No state is kept between
 * calls.
 */
#include "corvan/rpc/rpc_message.h"

#include <string_view>

#include "corvan/core/errors.h"
#include "corvan/core/json.h"

namespace corvan::rpc {

std::int32_t RpcError::JsonRpcCode(const core::ErrorCode& code) {
  if (code == core::ErrorCode::Unsupported) return -32601;
  if (code == core::ErrorCode::InvalidParams) return -32602;
  if (code == core::ErrorCode::Internal) return -32603;
  return -32000;
}

RpcError RpcError::FromError(const core::CorvanError& error) {
  RpcError rpc_error;
  rpc_error.code = JsonRpcCode(error.code);
  rpc_error.message = error.message;
  // Many codes share -32000, so only this text lets ToError restore corvan_timeout.
  rpc_error.data = RpcErrorData{error.code.Value(), std::nullopt};
  return rpc_error;
}

core::CorvanError RpcError::ToError() const {
  // Both tests matter, since data may arrive without a code; a bare -32601 becomes Internal, not
  // Unsupported.
  core::ErrorCode wire_code =
      (data && data->code) ? core::ErrorCode(*data->code) : core::ErrorCode::Internal;
  return core::CorvanError{std::move(wire_code), message.value_or(std::string())};
}

RpcMessage RpcMessage::ErrorResponse(std::optional<std::int64_t> id,
                                     const core::CorvanError& error) {
  RpcMessage message;
  message.id = id;
  message.error = RpcError::FromError(error);
  return message;
}

// Unlike Parse, this lets a JsonError reach the caller.
boost::json::value RpcMessage::ReparseJson(const std::string& text) {
  return core::ParseJsonText(text);
}

std::optional<RpcMessage> RpcMessage::Parse(std::span<const std::uint8_t> payload) {
  // The view borrows the payload's bytes without copying.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  try {
    const boost::json::value json = core::ParseJsonText(text);
    // The literal null is no message; FromJson of a record refuses every other non-object.
    if (json.is_null()) return std::nullopt;
    return core::FromJson<RpcMessage>(json);
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace corvan::rpc
