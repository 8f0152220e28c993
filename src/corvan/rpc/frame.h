// The frames of the control connection and the transport seam that carries them. A frame is a
// 5-byte header (payload length as a little-endian u32, then the kind byte) and the payload. The
// header codec lives here as pure functions over bytes, so the socket code only moves bytes and
// the reader of peer headers can be fuzzed on its own.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"

namespace corvan::rpc {

// What a frame's payload is. Stored on the wire as one byte; no other value is valid there.
enum class FrameKind : std::uint8_t {
  Text = 0,    // one UTF-8 JSON-RPC message
  Binary = 1,  // raw bytes (an outbox entry)
};

// Immutable bytes with shared ownership. Copies share the bytes, so a payload can be handed from
// its producer (the outbox, a reply writer) to a transport that is still writing it after the
// producer has let go of it (an acknowledgement removed the outbox entry meanwhile). Built from a
// vector or a string without copying them, or as one uninitialised buffer filled by a reader.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  explicit SharedBytes(std::string text);
  static SharedBytes CopyOf(std::span<const std::uint8_t> bytes);

  // A buffer of `size` bytes that are left uninitialised, and the writable view through which the
  // caller fills it before it shares the bytes.
  static std::pair<SharedBytes, std::span<std::uint8_t>> AllocateForOverwrite(std::size_t size);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> Span() const noexcept { return {data_, size_}; }
  std::string_view AsText() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Equal when the bytes are equal.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One frame: its kind and its payload. Cheap to copy (the payload is shared).
struct RpcFrame {
  FrameKind kind = FrameKind::Text;
  SharedBytes data;
  // On a received frame, when its header was read (the transport's monotonic time), where the
  // transport knows it; not part of the frame's value.
  std::optional<core::MonoTime> received = std::nullopt;

  static RpcFrame FromText(std::string json) {
    return RpcFrame{FrameKind::Text, SharedBytes(std::move(json))};
  }
  static RpcFrame FromBinary(SharedBytes bytes) {
    return RpcFrame{FrameKind::Binary, std::move(bytes)};
  }

  friend bool operator==(const RpcFrame& a, const RpcFrame& b) noexcept {
    return a.kind == b.kind && a.data == b.data;
  }
};

inline constexpr std::size_t kFrameHeaderSize = 5;
using FrameHeaderBytes = std::array<std::uint8_t, kFrameHeaderSize>;

// What a valid received header announces.
struct FrameHeader {
  FrameKind kind = FrameKind::Text;
  std::uint32_t length = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The header of a payload of `length` bytes. A payload longer than `max_frame` fails with
// InvalidOperation "frame exceeds the maximum size".
FrameHeaderBytes EncodeFrameHeader(FrameKind kind, std::size_t length, std::uint32_t max_frame);

// Reads a received header. Nothing when it breaks the frame format: a length above `max_frame`
// (compared as unsigned, before anything is allocated for it) or a kind byte other than 0 and 1.
std::optional<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes,
                                             std::uint32_t max_frame) noexcept;

// The transport seam that an RPC session reads from and writes to.
class IRpcTransport {
 public:
  virtual ~IRpcTransport() = default;

  // Completes when the whole frame has been written. Concurrent senders are served one frame at a
  // time in the order they asked.
  virtual boost::asio::awaitable<void> SendAsync(RpcFrame frame, core::CancelToken token) = 0;
  // The same for a frame made at the moment it is written: `make` runs once the frame's turn has
  // come, right before its bytes go out, so a clock reading in it is the time they leave. It
  // runs on the transport's side and must not block. Transports without a write turn of their
  // own make the frame at once.
  virtual boost::asio::awaitable<void> SendMadeAsync(std::function<RpcFrame()> make,
                                                     core::CancelToken token) {
    co_await SendAsync(make(), std::move(token));
  }
  // The next frame, or nothing once the connection is over (no further frame will come). A
  // cancellation of `token` ends it with OperationCanceled.
  virtual boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(core::CancelToken token) = 0;
  // Closes the connection. Safe to call more than once.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace corvan::rpc
