#include "tessal/measurement/agent_side/icmp_echo_solo.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/wait_or_stopped.h"

namespace tessal::measurement {

namespace asio = boost::asio;

namespace {

// 100-ns ticks, the unit the period and the rest between requests are counted in.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// The IPv4 and ICMP headers that "size" counts besides the payload.
constexpr std::int64_t kHeadersSize = 28;

}  // namespace

IcmpEchoSolo::IcmpEchoSolo(BlockEnv env, BlockSpec spec)
    : IcmpEchoSolo(std::move(env), std::move(spec), &CreatePlatformIcmpSender) {}

IcmpEchoSolo::IcmpEchoSolo(BlockEnv env, BlockSpec spec, IcmpSenderFactory factory)
    : BlockBase(std::move(env), std::move(spec)),
      log_(*Spec().Kind().FindStream("msg"), protocol::Side::Probe, kLogRows, Env().log.get()),
      seq_column_(log_.Rows().ColumnIndex("seq")),
      size_column_(log_.Rows().ColumnIndex("size")),
      t1_column_(log_.Rows().ColumnIndex("t1")),
      t4_column_(log_.Rows().ColumnIndex("t4")),
      factory_(std::move(factory)) {}

asio::awaitable<void> IcmpEchoSolo::RunAsync(corvan::core::CancelToken token) {
  // The sender's socket and its waits live on one strand, whatever executor started the block.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(executor), PingLoopAsync(std::move(token)),
                          asio::use_awaitable);
}

asio::awaitable<void> IcmpEchoSolo::PingLoopAsync(corvan::core::CancelToken token) {
  const std::int64_t rate_hz = Spec().Params().GetInt64("rate_hz");
  const Ticks period(static_cast<std::int64_t>(1.0 / static_cast<double>(rate_hz) * 1e7));
  const std::int64_t size = Spec().Params().GetInt64("size");
  const std::vector<std::uint8_t> payload(
      size > kHeadersSize ? static_cast<std::size_t>(size - kHeadersSize) : 0, 0);
  if (!Env().peer_address) throw BlockFaultException("the peer's address is unknown");
  const asio::ip::address target = *Env().peer_address;
  const MonoClock& clock = *Env().clock;

  std::unique_ptr<IIcmpEchoSender> sender =
      factory_(co_await asio::this_coro::executor, clock.Time());
  while (!token.IsCancellationRequested()) {
    const std::int64_t t1 = clock.NowUs();
    std::optional<std::int64_t> t4;
    bool cancelled = false;
    try {
      const IcmpStatus status = co_await sender->SendAsync(target, payload, kReplyTimeout, token);
      if (status == IcmpStatus::Success) t4 = clock.NowUs();
    } catch (const IcmpPingError&) {
      // The facility could not ping: the row goes without t4.
    } catch (const corvan::core::OperationCanceled&) {
      cancelled = true;
    }
    if (cancelled) break;

    log_.Rows().WithLock([&](RowStore::Access& rows) {
      // The block is the only writer of its log: the row's number is the count before it.
      const std::int64_t seq = rows.Count();
      std::array<RowCell, 4> cells{RowCell{seq_column_, seq}, RowCell{size_column_, size},
                                   RowCell{t1_column_, t1}, RowCell{t4_column_, t4.value_or(0)}};
      rows.Append(std::span<const RowCell>(cells.data(), t4 ? 4 : 3));
    });

    const Ticks rest =
        period - std::chrono::duration_cast<Ticks>(std::chrono::microseconds(clock.NowUs() - t1));
    if (rest >= Ticks(1) &&
        !co_await corvan::core::WaitOrStopped(clock.Time().DelayAsync(rest, token), token)) {
      break;
    }
  }
}

std::int32_t IcmpEchoSolo::Flush(FlushMode, std::int64_t) {
  std::optional<protocol::RawStream> rows = log_.Take(nullptr, true, DriverLog::kNoLimit);
  if (!rows) return 0;
  Ship(std::move(*rows), "t1");
  return 1;
}

}  // namespace tessal::measurement
