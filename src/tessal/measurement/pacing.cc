/*
 * Orders deadlines in a binary heap, meters spinning with a refillable bucket and groups datagrams
 * by socket. Time enters through the arguments, so results depend on the calls alone.
 */
#include "tessal/measurement/pacing.h"

#include <algorithm>

namespace tessal::measurement {

void DeadlineQueue::Add(Id id, corvan::core::MonoTime deadline) {
  // The growing order number breaks ties between equal deadlines, keeping them first in, first
  // out.
  heap_.push_back(Entry{deadline, next_order_++, id});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

bool DeadlineQueue::Remove(Id id) {
  const auto it =
      std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == heap_.end()) return false;
  heap_.erase(it);
  // Erasing from the middle breaks the heap order, so it is rebuilt; removal takes linear time.
  std::make_heap(heap_.begin(), heap_.end(), Later);
  return true;
}

void DeadlineQueue::TakeDue(corvan::core::MonoTime now, std::vector<Id>& due) {
  due.clear();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    due.push_back(heap_.back().id);
    heap_.pop_back();
  }
}

SpinBudget::SpinBudget(double share, std::chrono::nanoseconds burst) noexcept
    : share_(share), burst_(burst), level_(burst) {}

std::chrono::nanoseconds SpinBudget::Available(corvan::core::MonoTime now) noexcept {
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  if (now > refilled_) {
    // With a share of 0.1, 1 ms of real time adds 100 us, capped at the burst. A level below zero
    // must be paid back first.
    const auto gained = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>((now - refilled_).count()) * share_));
    level_ = std::min(burst_, level_ + gained);
    refilled_ = now;
  }
  return std::max(std::chrono::nanoseconds(0), level_);
}

void SpinBudget::Spend(std::chrono::nanoseconds spun) noexcept {
  if (spun <= std::chrono::nanoseconds(0)) return;
  level_ -= spun;
  spent_ += spun;
}

void GroupBySocket(std::span<const corvan::core::SocketHandle> sockets,
                   std::vector<std::size_t>& order, std::vector<std::size_t>& starts) {
  order.clear();
  starts.clear();
  // A handful of datagrams a pass: a quadratic scan beats any map here and allocates nothing once
  // the vectors have grown.
  for (std::size_t first = 0; first < sockets.size(); ++first) {
    bool seen = false;
    for (std::size_t earlier = 0; earlier < first && !seen; ++earlier) {
      seen = sockets[earlier] == sockets[first];
    }
    // Sockets 7, 9, 7 give order 0, 2, 1 and starts 0, 2; the third entry is skipped as already
    // grouped.
    if (seen) continue;
    starts.push_back(order.size());
    for (std::size_t i = first; i < sockets.size(); ++i) {
      if (sockets[i] == sockets[first]) order.push_back(i);
    }
  }
}

}  // namespace tessal::measurement
