// The offset between an agent's monotonic clock and the probe's, so the agent can place the
// probe's timestamps on its own time line: request-reply rounds of "tessal.clock" give samples,
// and the estimate is the offset of the sample with the shortest round trip among the last 8.
// Each agent session has its own estimator; the agent connection runs the rounds (five at
// session start, then one at least every 30 s) and the fragment shipper stamps every chunk with
// the estimate.
//
//   ClockEstimator estimator;
//   co_await SyncClockAsync(rpc_session, env.clock, estimator, 5, token);   // or over a callback
//   log.Info("agent session up", {{"offset_us", estimator.OffsetUs()}});
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/result.h"
#include "corvan/rpc/rpc_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/protocol/messages.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::probe {

class ClockEstimator {
 public:
  static constexpr std::size_t kMaxSamples = 8;

  // Adds one round: `t0` and `t1` are the probe's clock before the request and after the reply,
  // `agent_us` the agent's reading in the reply, all in microseconds. The round trip is t1 - t0,
  // the offset agent_us - (t0 + t1) / 2 (the halving rounds toward zero), both computed wide and
  // saturated to 64 bits, so no reading an agent sends can overflow them. The estimate becomes the
  // offset of the sample with the smallest round trip among the last 8; the oldest wins a tie.
  void AddSample(std::int64_t t0, std::int64_t agent_us, std::int64_t t1);

  // The current estimate of agent clock minus probe clock, microseconds; 0 before the first
  // sample. Read at any time from any thread without the lock (a single untorn read).
  std::int64_t OffsetUs() const noexcept { return offset_us_.load(std::memory_order_relaxed); }

 private:
  struct Sample {
    std::int64_t round_trip_us;
    std::int64_t offset_us;
  };

  std::mutex mutex_;
  std::deque<Sample> samples_;  // oldest first
  std::atomic<std::int64_t> offset_us_{0};
};

// The agent's clock method.
inline constexpr char kClockMethod[] = "tessal.clock";

// What one "tessal.clock" request gives: the agent's result or the error that replaced it (a
// time-out, an error reply, an unreadable result, the session closing), and the probe's two
// readings of the round in microseconds: t0 in the params, taken as the request's bytes began to
// leave, and t1, taken as the reply's frame header was read, before it was parsed and dispatched.
struct ClockReply {
  corvan::core::Result<protocol::ClockResult> result;
  std::int64_t t0_us = 0;
  std::int64_t t1_us = 0;
};

// One round: calls `make_params` as the request is written (it reads t0 and returns the params
// carrying it) and gives the reply. Throws only for a failure of the request itself: a
// cancellation of `token`, a failed send.
using ClockRequest = std::function<boost::asio::awaitable<ClockReply>(
    std::function<protocol::ClockParams()> make_params, corvan::core::CancelToken token)>;

// Runs `rounds` clock rounds back to back over `request`: each sends {"probe_mono_us": t0} with
// t0 read from `clock` as the request leaves, and on a result adds the sample of t0, the agent's
// reading and t1. A round whose result is an error is skipped silently. A failure thrown by the
// request ends the rounds with that failure (OperationCanceled for a cancellation of `token`).
boost::asio::awaitable<void> SyncClockAsync(const ClockRequest& request,
                                            const measurement::MonoClock& clock,
                                            ClockEstimator& estimator, int rounds,
                                            corvan::core::CancelToken token);

// The same over an RPC session, each request with the session's default timeout (15 s): t0 is
// read under the transport's write lock right before the request's bytes are written, t1 when
// the reply's frame header was read (on the session's time source, which must be `clock`'s). The
// session, the clock and the estimator must outlive the rounds.
template <class T>
boost::asio::awaitable<void> SyncClockAsync(corvan::rpc::RpcSession<T>& session,
                                            const measurement::MonoClock& clock,
                                            ClockEstimator& estimator, int rounds,
                                            corvan::core::CancelToken token) {
  const ClockRequest request =
      [&session](std::function<protocol::ClockParams()> make_params,
                 corvan::core::CancelToken request_token) -> boost::asio::awaitable<ClockReply> {
    ClockReply reply;
    std::function<boost::json::value()> make = [&make_params, &reply] {
      const protocol::ClockParams params = make_params();
      reply.t0_us = params.probe_mono_us;
      return corvan::rpc::ToJsonValue(params);
    };
    typename corvan::rpc::RpcSession<T>::Stamps stamps;
    reply.result = co_await session.template RequestStampedAsync<protocol::ClockResult>(
        std::string(kClockMethod), std::move(make), std::move(request_token), stamps);
    reply.t1_us = measurement::MonoClock::ToUs(stamps.answered);
    co_return reply;
  };
  co_await SyncClockAsync(request, clock, estimator, rounds, std::move(token));
}

}  // namespace tessal::probe
