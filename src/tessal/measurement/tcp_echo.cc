/*
 * Keeps a stream of small timed messages going over a link that is reopened whenever it ends.
 * RunAsync opens a link, hands it to ExchangeAsync, closes it and waits out a backoff before the
 * next try. During an exchange the writer begins a row in echo_ for each request and the reader
 * completes it by sequence number, while a sampler fills tcp_info_. Both stores outlive the links,
 * and Flush drains them into fragments.
 */
#include "tessal/measurement/tcp_echo.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <random>
#include <vector>

#include "corvan/core/backoff.h"
#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "corvan/core/task_scope.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using protocol::TcpWire;

namespace {

std::chrono::milliseconds Millis(const BlockSpec& spec, const char* name) {
  return std::chrono::milliseconds(spec.Params().GetInt64(name));
}

}  // namespace

// The parameters have already been moved into the base when the members initialise, so these read
// Env() and Spec() instead.
TcpEchoDialer::TcpEchoDialer(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      link_env_(LinkEnvOf(Env())),
      echo_(Spec().Kind(), kCapacity, kWindowUs, true, Env().log.get()),
      tcp_info_(Env().clock, Spec().Kind(), protocol::Side::Probe,
                TcpInfoRecorder::kDefaultCapacity, Env().log.get()) {}

asio::awaitable<void> TcpEchoDialer::RunAsync(core::CancelToken token) {
  // The port and endpoint are resolved outside the try below, so an exception here ends the block
  // instead of being retried.
  const std::uint16_t port = DialPort();
  (void)TargetEndpoint<asio::ip::tcp>(port);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::ITimeSource& time = Env().clock->Time();
  core::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  while (!token.IsCancellationRequested()) {
    std::shared_ptr<TcpLink> link;
    // Kept for use after the handler, because C++ does not allow co_await inside a catch block and
    // the backoff wait has to follow.
    std::exception_ptr failure;
    try {
      const bool tls = Spec().Params().GetBool("tls");
      link = co_await TcpLink::OpenBoundedAsync(link_env_, executor, port, tls, Spec().StreamId(),
                                                true, token);
      // Kept as designed: a link that opens resets the backoff, even one the agent then drops.
      backoff.Reset();
      co_await ExchangeAsync(*link, token);
    } catch (...) {
      failure = std::current_exception();
    }
    if (link) link->Dispose();
    if (failure) {
      // A cancellation alone does not tell a stop from an open that ran out of time. Only the
      // block's own token does: if it is not cancelled, the loop goes on to the backoff.
      const bool stopped = token.IsCancellationRequested();
      if (stopped && KindOf(failure) == FailureKind::Canceled) co_return;
      if (!IsRetryable(failure, stopped)) std::rethrow_exception(failure);
    }
    bool waited = true;
    try {
      co_await time.DelayAsync(backoff.Next(), token);
    } catch (const core::OperationCanceled&) {
      waited = false;
    }
    if (!waited) co_return;
  }
}

asio::awaitable<void> TcpEchoDialer::ExchangeAsync(TcpLink& link, core::CancelToken token) {
  TcpChannel& channel = link.Channel();
  const auto period = Millis(Spec(), "tcp_info_ms");
  core::TaskScope scope(channel.Executor(), token);
  core::Task<void> reader = scope.Spawn(ReadRepliesAsync(channel, scope.Token()));
  core::Task<void> writer = scope.Spawn(WriteRequestsAsync(channel, scope.Token()));
  core::Task<void> sampler = scope.Spawn(tcp_info_.RunAsync(channel, period, scope.Token()));
  // The sampler is left out of the race: it ends at once on a platform without TCP statistics, and
  // would then end every link as soon as it opened.
  std::vector<core::TaskBase> racing{reader, writer};
  co_await core::WhenAnyAsync(std::move(racing));
  scope.Cancel();
  // Every task has ended before the link may close; then the first failure that is not part of
  // a link's normal end is raised.
  co_await scope.JoinAsync();
  // The order here ranks the failures: a reader's is raised before a writer's, even if the writer
  // failed earlier.
  std::vector<core::Task<void>> tasks{reader, writer, sampler};
  const std::exception_ptr failure = co_await JoinAllAsync(std::move(tasks), &IsJoinBenign);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TcpEchoDialer::WriteRequestsAsync(TcpChannel& channel,
                                                        core::CancelToken token) {
  const auto min = static_cast<std::int32_t>(Spec().Params().GetInt64("min"));
  const auto max = static_cast<std::int32_t>(Spec().Params().GetInt64("max"));
  // One buffer serves every request, so it must hold the largest size the loop can pick, including
  // the kEchoSize floor. Reuse works because each write is awaited before the next message is
  // built.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::max({min, max, static_cast<std::int32_t>(TcpWire::kEchoSize)})));
  // A rate of 3 gives 3,333,333 units, so a period of 333,333,300 ns.
  const std::int64_t rate_hz = Spec().Params().GetInt64("rate_hz");
  // 1 / rate seconds in 100-ns units, truncated.
  const std::chrono::nanoseconds period(10'000'000 / rate_hz * 100);
  std::mt19937 random(std::random_device{}());
  // The distribution requires its lower bound not to exceed the upper one and is built even when
  // no size is drawn, hence the ordering.
  std::uniform_int_distribution<std::int32_t> sizes(std::min(min, max), std::max(min, max));
  const MonoClock& clock = *Env().clock;
  core::PeriodicTimer timer(clock.Time(), period);
  TcpMessageWriter writer(channel);
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    co_await timer.WaitForNextTickAsync(token);
    // When min is not below max, every message has size min: 200 and 100 give 200.
    std::int32_t size = min >= max ? min : sizes(random);
    size = std::max(size, static_cast<std::int32_t>(TcpWire::kEchoSize));
    const std::int64_t t1 = clock.NowUs();
    // The row is begun before the write, so it exists by the time a reply can arrive. The same t1
    // goes into the row and onto the wire.
    const std::uint32_t seq = echo_.Begin(size, t1);
    const std::span<std::uint8_t> payload(buffer.data(), static_cast<std::size_t>(size));
    TcpWire::WriteEcho(payload, static_cast<std::int32_t>(seq), t1);
    co_await writer.WriteAsync(payload, token);
  }
}

asio::awaitable<void> TcpEchoDialer::ReadRepliesAsync(TcpChannel& channel,
                                                      core::CancelToken token) {
  const MonoClock& clock = *Env().clock;
  auto on_reply = [&](std::span<const std::uint8_t> message) {
    // The clock is read before parsing, so that decoding does not count as travel time. A message
    // that does not parse is dropped.
    const std::int64_t t4 = clock.NowUs();
    std::int32_t seq = 0;
    std::int64_t echoed_t1 = 0;
    if (TcpWire::TryReadEcho(message, seq, echoed_t1)) {
      // The cast undoes the writer's: sequence 4294967295 travels as -1 and comes back as
      // 4294967295.
      echo_.Complete(static_cast<std::uint32_t>(seq), t4, echoed_t1);
    }
  };
  co_await ReadEachMessageAsync(channel, std::move(token), on_reply);
}

std::int32_t TcpEchoDialer::Flush(FlushMode mode, std::int64_t) {
  std::optional<protocol::RawStream> echo =
      echo_.Take(Env().clock->NowUs(), mode == FlushMode::kFinal);
  // These rows are taken before the branch is chosen, so both branches must ship them when there
  // are some.
  protocol::RawStream info = tcp_info_.Rows().TakeNew(false);
  if (echo) {
    std::vector<protocol::RawStream> further;
    if (info.count > 0) further.push_back(std::move(info));
    Ship(std::move(*echo), "t1", std::move(further));
    return 1;
  }
  if (info.count > 0) {
    Ship(std::move(info), "ts");
    return 1;
  }
  return 0;
}

}  // namespace tessal::measurement
