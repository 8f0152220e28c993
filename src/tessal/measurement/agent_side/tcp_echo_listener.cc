#include "tessal/measurement/agent_side/tcp_echo_listener.h"

#include <array>
#include <chrono>
#include <exception>

#include "corvan/core/task.h"
#include "tessal/measurement/tcp_link.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using protocol::TcpWire;

TcpEchoListener::TcpEchoListener(BlockEnv env, BlockSpec spec, bool record)
    : BlockBase(std::move(env), std::move(spec)) {
  if (record) {
    rows_ = std::make_unique<RowStore>(StreamOfKind(Spec().Kind(), "msg"), protocol::Side::Agent,
                                       kCapacity, Env().log.get());
    tcp_info_ =
        std::make_unique<TcpInfoRecorder>(Env().clock, Spec().Kind(), protocol::Side::Agent,
                                          TcpInfoRecorder::kDefaultCapacity, Env().log.get());
  }
}

asio::awaitable<void> TcpEchoListener::RunAsync(core::CancelToken token) {
  TcpResponders::Registration registration =
      RegisterListener<TcpEchoListener>(Env(), Spec().StreamId(), weak_from_this(), &EchoAsync);
  co_await WaitUntilCancelledAsync(token);
}

asio::awaitable<void> TcpEchoListener::EchoAsync(std::shared_ptr<TcpEchoListener> self,
                                                 std::shared_ptr<TcpConnection> connection,
                                                 core::CancelToken token) {
  core::CancelSource linked{token};
  TcpChannel& channel = connection->Channel();
  core::Task<void> sampler;
  if (self->tcp_info_) {
    const auto period = std::chrono::milliseconds(self->Spec().Params().GetInt64("tcp_info_ms"));
    sampler =
        core::Spawn(channel.Executor(), self->tcp_info_->RunAsync(channel, period, linked.Token()));
  }
  std::exception_ptr failure;
  try {
    co_await self->EchoLoopAsync(*connection, token);
  } catch (...) {
    failure = std::current_exception();
  }
  linked.Cancel();
  if (sampler.Valid()) co_await sampler.WaitAsync();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TcpEchoListener::EchoLoopAsync(TcpConnection& connection,
                                                     core::CancelToken token) {
  const MonoClock& clock = *Env().clock;
  DataPlaneCounters& counters = *Env().counters;
  TcpChannel& channel = connection.Channel();
  TcpMessageReader reader(channel);
  TcpMessageWriter writer(channel);
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    const auto message = co_await reader.ReadAsync(token);
    if (!message) co_return;
    const std::int64_t t2 = clock.NowUs();
    counters.packets_in.fetch_add(1, std::memory_order_relaxed);
    std::int32_t seq = 0;
    std::int64_t sent = 0;
    if (!TcpWire::TryReadEcho(*message, seq, sent)) {
      counters.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    if (Env().admission &&
        !Env().admission->AdmitTcp(connection.AdmissionTag(), connection.AdmissionValue(), t2)) {
      counters.dropped_rate_limited.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::int64_t t3 = clock.NowUs();
    // The writer copies the payload before the reader's buffer is read into again.
    co_await writer.WriteAsync(*message, token);
    counters.packets_out.fetch_add(1, std::memory_order_relaxed);
    if (rows_) {
      const std::array<std::int64_t, 2> values{t2, t3};
      rows_->SetRow(static_cast<std::int64_t>(static_cast<std::uint32_t>(seq)), values);
    }
  }
}

}  // namespace tessal::measurement
