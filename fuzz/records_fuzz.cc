// Any text read as each record a peer sends on the control connection (the handshake's challenge
// and reply, the framework's state sync and outbox acknowledgement, the protocol's line task set,
// phase requests, abort, agent list and clock result) and as a chunk id: a read either yields a
// record or fails with JsonError, never another failure. A record read writes without failing,
// except one whose JSON value member (a state document, a parameter map) holds a number beyond
// the range of a double: that reads as an infinity, which the writer refuses with JsonError, and
// the parameter check refuses such a value before anything is written from it. The text of a
// record that writes settles after one round trip (members left out as null read back at their
// defaults): when the written text reads back and is written again, that text reads back and
// writes once more to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"
#include "corvan/rpc/peer_records.h"
#include "corvan/rpc/rpc_records.h"
#include "fuzz_check.h"
#include "tessal/protocol/chunk_id.h"
#include "tessal/protocol/tessal_json.h"

namespace {

template <class T>
std::optional<T> TryRead(std::string_view text) {
  try {
    return corvan::core::ParseJson<T>(text);
  } catch (const corvan::core::JsonError&) {
    return std::nullopt;
  }
}

// The written text, or nothing when the record holds a number no writer can write.
template <class Write>
std::optional<std::string> TryWrite(Write write) {
  try {
    return write();
  } catch (const corvan::core::JsonError&) {
    return std::nullopt;
  }
}

template <class T>
void CheckFramework(std::string_view text) {
  const std::optional<T> record = TryRead<T>(text);
  if (!record) return;
  const std::optional<std::string> written =
      TryWrite([&record] { return corvan::core::ToJson(*record); });
  if (!written) return;
  const std::optional<T> again = TryRead<T>(*written);
  if (!again) return;
  const std::string settled = corvan::core::ToJson(*again);
  const std::optional<T> third = TryRead<T>(settled);
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(corvan::core::ToJson(*third) == settled);
}

template <class T>
std::optional<T> TryParseProtocol(std::string_view text, bool& failed) {
  failed = false;
  try {
    return tessal::protocol::TessalJsonContext::Parse<T>(text);
  } catch (const corvan::core::JsonError&) {
    failed = true;
    return std::nullopt;
  }
}

template <class T>
void CheckProtocol(std::string_view text) {
  bool failed = false;
  const std::optional<T> record = TryParseProtocol<T>(text, failed);
  if (failed) return;
  const std::optional<std::string> written =
      TryWrite([&record] { return tessal::protocol::TessalJsonContext::Write(record); });
  if (!written) return;
  const std::optional<T> again = TryParseProtocol<T>(*written, failed);
  if (failed) return;
  const std::string settled = tessal::protocol::TessalJsonContext::Write(again);
  const std::optional<T> third = TryParseProtocol<T>(settled, failed);
  FUZZ_CHECK(!failed);
  FUZZ_CHECK(tessal::protocol::TessalJsonContext::Write(third) == settled);
}

void CheckChunkId(std::string_view text) {
  using tessal::protocol::ChunkId;
  const std::optional<ChunkId> id = ChunkId::TryParse(text);
  if (!id) return;
  const std::string canonical = id->ToString();
  FUZZ_CHECK(canonical.size() == 36);
  FUZZ_CHECK(ChunkId::TryParse(canonical) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckFramework<corvan::rpc::StateSyncParams>(text);
  CheckFramework<corvan::rpc::OutboxAckParams>(text);
  CheckFramework<corvan::rpc::PeerChallengeParams>(text);
  CheckFramework<corvan::rpc::PeerAuthResult>(text);
  CheckProtocol<tessal::protocol::LineTaskSet>(text);
  CheckProtocol<tessal::protocol::TestPhaseStartParams>(text);
  CheckProtocol<tessal::protocol::TestPhaseEndParams>(text);
  CheckProtocol<tessal::protocol::TestAbortParams>(text);
  CheckProtocol<tessal::protocol::ProbeAgentsResult>(text);
  CheckProtocol<tessal::protocol::ClockResult>(text);
  CheckChunkId(text);
  return 0;
}
