// Any Text frame payload: reading it either yields a message or nothing, never another failure;
// a message is at most one of request, notification and response, and writing it gives a text
// that reads back to a message whose text is the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvan/core/errors.h"
#include "corvan/rpc/rpc_message.h"
#include "fuzz_check.h"

using corvan::rpc::RpcMessage;

namespace {

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<RpcMessage> message = RpcMessage::Parse({data, size});
  if (!message) return 0;
  FUZZ_CHECK(
      int{message->IsRequest()} + int{message->IsNotification()} + int{message->IsResponse()} <= 1);
  std::string text;
  try {
    text = corvan::core::ToJson(*message);
  } catch (const corvan::core::JsonError&) {
    // A number too large for a double reads as an infinity, which no writer can write.
    return 0;
  }
  const std::optional<RpcMessage> again = RpcMessage::Parse(Bytes(text));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id == message->id && again->method == message->method);
  FUZZ_CHECK(JsonEquivalent(again->params, message->params) &&
             JsonEquivalent(again->result, message->result));
  FUZZ_CHECK(again->error.has_value() == message->error.has_value());
  const std::string text_again = corvan::core::ToJson(*again);
  const std::optional<RpcMessage> third = RpcMessage::Parse(Bytes(text_again));
  FUZZ_CHECK(third.has_value() && corvan::core::ToJson(*third) == text_again);
  return 0;
}
