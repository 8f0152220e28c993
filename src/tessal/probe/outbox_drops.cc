/*
 * Adds up drops under one mutex and hands out the total by exchanging it for zero, so a counted
 * drop appears in exactly one Line, whether Due or Rest takes it.
 */
#include "tessal/probe/outbox_drops.h"

#include <utility>

namespace tessal::probe {

void OutboxDrops::Add(std::int64_t chunks, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  pending_.chunks += chunks;
  pending_.bytes += bytes;
}

std::optional<OutboxDrops::Line> OutboxDrops::Due(corvan::core::MonoTime now) {
  std::lock_guard lock(mutex_);
  if (pending_.chunks == 0) return std::nullopt;
  // Returning early leaves pending_ as it is: after a line at 0 s, drops at 20 s and 40 s come out
  // together at 60 s.
  if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
  last_line_ = now;
  return std::exchange(pending_, Line{});
}

std::optional<OutboxDrops::Line> OutboxDrops::Rest() {
  std::lock_guard lock(mutex_);
  if (pending_.chunks == 0) return std::nullopt;
  return std::exchange(pending_, Line{});
}

}  // namespace tessal::probe
