// The agent's side of the "udp_echo" kind: UdpEchoListener answers each echo request in place, on
// the multiplexer's receive loop, and records its own receive and send times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/udp_mux.h"

namespace tessal::measurement {

// The agent's side: answers every echo request with its echo reply, in place.
class UdpEchoListener final : public BlockBase {
 public:
  static constexpr std::int32_t kRows = 32768;

  UdpEchoListener(const BlockEnv& env, const BlockSpec& spec);

  // Answers requests until `token` is cancelled, then ends normally. Needs no data session: each
  // reply is signed with the session that verified its request.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // The request handler: replies to an echo request and records t2 and t3 under its sequence
  // number; other types are ignored.
  void OnPacket(UdpDelivery& delivery);

  // t2 (receive time of each request) and t3 (right after its reply was handed to the socket).
  const RowStore& Rows() const noexcept { return rows_; }

 private:
  RowStore rows_;
  std::int32_t t2_column_;
  std::int32_t t3_column_;
};

}  // namespace tessal::measurement
