// A fragment sink that keeps every shipped fragment for the test to inspect. Thread-safe;
// WaitForCount lets a test wait for fragments shipped on the pool.
#pragma once

#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessal/measurement/fragment_sink.h"
#include "tessal/protocol/raw_chunk.h"

namespace tessal::testing {

struct ShippedFragment {
  std::string kind;
  measurement::FragmentScope scope;
  std::vector<protocol::RawStream> streams;
  std::optional<boost::json::object> params;
  std::int64_t start_utc_ms = 0;
  std::int32_t duration_ms = 0;
  std::int32_t port = 0;

  // The stream of this name, or nullptr.
  const protocol::RawStream* Stream(const std::string& name) const;
  // The values of one column of one stream; empty when either is missing.
  std::vector<std::int64_t> Column(const std::string& stream, const std::string& column) const;
};

class RecordingFragmentSink final : public measurement::IFragmentSink {
 public:
  void Ship(std::string_view kind, const measurement::FragmentScope& scope,
            std::span<const protocol::RawStream> streams, const boost::json::object* params,
            std::int64_t start_utc_ms, std::int32_t duration_ms, std::int32_t port) override;

  // A copy of every fragment so far, in shipping order.
  std::vector<ShippedFragment> Fragments() const;
  std::size_t Count() const;
  // Blocks until at least `count` fragments have been shipped. Not for pool threads.
  void WaitForCount(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ShippedFragment> fragments_;
};

}  // namespace tessal::testing
