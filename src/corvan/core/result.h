// Errors that cross the wire: the wire error code, the error value made of a code and a message,
// and the success-or-error result of every RPC request and route handler.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvan::core {

// A wire error code. Any string is a valid code: a code received from a peer keeps the string it
// arrived with, and the constants below are only the codes this framework names.
class ErrorCode {
 public:
  ErrorCode() = default;
  explicit ErrorCode(std::string value) : value_(std::move(value)) {}
  explicit ErrorCode(std::optional<std::string> value) : value_(std::move(value)) {}
  explicit ErrorCode(const char* value) : value_(std::string(value)) {}

  const std::optional<std::string>& Value() const noexcept { return value_; }
  // The code's string alone; empty when there is none.
  std::string ToString() const { return value_.value_or(std::string()); }

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

  static const ErrorCode Unauthorized;
  static const ErrorCode Forbidden;
  static const ErrorCode Unsupported;
  static const ErrorCode InvalidParams;
  static const ErrorCode NotFound;
  static const ErrorCode Internal;
  static const ErrorCode Timeout;
  static const ErrorCode NodeOffline;
  static const ErrorCode NodePending;
  static const ErrorCode NodeDisabled;
  static const ErrorCode NameConflict;
  static const ErrorCode JoinTokenInvalid;
  static const ErrorCode JoinTokenExpired;
  static const ErrorCode ProofInvalid;
  static const ErrorCode FrameTooLarge;

 private:
  std::optional<std::string> value_;
};

inline const ErrorCode ErrorCode::Unauthorized{"corvan_unauthorized"};
inline const ErrorCode ErrorCode::Forbidden{"corvan_forbidden"};
inline const ErrorCode ErrorCode::Unsupported{"corvan_unsupported"};
inline const ErrorCode ErrorCode::InvalidParams{"corvan_invalid_params"};
inline const ErrorCode ErrorCode::NotFound{"corvan_not_found"};
inline const ErrorCode ErrorCode::Internal{"corvan_internal"};
inline const ErrorCode ErrorCode::Timeout{"corvan_timeout"};
inline const ErrorCode ErrorCode::NodeOffline{"corvan_node_offline"};
inline const ErrorCode ErrorCode::NodePending{"corvan_node_pending"};
inline const ErrorCode ErrorCode::NodeDisabled{"corvan_node_disabled"};
inline const ErrorCode ErrorCode::NameConflict{"corvan_name_conflict"};
inline const ErrorCode ErrorCode::JoinTokenInvalid{"corvan_join_token_invalid"};
inline const ErrorCode ErrorCode::JoinTokenExpired{"corvan_join_token_expired"};
inline const ErrorCode ErrorCode::ProofInvalid{"corvan_proof_invalid"};
inline const ErrorCode ErrorCode::FrameTooLarge{"corvan_frame_too_large"};

// An error value: what went wrong in wire form, and a text for people.
struct CorvanError {
  ErrorCode code;
  std::string message;

  // "corvan_internal: internal error".
  std::string ToString() const { return code.ToString() + ": " + message; }

  friend bool operator==(const CorvanError&, const CorvanError&) = default;
};

// A value or an error. A result is a success exactly when error is absent; a failure holds the
// default value of T.
template <class T>
struct Result {
  T value{};
  std::optional<CorvanError> error;

  static Result Ok(T value) { return Result{std::move(value), std::nullopt}; }
  static Result Fail(ErrorCode code, std::string message) {
    return Result{T{}, CorvanError{std::move(code), std::move(message)}};
  }
  bool IsOk() const noexcept { return !error.has_value(); }
};

// A result that carries no value, for requests and handlers that only succeed or fail.
template <>
struct Result<void> {
  std::optional<CorvanError> error;

  static Result Ok() { return Result{std::nullopt}; }
  static Result Fail(ErrorCode code, std::string message) {
    return Result{CorvanError{std::move(code), std::move(message)}};
  }
  bool IsOk() const noexcept { return !error.has_value(); }
};

}  // namespace corvan::core

template <>
struct std::hash<corvan::core::ErrorCode> {
  std::size_t operator()(const corvan::core::ErrorCode& code) const noexcept {
    return code.Value() ? std::hash<std::string>{}(*code.Value()) : 0;
  }
};
