// The agent's side of "udp_train": it learns where to send from the probe's opening packets, then
// paces the train from its own thread "udp-train" and records the sending time of every packet.
// The destination is taken only from an authenticated opening packet whose source address is the
// probe's own (the remote end of the control connection; the port may differ), and only once, so
// a replayed or forged opening cannot aim a train at anyone else.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/agent_side/train_sender.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/udp_mux.h"

namespace tessal::measurement {

class TrainListener final : public BlockBase {
 public:
  static constexpr std::chrono::seconds kPeerWait{5};
  static constexpr std::chrono::milliseconds kPeerPoll{50};

  // Where the train goes, as the first accepted opening packet told.
  struct Peer {
    std::shared_ptr<const DataSession> session;
    boost::asio::ip::udp::endpoint address;
    // The socket that received the opening packet; the train leaves from it.
    int socket_handle = -1;
  };

  // Decides per sequence number whether a packet reaches the socket; a packet it holds back is
  // counted and recorded as sent, as if the network had lost it. For tests of loss.
  using Delivery = std::function<bool(std::uint32_t seq)>;

  TrainListener(BlockEnv env, BlockSpec spec, Delivery delivery = nullptr);
  // Cancels and joins a train still being sent.
  ~TrainListener() override;

  // Waits for the probe's opening packet (at most 5 s, else BlockFaultException "the peer's
  // address is unknown"), sends the train for "duration_s" seconds and ends when it is over. A
  // failure of the sender is raised here.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // The session and address of the first accepted opening packet, polled every 50 ms on the block
  // clock's time source until a monotonic deadline 5 s ahead.
  boost::asio::awaitable<Peer> WaitForPeerAsync(corvan::core::CancelToken token);

  // The paced sender; runs on the "udp-train" thread.
  void SendTrain(const Peer& peer, std::chrono::duration<double> duration,
                 const corvan::core::CancelToken& token);

  // Whether an opening packet was accepted: the train's destination is known.
  bool PeerKnown() const;

  // Train packets the socket took so far; readable from any thread.
  std::int64_t SentCount() const noexcept { return sent_count_.load(std::memory_order_acquire); }
  RowStore& Rows() noexcept { return rows_; }

 private:
  void OnOpening(UdpDelivery& delivery);

  RowStore rows_;
  std::int32_t size_column_;
  std::int32_t t_send_column_;
  Delivery delivery_;
  std::atomic<std::int64_t> sent_count_{0};

  mutable std::mutex peer_mutex_;
  std::optional<Peer> peer_;
  bool accepting_ = true;

  corvan::core::CancelSource train_stop_;
  std::thread train_;
};

}  // namespace tessal::measurement
