// The plain logic of the data-plane thread's timing loop: the queue of every paced sender's next
// deadline, the spin budget that bounds how much of a core the loop may burn waiting for
// deadlines, and the grouping of the datagrams due together by socket. No clocks and no sockets
// here: the loop feeds in the instants, so all of it is tested with made-up times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvan/core/socket_handle.h"
#include "corvan/core/time_source.h"

namespace tessal::measurement {

// The next deadline of each paced sender, earliest first; deadlines that are equal leave in the
// order they were added.
class DeadlineQueue {
 public:
  using Id = std::uint64_t;

  void Add(Id id, corvan::core::MonoTime deadline);
  // Removes the entry of `id`; false when it has none (taken and not added again).
  bool Remove(Id id);
  bool Empty() const noexcept { return heap_.empty(); }
  std::size_t Size() const noexcept { return heap_.size(); }
  // The earliest deadline; only when not empty.
  corvan::core::MonoTime Earliest() const noexcept { return heap_.front().deadline; }
  // Moves every entry due at `now` (deadline <= now) into `due`, in deadline order, and removes
  // it from the queue; `due` is cleared first.
  void TakeDue(corvan::core::MonoTime now, std::vector<Id>& due);

 private:
  struct Entry {
    corvan::core::MonoTime deadline;
    std::uint64_t order;
    Id id;
  };
  // std::push_heap keeps the greatest on top; "greater" here is "later".
  static bool Later(const Entry& a, const Entry& b) noexcept {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
  }

  std::vector<Entry> heap_;
  std::uint64_t next_order_ = 0;
};

// How long the loop may spin: a bucket that fills at `share` of real time up to `burst` and is
// emptied by spinning. The loop asks before it spins and spins at most what it is granted, so
// over any stretch of time T it spins at most share * T + burst, whatever the number of senders.
class SpinBudget {
 public:
  SpinBudget(double share, std::chrono::nanoseconds burst) noexcept;

  // What may be spun at `now` (the bucket, refilled up to `now`).
  std::chrono::nanoseconds Available(corvan::core::MonoTime now) noexcept;
  // Takes `spun` out of the bucket (it may go below zero by the last step of a spin).
  void Spend(std::chrono::nanoseconds spun) noexcept;
  // All time spun so far.
  std::chrono::nanoseconds Spent() const noexcept { return spent_; }

 private:
  double share_;
  std::chrono::nanoseconds burst_;
  std::chrono::nanoseconds level_;
  corvan::core::MonoTime refilled_{};
  bool started_ = false;
  std::chrono::nanoseconds spent_{0};
};

// The order in which datagrams due together leave, grouped by socket so that each socket's
// share goes out in one call: `order` receives the indices of `sockets` group by group, each group
// in the order of the input, the groups in the order of their first member. `starts` receives the
// index in `order` where each group begins.
void GroupBySocket(std::span<const corvan::core::SocketHandle> sockets,
                   std::vector<std::size_t>& order, std::vector<std::size_t>& starts);

}  // namespace tessal::measurement
