#include "tessal/measurement/agent_side/train_sender.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "corvan/core/errors.h"
#include "corvan/core/thread_tuning.h"
#include "tessal/measurement/cpu_relax.h"

namespace tessal::measurement {

namespace {

constexpr double kBurstSeconds = 0.05;
constexpr double kSleepAheadSeconds = 0.002;
constexpr int kSpinIterations = 50;
constexpr auto kAheadWait = std::chrono::milliseconds(1);
// How long one wait for room in a full socket buffer lasts before the send is retried.
constexpr int kFullBufferPollMs = 1;

std::int64_t TruncateTicks(double ticks) noexcept {
  if (!(ticks > 0)) return 0;
  if (ticks >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ticks);
}

}  // namespace

TrainSchedule::TrainSchedule(double rate, std::int64_t frequency, std::int64_t start,
                             std::chrono::duration<double> duration) noexcept
    : rate_(rate), frequency_(frequency), start_(start) {
  const std::int64_t length = TruncateTicks(static_cast<double>(frequency) * duration.count());
  stop_ = start > std::numeric_limits<std::int64_t>::max() - length
              ? std::numeric_limits<std::int64_t>::max()
              : start + length;
  const double burst = rate * kBurstSeconds;
  burst_ = burst >= 1.0 ? static_cast<std::uint32_t>(std::min(burst, 4.0e9)) : 1;
}

TrainSchedule::Step TrainSchedule::Next(std::int64_t now, std::uint32_t next) const noexcept {
  if (now >= stop_) return {Action::Stop, next};
  const double elapsed = static_cast<double>(now - start_) / static_cast<double>(frequency_);
  // Packets that should have left by now, as a 64-bit count so that adding the burst never wraps.
  const double due_packets = std::floor(elapsed * rate_) + 1.0;
  const std::uint64_t due = due_packets >= 4.0e9 ? 4'000'000'000ULL
                            : due_packets > 0    ? static_cast<std::uint64_t>(due_packets)
                                                 : 0;
  const std::uint64_t target =
      std::min({due, static_cast<std::uint64_t>(next) + burst_,
                static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max())});
  if (next < target) return {Action::Send, static_cast<std::uint32_t>(target)};
  if (static_cast<double>(next) / rate_ - elapsed > kSleepAheadSeconds) {
    return {Action::Sleep, next};
  }
  return {Action::Spin, next};
}

SocketTrainPort::SocketTrainPort(int fd, const boost::asio::ip::udp::endpoint& peer) noexcept
    : fd_(fd) {
  peer_length_ = static_cast<socklen_t>(peer.size());
  std::memcpy(&peer_, peer.data(), peer.size());
}

bool SocketTrainPort::Send(std::span<const std::uint8_t> packet,
                           const corvan::core::CancelToken& token) {
  for (;;) {
    const ssize_t sent = ::sendto(
        fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
        peer_length_ == 0 ? nullptr : reinterpret_cast<const sockaddr*>(&peer_), peer_length_);
    if (sent >= 0) return true;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
      last_error_ = error;
      return false;
    }
    // The socket's buffer is full: wait for room, retry, and give up only on cancellation.
    if (token.IsCancellationRequested()) return false;
    pollfd room{fd_, POLLOUT, 0};
    ::poll(&room, 1, kFullBufferPollMs);
  }
}

void ITrainPort::SendBatch(std::span<const std::span<const std::uint8_t>> packets,
                           std::span<bool> taken, const corvan::core::CancelToken& token) {
  for (std::size_t i = 0; i < packets.size(); ++i) taken[i] = Send(packets[i], token);
}

void SocketTrainPort::SendBatch(std::span<const std::span<const std::uint8_t>> packets,
                                std::span<bool> taken, const corvan::core::CancelToken& token) {
  constexpr std::size_t kMaxBatch = 64;
  std::array<iovec, kMaxBatch> parts{};
  std::array<mmsghdr, kMaxBatch> messages{};
  std::size_t done = 0;
  while (done < packets.size()) {
    const std::size_t count = std::min(kMaxBatch, packets.size() - done);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& packet = packets[done + i];
      parts[i] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (peer_length_ != 0) {
        messages[i].msg_hdr.msg_name = &peer_;
        messages[i].msg_hdr.msg_namelen = peer_length_;
      }
    }
    const int sent =
        ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) taken[done + static_cast<std::size_t>(i)] = true;
      done += static_cast<std::size_t>(sent);
      continue;
    }
    // The first datagram of the call was refused: retry it alone, which waits out a full buffer
    // or loses it for good.
    taken[done] = Send(packets[done], token);
    if (!taken[done] && token.IsCancellationRequested()) {
      for (std::size_t i = done; i < packets.size(); ++i) taken[i] = false;
      return;
    }
    ++done;
  }
}

