/*
 * Queues encoded frames until they are acknowledged, within a byte and an entry limit. Enqueue
 * appends, dropping the oldest entries to make room; TakeNextAsync hands out the oldest unsent
 * frame but leaves it queued and counted as in flight; Ack removes it. One mutex guards the list,
 * the id index and the byte counts, and a replaceable completion wakes waiting takers after a
 * change.
 */
#include "corvan/link/outbox.h"

#include <algorithm>
#include <optional>

namespace corvan::link {

std::vector<std::uint8_t> TaggedFrame::Encode(std::uint8_t tag, const OutboxId& id,
                                              std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame(kHeaderSize + body.size());
  frame[0] = tag;
  std::copy(id.begin(), id.end(), frame.begin() + 1);
  std::copy(body.begin(), body.end(), frame.begin() + kHeaderSize);
  return frame;
}

Outbox::Outbox(std::int64_t max_bytes, std::int32_t max_entries)
    : max_bytes_(max_bytes),
      max_entries_(max_entries),
      signal_(std::make_shared<core::Completion<void>>()) {}

void Outbox::Enqueue(std::uint8_t tag, const OutboxId& id, std::span<const std::uint8_t> body) {
  // Encoded once, outside the lock; the same bytes go to the taker.
  SharedBytes frame(TaggedFrame::Encode(tag, id, body));
  const auto size = static_cast<std::int64_t>(frame.size());
  std::int32_t dropped = 0;
  std::int64_t dropped_bytes = 0;
  {
    std::lock_guard lock(gate_);
    if (by_id_.contains(id)) return;
    // Sent entries are dropped too. With a limit of 100, 90 bytes queued and 30 arriving, dropping
    // an oldest entry of 25 leaves 95 and ends the loop. An empty queue accepts a frame of any
    // size.
    while (!order_.empty() &&
           (total_bytes_ + size > max_bytes_ ||
            order_.size() >= static_cast<std::size_t>(std::max(max_entries_, 0)))) {
      dropped_bytes += static_cast<std::int64_t>(order_.front().frame.size());
      RemoveLocked(order_.begin());
      ++dropped;
    }
    order_.push_back(Entry{std::move(frame), false, id});
    by_id_.emplace(id, std::prev(order_.end()));
    total_bytes_ += size;
    SignalLocked();
  }
  if (dropped > 0) {
    dropped_total_.fetch_add(dropped);
    // Called after the lock is released, so the callback can use this outbox without deadlock.
    if (dropped_) dropped_(dropped, dropped_bytes);
  }
}

void Outbox::Ack(std::span<const OutboxId> ids) {
  std::lock_guard lock(gate_);
  for (const OutboxId& id : ids) {
    const auto found = by_id_.find(id);
    if (found != by_id_.end()) RemoveLocked(found->second);
  }
  SignalLocked();
}

boost::asio::awaitable<SharedBytes> Outbox::TakeNextAsync(std::int64_t window,
                                                          core::CancelToken token) {
  for (;;) {
    std::shared_ptr<core::Completion<void>> signal;
    std::optional<SharedBytes> taken;
    {
      std::lock_guard lock(gate_);
      for (Entry& entry : order_) {
        if (entry.sent) continue;
        const auto size = static_cast<std::int64_t>(entry.frame.size());
        // With a window of 100 and 80 in flight, a frame of 30 waits, and no smaller later frame
        // overtakes it. With nothing in flight even an oversized frame goes out, or it would block
        // the queue for good.
        if (inflight_bytes_ > 0 && inflight_bytes_ + size > window) break;
        entry.sent = true;
        inflight_bytes_ += size;
        taken = entry.frame;
        break;
      }
      if (!taken) {
        // Copied under the same lock as the scan, so a change made right after unlocking completes
        // this very signal and no wake-up is lost.
        signal = signal_;
        ++wait_count_;
      }
    }
    if (taken) co_return std::move(*taken);
    co_await signal->WaitAsync(token);
  }
}

void Outbox::RemoveLocked(Order::iterator entry) {
  const auto size = static_cast<std::int64_t>(entry->frame.size());
  // The index entry goes first, because its key is read from the list node erased last.
  by_id_.erase(entry->id);
  total_bytes_ -= size;
  if (entry->sent) inflight_bytes_ = std::max<std::int64_t>(inflight_bytes_ - size, 0);
  order_.erase(entry);
}

void Outbox::SignalLocked() {
  // A completion fires once: current waiters wake and scan again, later ones wait on the new one.
  signal_->TrySetValue();
  signal_ = std::make_shared<core::Completion<void>>();
}

std::size_t Outbox::Count() const {
  std::lock_guard lock(gate_);
  return order_.size();
}

std::int64_t Outbox::TotalBytes() const {
  std::lock_guard lock(gate_);
  return total_bytes_;
}

std::int64_t Outbox::InflightBytes() const {
  std::lock_guard lock(gate_);
  return inflight_bytes_;
}

bool Outbox::Contains(const OutboxId& id) const {
  std::lock_guard lock(gate_);
  return by_id_.contains(id);
}

std::uint64_t Outbox::WaitCount() const {
  std::lock_guard lock(gate_);
  return wait_count_;
}

}  // namespace corvan::link
