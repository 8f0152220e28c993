/*
 * Answers UDP echo requests that arrive through the session's multiplexer and keeps one row of
 * agent times per request. RunAsync only holds the stream id's registration open; the multiplexer
 * calls OnPacket for its deliveries until cancellation ends the wait and the registration goes out
 * of scope.
 */
#include "tessal/measurement/agent_side/udp_echo_listener.h"

#include <array>
#include <stdexcept>

#include "corvan/core/errors.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using protocol::UdpPacket;

namespace {

UdpMux& MuxOf(const BlockEnv& env) {
  if (!env.udp) throw core::InvalidOperation("the block environment has no UDP multiplexer");
  return *env.udp;
}

const protocol::StreamSpec& MsgStream(const protocol::KindSpec& kind) {
  const protocol::StreamSpec* stream = kind.FindStream("msg");
  if (stream == nullptr) throw std::invalid_argument("the kind has no msg stream");
  return *stream;
}

}  // namespace

UdpEchoListener::UdpEchoListener(const BlockEnv& env, const BlockSpec& spec)
    : BlockBase(env, spec),
      rows_(MsgStream(spec.Kind()), protocol::Side::Agent, kRows, env.log.get()),
      t2_column_(rows_.ColumnIndex("t2")),
      t3_column_(rows_.ColumnIndex("t3")) {}

asio::awaitable<void> UdpEchoListener::RunAsync(core::CancelToken token) {
  UdpMux& mux = MuxOf(Env());
  UdpMux::Registration registration =
      mux.Register(Spec().StreamId(), [this](UdpDelivery& delivery) { OnPacket(delivery); });
  co_await WaitUntilCancelledAsync(token);
}

void UdpEchoListener::OnPacket(UdpDelivery& delivery) {
  if (delivery.header.type != UdpPacket::kTypeEchoRequest) return;
  const std::int64_t t2 = delivery.received_us;
  delivery.Reply(UdpPacket::kTypeEchoReply);
  // Read straight after the reply and before the row is stored, so t3 - t2 covers the reply but
  // not the bookkeeping.
  const std::int64_t t3 = Env().clock->NowUs();
  std::array<std::int64_t, 2> values{};
  // Slots are chosen by column index, so the stream may declare t2 and t3 in either order.
  values[static_cast<std::size_t>(t2_column_)] = t2;
  values[static_cast<std::size_t>(t3_column_)] = t3;
  rows_.SetRow(delivery.header.seq, values);
}

}  // namespace tessal::measurement