PacingClock PacingClock::Monotonic() {
  return PacingClock{[] {
                       timespec now{};
                       ::clock_gettime(CLOCK_MONOTONIC, &now);
                       return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
                     },
                     1'000'000'000};
}

TrainSender::TrainSender(TrainPlan plan, protocol::SessionMac mac, ITrainPort& port,
                         std::function<std::int64_t()> now_us, OnSent on_sent, PacingClock pacing)
    : plan_(plan),
      mac_(std::move(mac)),
      port_(port),
      now_us_(std::move(now_us)),
      on_sent_(std::move(on_sent)),
      pacing_(std::move(pacing)),
      buffer_(plan.size),
      batch_(plan.size * kBatch),
      batch_sent_us_(kBatch) {}

void TrainSender::SendPacket(std::uint32_t seq, const corvan::core::CancelToken& token) {
  const std::int64_t sent_us = now_us_();
  const protocol::UdpPacketHeader header{protocol::UdpPacket::kTypeTrain, plan_.session_id,
                                         plan_.stream_id, seq, sent_us};
  protocol::UdpPacket::Write(buffer_, header, mac_);
  if (!port_.Send(buffer_, token)) return;
  if (on_sent_) on_sent_(seq, sent_us);
  sent_count_.fetch_add(1, std::memory_order_acq_rel);
}

void TrainSender::SendPackets(std::uint32_t first, std::uint32_t count,
                              const corvan::core::CancelToken& token) {
  std::array<std::span<const std::uint8_t>, kBatch> packets;
  std::array<bool, kBatch> taken{};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::span<std::uint8_t> packet(batch_.data() + i * plan_.size, plan_.size);
    batch_sent_us_[i] = now_us_();
    const protocol::UdpPacketHeader header{protocol::UdpPacket::kTypeTrain, plan_.session_id,
                                           plan_.stream_id, first + i, batch_sent_us_[i]};
    protocol::UdpPacket::Write(packet, header, mac_);
    packets[i] = packet;
  }
  port_.SendBatch(std::span(packets.data(), count), std::span(taken.data(), count), token);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!taken[i]) continue;
    if (on_sent_) on_sent_(first + i, batch_sent_us_[i]);
    sent_count_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void TrainSender::Run(const corvan::core::CancelToken& token) {
  // A wait that only cancellation ends early; nothing else ever signals it.
  std::mutex wait_mutex;
  std::condition_variable wait_signal;
  corvan::core::CancelRegistration wake = token.Register([&] {
    std::lock_guard lock(wait_mutex);
    wait_signal.notify_all();
  });

  const TrainSchedule schedule(plan_.rate, pacing_.frequency, pacing_.now(), plan_.duration);
  std::uint32_t next = 0;
  for (;;) {
    if (token.IsCancellationRequested()) return;
    const TrainSchedule::Step step = schedule.Next(pacing_.now(), next);
    switch (step.action) {
      case TrainSchedule::Action::Stop:
        return;
      case TrainSchedule::Action::Send:
        while (next < step.until) {
          const std::uint32_t count = std::min(step.until - next, kBatch);
          if (count == 1) {
            SendPacket(next, token);
          } else {
            SendPackets(next, count, token);
          }
          next += count;
        }
        break;
      case TrainSchedule::Action::Sleep: {
        std::unique_lock lock(wait_mutex);
        wait_signal.wait_for(lock, kAheadWait, [&] { return token.IsCancellationRequested(); });
        if (token.IsCancellationRequested()) throw corvan::core::OperationCanceled();
        break;
      }
      case TrainSchedule::Action::Spin:
        SpinPause(kSpinIterations);
        break;
    }
  }
}

void SpinPause(int iterations) noexcept {
  for (int i = 0; i < iterations; ++i) CpuRelax();
}

std::thread StartTrainThread(std::function<void()> work) {
  return std::thread([work = std::move(work)] {
    corvan::core::NameCurrentThread("udp-train");
    // Its waits ahead of schedule are 1 ms long; a coarse default slack would stretch them.
    corvan::core::SetCurrentThreadTimerSlack(std::chrono::microseconds(1));
    work();
  });
}

}  // namespace tessal::measurement
