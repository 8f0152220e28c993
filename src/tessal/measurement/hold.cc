/*
 * Keeps one link to the agent open while the block runs, dials again after a retryable loss, and
 * logs the life of each connection as timed event rows. RunAsync owns the loop and the backoff.
 * For each open link HoldAsync races a reader, which logs echoes, against a writer, which sends
 * heartbeats, and turns the end of either into the outcome of the connection. Flush hands over the
 * rows logged since the last flush.
 */
#include "tessal/measurement/hold.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "corvan/core/backoff.h"
#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "corvan/core/task_scope.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/tcp_echo.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/measurement/tcp_link.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using protocol::TcpWire;

// The column indices are looked up once; ColumnIndex throws for a name the stream lacks, so a
// mismatched kind fails at construction and not at the first event.
HoldDialer::HoldDialer(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      link_env_(LinkEnvOf(Env())),
      log_(StreamOfKind(Spec().Kind(), "hold"), protocol::Side::Probe, kCapacity, Env().log.get()),
      ts_(log_.Rows().ColumnIndex("ts")),
      event_(log_.Rows().ColumnIndex("event")),
      lifetime_(log_.Rows().ColumnIndex("lifetime_ms")) {}

void HoldDialer::RecordEvent(std::int32_t event, std::int64_t time_us, std::int64_t connect_us) {
  // A reading before the connect time counts as age 0. Connected at 5,000,000 us and echoed at
  // 7,345,678 us gives 2345 ms, with the fraction cut off.
  const std::int64_t lifetime = std::max<std::int64_t>(0, (time_us - connect_us) / 1000);
  log_.Rows().Append({{ts_, time_us}, {event_, event}, {lifetime_, lifetime}});
}

asio::awaitable<void> HoldDialer::RunAsync(core::CancelToken token) {
  // The target is resolved once outside the try block, so a failure here ends the run and is not
  // retried.
  const std::uint16_t port = DialPort();
  (void)TargetEndpoint<asio::ip::tcp>(port);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const MonoClock& clock = *Env().clock;
  core::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  while (!token.IsCancellationRequested()) {
    std::int64_t connect_us = 0;
    bool connected = false;
    std::shared_ptr<TcpLink> link;
    std::exception_ptr failure;
    try {
      link = co_await TcpLink::OpenBoundedAsync(link_env_, executor, port, true, Spec().StreamId(),
                                                true, token);
      connect_us = clock.NowUs();
      connected = true;
      // Kept as designed: a link that opens resets the backoff, even one the agent then drops.
      backoff.Reset();
      RecordEvent(kUp, connect_us, connect_us);
      co_await HoldAsync(link->Channel(), connect_us, token);
    } catch (...) {
      // The failure is kept for later because a coroutine may not co_await inside a catch handler,
      // and the backoff wait below needs to.
      failure = std::current_exception();
    }
    if (link) link->Dispose();
    const bool stopped = token.IsCancellationRequested();
    if (!failure || (stopped && KindOf(failure) == FailureKind::Canceled)) {
      // The hold ends without a failure only when the block is being stopped, also when the
      // agent's close raced the stop.
      if (connected) RecordEvent(kStopped, clock.NowUs(), connect_us);
      co_return;
    }
    if (!IsRetryable(failure, stopped)) std::rethrow_exception(failure);
    // A dial that never came up leaves no row, so each lost row follows an up row.
    if (connected) RecordEvent(kLost, clock.NowUs(), connect_us);
    bool waited = true;
    try {
      co_await clock.Time().DelayAsync(backoff.Next(), token);
    } catch (const core::OperationCanceled&) {
      waited = false;
    }
    if (!waited) co_return;
  }
}

asio::awaitable<void> HoldDialer::HoldAsync(TcpChannel& channel, std::int64_t connect_us,
                                            core::CancelToken token) {
  // The scope's token follows the block's token, and scope.Cancel() lets whichever task ends first
  // stop the other.
  core::TaskScope scope(channel.Executor(), token);
  core::Task<void> reader = scope.Spawn(ReadAsync(channel, connect_us, scope.Token()));
  core::Task<void> writer = scope.Spawn(WriteAsync(channel, scope.Token()));
  std::vector<core::TaskBase> racing{reader, writer};
  const std::size_t first = co_await core::WhenAnyAsync(std::move(racing));
  scope.Cancel();
  // Both tasks have ended before the link may close.
  co_await scope.JoinAsync();
  std::exception_ptr result;
  try {
    // Joining the task that ended first brings out its exception; that one is the cause, and the
    // other task's error is often just a result of the cancellation.
    co_await (first == 0 ? reader : writer).JoinAsync();
  } catch (...) {
    result = std::current_exception();
  }
  // A clean end without a stop request means the peer closed, which has to become a failure or
  // RunAsync would log a stop and not reconnect.
  if (!result && !token.IsCancellationRequested()) {
    result = std::make_exception_ptr(core::IoError("the peer closed the connection"));
  }
  std::vector<core::Task<void>> tasks{reader, writer};
  const std::exception_ptr other = co_await JoinAllAsync(std::move(tasks), &IsJoinBenign);
  if (!result) result = other;
  if (result) std::rethrow_exception(result);
}

asio::awaitable<void> HoldDialer::WriteAsync(TcpChannel& channel, core::CancelToken token) {
  const MonoClock& clock = *Env().clock;
  std::vector<std::uint8_t> buffer(TcpWire::kEchoSize);
  std::int32_t counter = 0;
  core::PeriodicTimer timer(clock.Time(),
                            std::chrono::seconds(Spec().Params().GetInt64("heartbeat_s")));
  TcpMessageWriter writer(channel);
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    // The wait comes before the write, so a new link carries no heartbeat until the first tick.
    co_await timer.WaitForNextTickAsync(token);
    TcpWire::WriteEcho(buffer, counter, clock.NowUs());
    ++counter;
    co_await writer.WriteAsync(buffer, token);
  }
}

asio::awaitable<void> HoldDialer::ReadAsync(TcpChannel& channel, std::int64_t connect_us,
                                            core::CancelToken token) {
  const MonoClock& clock = *Env().clock;
  auto on_echo = [&](std::span<const std::uint8_t>) {
    RecordEvent(kEcho, clock.NowUs(), connect_us);
  };
  co_await ReadEachMessageAsync(channel, std::move(token), on_echo);
}

std::int32_t HoldDialer::Flush(FlushMode, std::int64_t) {
  // No ready test and a final take mean that no row is held back. The result is the number of
  // fragments shipped, 0 or 1.
  std::optional<protocol::RawStream> rows = log_.Take({}, true, DriverLog::kNoLimit);
  if (!rows) return 0;
  Ship(std::move(*rows), "ts");
  return 1;
}

}  // namespace tessal::measurement
