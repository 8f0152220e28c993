// The paced sender of a UDP train: the agent's side sends packet n of the train no earlier than
// n / rate seconds after the start, catching up in bounded bursts after a stall. The schedule is a
// plain function of raw monotonic timestamps; the sending loop around it runs on its own thread,
// spinning while close to schedule and sleeping 1 ms at a time while well ahead of it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "corvan/core/cancellation.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {

// What the sending loop does next, decided from the time and the next sequence number alone.
class TrainSchedule {
 public:
  enum class Action : std::uint8_t {
    Stop,   // the train's duration is over
    Send,   // send the packets [next, until) back to back, then decide again
    Sleep,  // more than 2 ms ahead of schedule: wait up to 1 ms
    Spin,   // close to the next departure: spin briefly
  };
  struct Step {
    Action action = Action::Stop;
    std::uint32_t until = 0;
    friend bool operator==(const Step&, const Step&) = default;
  };

  // A train of `rate` packets per second for `duration` from the timestamp `start`, on a counter of
  // `frequency` ticks per second.
  TrainSchedule(double rate, std::int64_t frequency, std::int64_t start,
                std::chrono::duration<double> duration) noexcept;

  Step Next(std::int64_t now, std::uint32_t next) const noexcept;

  // Packets sent back to back at most: 50 ms worth, at least one.
  std::uint32_t Burst() const noexcept { return burst_; }
  // The timestamp at which the train ends.
  std::int64_t StopAt() const noexcept { return stop_; }

 private:
  double rate_;
  std::int64_t frequency_;
  std::int64_t start_;
  std::int64_t stop_;
  std::uint32_t burst_;
};

// Where the packets of a train go.
class ITrainPort {
 public:
  virtual ~ITrainPort() = default;
  // Hands one datagram to the socket. A full socket buffer is waited out and the send retried, so
  // local pressure shows as pacing slip rather than as loss; it gives up only when `token` is
  // cancelled. True when the socket took the datagram; false when it was lost.
  virtual bool Send(std::span<const std::uint8_t> packet,
                    const corvan::core::CancelToken& token) = 0;

  // Hands several datagrams to the socket in order, in as few calls as the port can, and sets
  // `taken[i]` for each datagram the socket took. A full buffer is waited out as by Send. By
  // default one Send each.
  virtual void SendBatch(std::span<const std::span<const std::uint8_t>> packets,
                         std::span<bool> taken, const corvan::core::CancelToken& token);
};

// A train port over a datagram socket that its owner keeps open for the whole train. Safe to use
// from the sender's thread while another thread receives on the same socket.
class SocketTrainPort final : public ITrainPort {
 public:
  SocketTrainPort(int fd, const boost::asio::ip::udp::endpoint& peer) noexcept;
  // A socket already connected to its peer.
  explicit SocketTrainPort(int fd) noexcept : fd_(fd) {}
  bool Send(std::span<const std::uint8_t> packet, const corvan::core::CancelToken& token) override;
  // One system call for many datagrams where the socket takes them all.
  void SendBatch(std::span<const std::span<const std::uint8_t>> packets, std::span<bool> taken,
                 const corvan::core::CancelToken& token) override;
  // The errno of the last send that failed for good, 0 when none has.
  int LastError() const noexcept { return last_error_; }

 private:
  int fd_;
  sockaddr_storage peer_{};
  socklen_t peer_length_ = 0;
  int last_error_ = 0;
};

// The raw monotonic high-resolution timestamp the train paces against: CLOCK_MONOTONIC in
// nanoseconds. Tests give their own.
struct PacingClock {
  std::function<std::int64_t()> now;
  std::int64_t frequency = 1'000'000'000;

  static PacingClock Monotonic();
};

struct TrainPlan {
  double rate = 0;       // packets per second
  std::size_t size = 0;  // bytes per packet, 44 to 1472
  std::chrono::duration<double> duration{0};
  std::uint64_t session_id = 0;
  std::uint32_t stream_id = 0;
};

// Sends one train: builds each packet (type 3, the plan's session and stream, the sequence number,
// the sending time) in a reused buffer, signs it, hands it to the port and reports it. Packets due
// together (a sender catching up) leave in batches, each stamped as it is built, so that a high
// rate is not bounded by one system call per packet.
class TrainSender {
 public:
  // Called for every packet the socket took, with its sequence number and its sending time.
  using OnSent = std::function<void(std::uint32_t seq, std::int64_t sent_us)>;

  // `now_us` gives the sending time written into each packet (the block clock's microseconds).
  TrainSender(TrainPlan plan, protocol::SessionMac mac, ITrainPort& port,
              std::function<std::int64_t()> now_us, OnSent on_sent,
              PacingClock pacing = PacingClock::Monotonic());

  // Sends the train on the calling thread until its duration is over or `token` is cancelled.
  // Returns normally when the token is found cancelled between bursts; a cancellation during a
  // wait throws corvan::core::OperationCanceled.
  void Run(const corvan::core::CancelToken& token);

  // Packets the socket took so far; readable from any thread.
  std::int64_t SentCount() const noexcept { return sent_count_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t kBatch = 64;

  void SendPacket(std::uint32_t seq, const corvan::core::CancelToken& token);
  void SendPackets(std::uint32_t first, std::uint32_t count,
                   const corvan::core::CancelToken& token);

  TrainPlan plan_;
  protocol::SessionMac mac_;
  ITrainPort& port_;
  std::function<std::int64_t()> now_us_;
  OnSent on_sent_;
  PacingClock pacing_;
  std::vector<std::uint8_t> buffer_;
  // The packets of one batch, back to back, and their sending times.
  std::vector<std::uint8_t> batch_;
  std::vector<std::int64_t> batch_sent_us_;
  std::atomic<std::int64_t> sent_count_{0};
};

// Spins the processor for a few dozen cycles without giving the core away.
void SpinPause(int iterations) noexcept;

// Starts `work` on a new thread named "udp-train".
std::thread StartTrainThread(std::function<void()> work);

}  // namespace tessal::measurement
