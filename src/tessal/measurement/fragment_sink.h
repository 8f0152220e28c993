// Where measured rows leave the engine: every flush of a block hands its row streams, as one
// fragment, to the sink of its connection, stamped with the scope of the block. The probe's sink
// turns each fragment into one raw chunk.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessal/protocol/ids.h"
#include "tessal/protocol/raw_chunk.h"

namespace tessal::measurement {

// The line task, or the test and phase, that a fragment belongs to. A line task's blocks carry
// only `task`; a test phase's blocks carry `test` and `phase`.
struct FragmentScope {
  std::optional<protocol::TaskId> task;
  std::optional<protocol::TestId> test;
  std::optional<std::int32_t> phase;

  // "FragmentScope { Task = t1, Test = , Phase =  }": an absent member is the empty text.
  std::string ToString() const;
  friend bool operator==(const FragmentScope&, const FragmentScope&) = default;
};

class IFragmentSink {
 public:
  virtual ~IFragmentSink() = default;

  // Ships one fragment: the streams in order (the block's main stream first), the resolved
  // parameters of the block (nullptr when it has none), its start as UTC milliseconds, its
  // duration in milliseconds and the agent's port the block used.
  virtual void Ship(std::string_view kind, const FragmentScope& scope,
                    std::span<const protocol::RawStream> streams, const boost::json::object* params,
                    std::int64_t start_utc_ms, std::int32_t duration_ms, std::int32_t port) = 0;
};

}  // namespace tessal::measurement
