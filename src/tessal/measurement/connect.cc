/*
 * Opens a link to the agent at a steady rate, closes it at once and records how long the set-up
 * took or how it failed. RunAsync paces the attempts one after another, AttemptAsync runs one
 * under its own time limit and appends its row, and Flush ships the rows gathered in the same log.
 * A failure that can be classified becomes a row; any other ends the block.
 */
#include "tessal/measurement/connect.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "corvan/core/errors.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/tcp_echo.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

// Ticks are 100 ns long: 60 per minute gives 10,000,000 ticks, 7 per minute 85,714,285 with the
// fraction dropped. The rate must be above zero.
ConnectDialer::Ticks ConnectDialer::IntervalOf(std::int64_t per_minute) noexcept {
  const double seconds = 60.0 / static_cast<double>(per_minute);
  return Ticks(static_cast<std::int64_t>(seconds * 10'000'000.0));
}

ConnectDialer::ConnectDialer(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      link_env_(LinkEnvOf(Env())),
      log_(StreamOfKind(Spec().Kind(), "conn"), protocol::Side::Probe, kCapacity, Env().log.get()),
      attempt_(log_.Rows().ColumnIndex("attempt")),
      ts_(log_.Rows().ColumnIndex("ts")),
      tcp_us_(log_.Rows().ColumnIndex("tcp_us")),
      tls_us_(log_.Rows().ColumnIndex("tls_us")),
      outcome_(log_.Rows().ColumnIndex("outcome")) {}

asio::awaitable<void> ConnectDialer::RunAsync(core::CancelToken token) {
  // The port and the peer address are both checked before the loop, so a block that cannot dial
  // faults at the start instead of recording failed attempts.
  port_ = DialPort();
  (void)TargetEndpoint<asio::ip::tcp>(port_);
  const Ticks interval = IntervalOf(Spec().Params().GetInt64("per_minute"));
  const auto timeout = std::chrono::milliseconds(Spec().Params().GetInt64("timeout_ms"));
  const bool tls = Spec().Params().GetBool("tls");
  const MonoClock& clock = *Env().clock;
  std::exception_ptr failure;
  try {
    while (!token.IsCancellationRequested()) {
      const std::int64_t start = clock.NowUs();
      co_await AttemptAsync(tls, timeout, start, token);
      // The interval runs from start to start. At 60 per minute an attempt of 200 ms leaves
      // 8,000,000 ticks, or 0.8 s. One that overruns the interval is followed at once by the next,
      // and missed starts are not made up.
      const Ticks rest = interval - Ticks((clock.NowUs() - start) * 10);
      if (rest >= Ticks(1)) co_await clock.Time().DelayAsync(rest, token);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && KindOf(failure) != FailureKind::Canceled) std::rethrow_exception(failure);
}

asio::awaitable<void> ConnectDialer::AttemptAsync(bool tls, std::chrono::nanoseconds timeout,
                                                  std::int64_t start_us, core::CancelToken token) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::CancelSource bound;
  bound.CancelAfter(Env().clock->Time(), timeout, executor);
  // Cancelled by the block's stop or by the time limit, whichever comes first.
  core::CancelSource attempt{token, bound.Token()};
  std::int64_t connect_us = 0;
  std::optional<std::int64_t> tls_us;
  std::int32_t outcome = 0;
  std::exception_ptr failure;
  try {
    std::shared_ptr<TcpLink> link = co_await TcpLink::OpenAsync(
        link_env_, executor, port_, tls, Spec().StreamId(), false, attempt.Token());
    connect_us = link->ConnectUs();
    tls_us = link->TlsUs();
    link->Dispose();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Both causes cancel the same attempt token, so the classifier is also told whether the block
    // itself was stopped. Without a class the failure goes on to RunAsync and no row is written.
    const std::optional<std::int32_t> classified =
        ConnectOutcome(failure, token.IsCancellationRequested());
    if (!classified) std::rethrow_exception(failure);
    outcome = *classified;
  }
  // One lock spans the append and the later cells, so a flush cannot take a half-filled row. The
  // attempt number is the sequence number that Append returns, hence set afterwards. Failed
  // attempts leave both durations unset.
  log_.Rows().WithLock([&](RowStore::Access& rows) {
    const RowCell cells[] = {{ts_, start_us}, {outcome_, outcome}};
    const std::int64_t seq = rows.Append(cells);
    rows.Set(seq, attempt_, seq);
    if (outcome == 0) {
      rows.Set(seq, tcp_us_, connect_us);
      if (tls_us) rows.Set(seq, tls_us_, *tls_us);
    }
  });
}

std::int32_t ConnectDialer::Flush(FlushMode, std::int64_t) {
  std::optional<protocol::RawStream> rows = log_.Take({}, true, DriverLog::kNoLimit);
  if (!rows) return 0;
  Ship(std::move(*rows), "ts");
  return 1;
}

}  // namespace tessal::measurement
