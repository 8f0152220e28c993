// An inbound data-plane connection as the agent's acceptor hands it to a listener block: the
// channel the listener reads and writes measurement messages on, its socket for TCP statistics,
// and the two values the listener passes unchanged to the admission policy. The acceptor owns
// and closes it; listeners never do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/tcp_channel.h"

namespace tessal::measurement {

class TcpConnection {
 public:
  TcpConnection(std::shared_ptr<TcpChannel> channel, const void* admission_tag,
                std::int32_t admission_value) noexcept
      : channel_(std::move(channel)),
        admission_tag_(admission_tag),
        admission_value_(admission_value) {}

  TcpChannel& Channel() const noexcept { return *channel_; }
  const std::shared_ptr<TcpChannel>& SharedChannel() const noexcept { return channel_; }
  const void* AdmissionTag() const noexcept { return admission_tag_; }
  std::int32_t AdmissionValue() const noexcept { return admission_value_; }

 private:
  std::shared_ptr<TcpChannel> channel_;
  const void* admission_tag_;
  std::int32_t admission_value_;
};

// Registers `handle` of `listener` under `stream_id`, when the environment has a registry. The
// registration keeps the listener weakly: a connection handed over after the listener is gone
// is simply not served; one being served keeps the listener alive until it ends.
template <class Listener>
TcpResponders::Registration RegisterListener(
    const BlockEnv& env, std::uint32_t stream_id, std::weak_ptr<Listener> listener,
    boost::asio::awaitable<void> (*handle)(std::shared_ptr<Listener>,
                                           std::shared_ptr<TcpConnection>,
                                           corvan::core::CancelToken)) {
  if (!env.tcp_responders) return {};
  return env.tcp_responders->Register(
      stream_id,
      [listener, handle](std::shared_ptr<TcpConnection> connection,
                         corvan::core::CancelToken token) -> boost::asio::awaitable<void> {
        std::shared_ptr<Listener> self = listener.lock();
        if (!self) co_return;
        co_await handle(std::move(self), std::move(connection), std::move(token));
      });
}

}  // namespace tessal::measurement
