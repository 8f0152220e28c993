// The per-connection queue of binary frames that the peer acknowledges by id. Producers enqueue
// tagged frames, one pump takes them out within an in-flight byte window and sends them, and the
// peer's acknowledgements remove them; a byte budget drops the oldest frames to make room. What is
// still held when the owner discards the outbox is lost.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/rpc/frame.h"

namespace corvan::link {

// A frame's id: a UUID's 16 bytes in their text order (RFC 4122).
using OutboxId = std::array<std::uint8_t, 16>;

// Frame bytes shared between the outbox and a writer: a frame being written stays valid when an
// acknowledgement or a drop removes it from the outbox meanwhile. The payload type of a Binary
// RpcFrame, so a taken frame is sent without a copy.
using SharedBytes = rpc::SharedBytes;

struct OutboxIdHash {
  std::size_t operator()(const OutboxId& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.data(), 8);
    std::memcpy(&low, id.data() + 8, 8);
    return static_cast<std::size_t>(high * 0x9E3779B97F4A7C15ULL ^ low);
  }
};

// The body of a binary frame that names what it carries: a tag byte, the 16-byte id, the body.
class TaggedFrame {
 public:
  static constexpr std::size_t kHeaderSize = 17;
  // The tag of a raw chunk container.
  static constexpr std::uint8_t kRawChunkTag = 17;

  // 17 + body.size() bytes: the tag, the id's bytes in order, the body.
  static std::vector<std::uint8_t> Encode(std::uint8_t tag, const OutboxId& id,
                                          std::span<const std::uint8_t> body);
};

class Outbox {
 public:
  // `max_bytes` bounds the frames held together (sent or not); `max_entries` their number.
  Outbox(std::int64_t max_bytes, std::int32_t max_entries);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Receives the number of entries that one enqueue dropped and their bytes (their whole tagged
  // frames), on the enqueuing thread, after the outbox's lock is released. Set it before the
  // first enqueue.
  using DroppedHandler = std::function<void(std::int32_t entries, std::int64_t bytes)>;
  void SetDropped(DroppedHandler dropped) { dropped_ = std::move(dropped); }

  // Queues one frame under `id`. An id already held (sent or not) keeps its first frame and the
  // new one is discarded. To make room the oldest entries are dropped, in-flight ones included; a
  // frame larger than the whole budget empties the outbox and is queued alone.
  void Enqueue(std::uint8_t tag, const OutboxId& id, std::span<const std::uint8_t> body);

  // Forgets the entries with these ids; ids the outbox does not hold are passed over. Waiting
  // takers are woken whatever was removed.
  void Ack(std::span<const OutboxId> ids);

  // The oldest frame not yet handed out, marked sent, as soon as it fits the window: with nothing
  // in flight the oldest always goes, otherwise only while the bytes in flight plus its size stay
  // within `window`. Frames go strictly in queue order: the first one that does not fit holds back
  // every later one. Waits while nothing can go; throws OperationCanceled when `token` is
  // cancelled during the wait, leaving the outbox unchanged. Each frame goes to one taker only.
  boost::asio::awaitable<SharedBytes> TakeNextAsync(std::int64_t window,
                                                    core::CancelToken token = {});

  // Observers, for diagnostics and tests.
  std::size_t Count() const;
  std::int64_t TotalBytes() const;
  std::int64_t InflightBytes() const;
  std::int64_t DroppedTotal() const noexcept { return dropped_total_.load(); }
  bool Contains(const OutboxId& id) const;
  // How many times a taker has started waiting for a change.
  std::uint64_t WaitCount() const;

 private:
  struct Entry {
    SharedBytes frame;
    bool sent = false;
    OutboxId id{};
  };
  using Order = std::list<Entry>;

  // Under gate_.
  void RemoveLocked(Order::iterator entry);
  void SignalLocked();

  const std::int64_t max_bytes_;
  const std::int32_t max_entries_;
  DroppedHandler dropped_;

  mutable std::mutex gate_;
  Order order_;
  std::unordered_map<OutboxId, Order::iterator, OutboxIdHash> by_id_;
  // Completed and replaced after every enqueue and acknowledgement; its waiters resume
  // asynchronously, so completing it under gate_ runs no taker here.
  std::shared_ptr<core::Completion<void>> signal_;
  std::int64_t total_bytes_ = 0;
  std::int64_t inflight_bytes_ = 0;
  std::uint64_t wait_count_ = 0;
  std::atomic<std::int64_t> dropped_total_{0};
};

}  // namespace corvan::link
