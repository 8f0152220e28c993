// A measurement block double for the probe's tests: it runs until it is cancelled and records
// its flushes, and a kind table whose kinds all make it. A block on stream id 666 fails once it
// is stopped, as a block with a fault of its own would; one on 555 has replies to wait for when
// its sends end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/block_catalog.h"

namespace tessal::probe::testing {

namespace core = corvan::core;
using measurement::BlockEnv;
using measurement::BlockSpec;

// A block that runs until it is cancelled and records its flushes. A block on stream id 666
// fails once it is stopped, as a block with a fault of its own would.
class FakeBlock final : public measurement::BlockBase {
 public:
  static constexpr std::uint32_t kFailingStream = 666;
  static constexpr std::uint32_t kRepliesPendingStream = 555;

  FakeBlock(const BlockEnv& env, const BlockSpec& spec) : BlockBase(env, spec) {}

  boost::asio::awaitable<void> RunAsync(core::CancelToken token) override {
    running = true;
    // Waits without a timer, so the tests' time source holds only the timers of the code under
    // test.
    core::Completion<void> never;
    try {
      co_await never.WaitAsync(token);
    } catch (const core::OperationCanceled&) {
    }
    running = false;
    stopped = true;
    if (Spec().StreamId() == kFailingStream) throw std::runtime_error("block broke");
  }

  // Records the call; only a block on kRepliesPendingStream has replies to wait for.
  bool StopSending() override {
    sending_stopped = true;
    return Spec().StreamId() == kRepliesPendingStream;
  }

  std::int32_t Flush(measurement::FlushMode mode, std::int64_t peer_sent_count) override {
    std::lock_guard lock(mutex);
    flushes.emplace_back(mode, peer_sent_count);
    return 3;
  }

  std::vector<std::pair<measurement::FlushMode, std::int64_t>> Flushes() const {
    std::lock_guard lock(mutex);
    return flushes;
  }

  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> sending_stopped{false};
  mutable std::mutex mutex;
  std::vector<std::pair<measurement::FlushMode, std::int64_t>> flushes;
};

// Every block the fake factory made, in order.
inline std::mutex made_mutex;
inline std::vector<std::shared_ptr<FakeBlock>> made;

inline std::vector<std::shared_ptr<FakeBlock>> MadeBlocks() {
  std::lock_guard lock(made_mutex);
  return made;
}
inline void ClearMadeBlocks() {
  std::lock_guard lock(made_mutex);
  made.clear();
}

inline std::shared_ptr<measurement::IBlock> MakeFake(const BlockEnv& env, const BlockSpec& spec) {
  auto block = std::make_shared<FakeBlock>(env, spec);
  std::lock_guard lock(made_mutex);
  made.push_back(block);
  return block;
}

inline const measurement::BlockTable& FakeKinds() {
  static const measurement::BlockTable table({
      {"udp_echo", &MakeFake, &MakeFake, false, false, std::nullopt},
      {"udp_train", &MakeFake, &MakeFake, false, true, measurement::kTrainDirections},
      {"tcp_bulk", &MakeFake, &MakeFake, false, true, measurement::kBulkDirections},
      {"icmp_echo", &MakeFake, nullptr, true, false, std::nullopt},
  });
  return table;
}

}  // namespace tessal::probe::testing
