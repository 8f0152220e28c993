/*
 * Stores a copy of each shipped fragment so that a test can wait for a number of them and then
 * look up streams and columns by name. Ship and the readers share the list under one mutex.
 */
#include "support/measurement/recording_fragment_sink.h"

namespace tessal::testing {

// The first stream with the name wins. The pointer refers into this fragment and is valid only
// while its streams stay unchanged.
const protocol::RawStream* ShippedFragment::Stream(const std::string& name) const {
  for (const protocol::RawStream& stream : streams) {
    if (stream.name == name) return &stream;
  }
  return nullptr;
}

// An empty result can mean a missing stream, a missing column or a column without values.
std::vector<std::int64_t> ShippedFragment::Column(const std::string& stream,
                                                  const std::string& column) const {
  const protocol::RawStream* found = Stream(stream);
  if (found == nullptr) return {};
  const protocol::RawColumn* values = found->FindColumn(column);
  if (values == nullptr) return {};
  return values->values;
}

void RecordingFragmentSink::Ship(std::string_view kind, const measurement::FragmentScope& scope,
                                 std::span<const protocol::RawStream> streams,
                                 const boost::json::object* params, std::int64_t start_utc_ms,
                                 std::int32_t duration_ms, std::int32_t port) {
  ShippedFragment fragment;
  fragment.kind = std::string(kind);
  fragment.scope = scope;
  // Streams and params are borrowed from the caller, so they are copied, before the lock is taken
  // to keep it short.
  fragment.streams.assign(streams.begin(), streams.end());
  if (params != nullptr) fragment.params = *params;
  fragment.start_utc_ms = start_utc_ms;
  fragment.duration_ms = duration_ms;
  fragment.port = port;
  std::lock_guard lock(mutex_);
  fragments_.push_back(std::move(fragment));
  changed_.notify_all();
}

std::vector<ShippedFragment> RecordingFragmentSink::Fragments() const {
  std::lock_guard lock(mutex_);
  return fragments_;
}

std::size_t RecordingFragmentSink::Count() const {
  std::lock_guard lock(mutex_);
  return fragments_.size();
}

void RecordingFragmentSink::WaitForCount(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns at once if enough fragments are already there; otherwise it blocks with no time limit.
  changed_.wait(lock, [&] { return fragments_.size() >= count; });
}

}  // namespace tessal::testing
