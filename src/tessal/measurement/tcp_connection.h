// An inbound data-plane connection as the agent's acceptor hands it to a listener block: the
// channel the listener reads and writes measurement messages on, its socket for TCP statistics,
// and the two values the listener passes unchanged to the admission policy. The acceptor owns
// and closes it; listeners never do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvan/core/cancellation.h"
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

// A listener block's handler of one inbound connection; it runs on the connection's strand and
// ends when the listener is done with the connection.
using TcpResponder =
    std::function<boost::asio::awaitable<void>(TcpConnection&, corvan::core::CancelToken)>;

}  // namespace tessal::measurement
