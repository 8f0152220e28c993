// How the outbox's drops reach the log. An agent that stops acknowledging fills the session's
// outbox, and its byte budget then drops the oldest chunks: measurements are thrown away, so the
// operator must see it, yet a flood of drops must not flood the log. The session counts the drops
// here and logs one warn line "outbox dropped chunks" with the chunks and bytes dropped since the
// last such line, at most one a minute, and what is left when the session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "corvan/core/time_source.h"

namespace tessal::probe {

class OutboxDrops {
 public:
  static constexpr std::chrono::minutes kInterval{1};
  static constexpr char kMessage[] = "outbox dropped chunks";

  struct Line {
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    friend bool operator==(const Line&, const Line&) = default;
  };

  // Counts the drops of one enqueue.
  void Add(std::int64_t chunks, std::int64_t bytes);
  // The line due at `now`: the drops counted since the last line, when there are any and the
  // last line is a minute old (or there was none). Counting starts again from zero after it.
  std::optional<Line> Due(corvan::core::MonoTime now);
  // Whatever is counted and not logged yet, whenever the last line was: for the session's end.
  std::optional<Line> Rest();

 private:
  std::mutex mutex_;
  Line pending_;
  std::optional<corvan::core::MonoTime> last_line_;
};

}  // namespace tessal::probe
