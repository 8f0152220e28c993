/*
 * Resolves requests into block specs, keeps the registry of TCP responders, and gives blocks their
 * shared helpers and their start and stop. A BlockSpec comes only from TryCreate, so a block reads
 * parameters that have already resolved; Ship stamps them on the fragments it sends. RunningBlock
 * spawns RunAsync with a token of its own, and StopAsync then cancels, waits, collects any failure
 * and releases the cancellation, in that order.
 */
#include "tessal/measurement/block.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "corvan/core/json.h"
#include "corvan/core/wait_or_stopped.h"

namespace tessal::measurement {

namespace core = corvan::core;

std::optional<BlockSpec> BlockSpec::TryCreate(std::string_view kind_id,
                                              const boost::json::object* supplied,
                                              std::uint32_t stream_id, std::int32_t port,
                                              FragmentScope scope) {
  const protocol::KindSpec* kind = protocol::Kinds::Find(kind_id);
  if (kind == nullptr) return std::nullopt;
  protocol::ParamResolution resolution = protocol::ParamResolution::Resolve(kind->params, supplied);
  if (!resolution.IsValid() || !resolution.Values()) return std::nullopt;
  return BlockSpec(*kind, *resolution.Values(), std::move(scope), stream_id, port);
}

std::string BlockSpec::Signature() const {
  // Sorting pointers by name leaves the values uncopied and makes the text independent of the
  // order in which the parameters are stored.
  std::vector<const boost::json::key_value_pair*> ordered;
  ordered.reserve(params_.Values().size());
  for (const auto& entry : params_.Values()) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  std::string text(kind_->id);
  text += '|';
  text += std::to_string(port_);
  text += '|';
  bool first = true;
  for (const auto* entry : ordered) {
    if (!first) text += ',';
    first = false;
    text += std::string_view(entry->key());
    text += '=';
    core::JsonWriter writer(text);
    writer.Value(entry->value());
  }
  return text;
}

std::string BlockSpec::Key() const { return std::to_string(stream_id_) + "|" + Signature(); }

TcpResponders::Registration TcpResponders::Register(std::uint32_t stream_id,
                                                    TcpResponder responder) {
  std::lock_guard lock(mutex_);
  // Ids only grow, so a late removal cannot hit a newer entry under the same stream id, and the
  // last element of a list is its newest registration.
  const std::uint64_t id = next_id_++;
  entries_[stream_id].emplace_back(id, std::move(responder));
  return Registration(Removal{weak_from_this(), stream_id, id});
}

std::optional<TcpResponder> TcpResponders::Find(std::uint32_t stream_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(stream_id);
  if (it == entries_.end() || it->second.empty()) return std::nullopt;
  // Hands out a copy, so the caller can run the responder without the lock and even after its
  // registration has ended.
  return it->second.back().second;
}

void TcpResponders::Remove(std::uint32_t stream_id, std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(stream_id);
  if (it == entries_.end()) return;
  std::erase_if(it->second, [id](const auto& entry) { return entry.first == id; });
  // Dropping the empty list keeps the map from growing with every stream id ever used.
  if (it->second.empty()) entries_.erase(it);
}

std::int32_t BlockBase::Flush(FlushMode, std::int64_t) { return 0; }

std::uint16_t BlockBase::DialPort() const {
  std::int64_t port = spec_.Port();
  if (port == 0) {
    const boost::json::value* parameter = spec_.Params().Find("port");
    // A missing or non-integer parameter becomes 0, which the range check below turns into the
    // same fault as a bad port.
    port = parameter != nullptr && parameter->is_int64() ? parameter->get_int64() : 0;
  }
  // Checked while still 64 bits wide: 70000 cast to 16 bits would silently become 4464.
  if (port < 1 || port > 65535) {
    if (env_.log) {
      env_.log->Warn("invalid port",
                     {{"kind", spec_.Kind().id}, {"stream", spec_.StreamId()}, {"port", port}});
    }
    throw BlockFaultException("invalid port");
  }
  return static_cast<std::uint16_t>(port);
}

void BlockBase::Ship(protocol::RawStream rows, std::string_view time_column,
                     std::vector<protocol::RawStream> further) const {
  const protocol::RawColumn* times = rows.FindColumn(time_column);
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (rows.count > 0 && times != nullptr && !times->values.empty()) {
    first = times->values.front();
    // The column may hold more values than there are rows. With 3 rows and 8 values the last stamp
    // is at index 2, not 7.
    last = times->values[std::min(times->values.size(), static_cast<std::size_t>(rows.count)) - 1];
  } else {
    first = env_.clock->NowUs();
    last = first;
  }
  // Division drops the part of a millisecond, so 1999 us counts as 1 ms. The clamp keeps a very
  // long span from wrapping when it is narrowed to 32 bits.
  const std::int64_t span_ms = (last - first) / 1000;
  const auto duration_ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      span_ms, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  std::vector<protocol::RawStream> streams;
  streams.reserve(1 + further.size());
  // The column pointer above leads into rows, so both stamps must be read before this move.
  streams.push_back(std::move(rows));
  for (protocol::RawStream& stream : further) streams.push_back(std::move(stream));
  env_.sink->Ship(spec_.Kind().id, spec_.Scope(), streams, &spec_.Params().Values(),
                  env_.clock->ToUtcMs(first), duration_ms, spec_.Port());
}

boost::asio::awaitable<void> BlockBase::WaitUntilCancelledAsync(core::CancelToken token) const {
  // Keep the clock alive across the wait even if the block's owner lets go of the block.
  const std::shared_ptr<const MonoClock> clock = env_.clock;
  // The deadline is the latest time the clock type can hold, so in practice only cancellation ends
  // the wait.
  co_await core::WaitOrStopped(clock->Time().DelayUntilAsync(core::MonoTime::max(), token), token);
}

RunningBlock::RunningBlock(std::shared_ptr<IBlock> block, std::string key,
                           core::ITimeSource& stop_time)
    : block_(std::move(block)), key_(std::move(key)), stop_time_(stop_time), cts_(std::in_place) {
  token_ = cts_->Token();
}

namespace {

// Takes the block by value so that the coroutine frame owns a reference: a block abandoned by its
// stop stays alive until its RunAsync returns.
boost::asio::awaitable<void> RunBlockAsync(std::shared_ptr<IBlock> block, core::CancelToken token) {
  co_await block->RunAsync(std::move(token));
}

}  // namespace

std::shared_ptr<RunningBlock> RunningBlock::Start(const boost::asio::any_io_executor& executor,
                                                  std::shared_ptr<IBlock> block, std::string key,
                                                  core::ITimeSource& stop_time) {
  std::shared_ptr<RunningBlock> running(
      new RunningBlock(std::move(block), std::move(key), stop_time));
  running->run_task_ = core::Spawn(executor, RunBlockAsync(running->block_, running->token_));
  return running;
}

boost::asio::awaitable<void> RunningBlock::StopAsync() {
  {
    // The lock covers only the cancel and is released before the first co_await, so it is never
    // held across a suspension. After Dispose there is no source left, and a stop just waits for
    // the task.
    std::lock_guard lock(mutex_);
    if (cts_) cts_->Cancel();
  }
  const bool ended = co_await run_task_.JoinForAsync(stop_time_, kStopBound);
  std::exception_ptr failure;
  // Joining again is what brings out the task's own exception. When the bound ran out this is
  // skipped, so StopAsync does not report a later failure of the abandoned block.
  if (ended) {
    try {
      co_await run_task_.JoinAsync();
    } catch (const core::OperationCanceled&) {
    } catch (const BlockFaultException&) {
    } catch (...) {
      // Kept instead of thrown here, so that the cancellation is released before the failure
      // reaches the caller.
      failure = std::current_exception();
    }
  }
  Dispose();
  if (failure) std::rethrow_exception(failure);
}

void RunningBlock::Dispose() noexcept {
  std::lock_guard lock(mutex_);
  cts_.reset();
}

}  // namespace tessal::measurement
