#include "tessal/measurement/tcp_bulk.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "corvan/core/wait_or_stopped.h"
#include "tessal/measurement/tcp_failures.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

namespace {

std::int64_t Param(const BlockSpec& spec, const char* name) { return spec.Params().GetInt64(name); }

}  // namespace

// Example: 16 streams, 600 s, 600 ms. `per_second` is 1000 / 600 = 1, so the formula gives 16 *
// 600 + 256 = 9856, but 1002 samples of 16 rows need 16032, and that is returned. Both terms stop
// at 262144, which keeps the cast in range.
std::int32_t TcpBulkDialer::BytesCapacity(std::int64_t streams, std::int64_t duration_s,
                                          std::int64_t sample_ms) noexcept {
  const std::int64_t per_second =
      sample_ms <= 1 ? 1000 : std::max<std::int64_t>(1, 1000 / sample_ms);
  const std::int64_t formula =
      std::clamp<std::int64_t>(streams * duration_s * per_second + 256, 1024, 262144);
  // The formula undercounts where the period does not divide a second; every sample until the
  // one final flush must fit.
  const std::int64_t samples = duration_s * 1000 / std::max<std::int64_t>(1, sample_ms) + 2;
  return static_cast<std::int32_t>(
      std::max(formula, std::min<std::int64_t>(262144, streams * samples)));
}

// Counts the samples of one link, since a block runs a single recorder: 10 s at 100 ms give 102,
// raised to kDefaultCapacity when that is larger.
std::int32_t TcpBulkDialer::TcpInfoCapacity(std::int64_t duration_s,
                                            std::int64_t sample_ms) noexcept {
  const std::int64_t samples = duration_s * 1000 / std::max<std::int64_t>(1, sample_ms) + 2;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(samples, TcpInfoRecorder::kDefaultCapacity, 262144));
}

// Members are initialised in the order the class declares them, so `streams_` must stand before
// `bytes_` and `counts_`, and `bytes_` before the column indexes. `streams_` is at least 1 because
// the rate is later divided by it.
TcpBulkDialer::TcpBulkDialer(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      link_env_(LinkEnvOf(Env())),
      streams_(static_cast<std::int32_t>(std::max<std::int64_t>(1, Param(Spec(), "streams")))),
      bytes_(StreamOfKind(Spec().Kind(), "bytes"), protocol::Side::Probe,
             BytesCapacity(streams_, Param(Spec(), "duration_s"), Param(Spec(), "sample_ms")),
             Env().log.get()),
      tcp_info_(Env().clock, Spec().Kind(), protocol::Side::Probe,
                TcpInfoCapacity(Param(Spec(), "duration_s"), Param(Spec(), "sample_ms")),
                Env().log.get()),
      counts_(std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(streams_))),
      ts_(bytes_.Rows().ColumnIndex("ts")),
      conn_(bytes_.Rows().ColumnIndex("conn")),
      bytes_column_(bytes_.Rows().ColumnIndex("bytes")) {}

asio::awaitable<void> TcpBulkDialer::RunAsync(core::CancelToken token) {
  // The links run on threads of their own, which end with the transfer.
  LinkThreads threads(LinkThreads::CountFor(static_cast<std::size_t>(streams_)));
  std::exception_ptr failure;
  try {
    co_await TransferAsync(threads, token);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await threads.StopAsync();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TcpBulkDialer::TransferAsync(LinkThreads& threads, core::CancelToken token) {
  const std::uint16_t port = DialPort();
  (void)TargetEndpoint<asio::ip::tcp>(port);
  const bool send = Spec().Params().GetString("direction") == "fwd";
  const auto duration = std::chrono::seconds(Param(Spec(), "duration_s"));
  const auto period = std::chrono::milliseconds(Param(Spec(), "sample_ms"));
  const bool tls = Spec().Params().GetBool("tls");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::ITimeSource& time = Env().clock->Time();

  // Every link at once, each on a link thread, spread over them.
  std::vector<core::Task<std::shared_ptr<TcpLink>>> opening;
  for (std::int32_t i = 0; i < streams_; ++i) {
    opening.push_back(core::Spawn(
        executor,
        TcpLink::OpenBoundedAsync(link_env_, threads.Executor(static_cast<std::size_t>(i)), port,
                                  tls, Spec().StreamId(), true, token)));
  }
  std::vector<std::shared_ptr<TcpLink>> links(static_cast<std::size_t>(streams_));
  std::exception_ptr failure;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    try {
      links[i] = co_await opening[i].JoinAsync();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (!failure && !IsBulkBenign(error)) failure = error;
    }
  }
  if (failure) {
    for (auto& link : links) {
      if (link) link->Dispose();
    }
    std::rethrow_exception(failure);
  }

  // The duration starts once every attempt has ended.
  core::CancelSource duration_source;
  duration_source.CancelAfter(time, duration, executor);
  core::CancelSource transfer{token, duration_source.Token()};
  const double mbps = Env().max_test_mbps / static_cast<double>(streams_);
  std::vector<core::Task<void>> transfers;
  core::Task<void> recorder;
  for (std::int32_t i = 0; i < streams_; ++i) {
    const auto& link = links[static_cast<std::size_t>(i)];
    if (!link) continue;
    TcpChannel& channel = link->Channel();
    transfers.push_back(core::Spawn(channel.Executor(),
                                    RunConnectionAsync(channel, i, send, transfer.Token(), mbps)));
    if (!recorder.Valid()) {
      // On the control pool, beside the link's thread: the statistics are read from the kernel,
      // and the recorder is joined before the link closes.
      recorder = core::Spawn(executor, tcp_info_.RunAsync(channel, period, transfer.Token()));
    }
  }
  core::Task<void> sampler = core::Spawn(executor, SampleAsync(period, transfer.Token()));

  // The transfer is over when every link has ended; the samplers do not keep it going.
  for (const auto& task : transfers) {
    try {
      co_await task.JoinAsync();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  transfer.Cancel();
  if (recorder.Valid()) co_await recorder.WaitAsync();
  co_await sampler.WaitAsync();
  if (!failure) Sample();
  for (auto& link : links) {
    if (link) link->Dispose();
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs one link in one direction and adds up its bytes in the counter of its index. Relaxed order
// is enough, as the counter guards no other data. An error that is not benign reaches RunAsync
// through the task.
asio::awaitable<void> TcpBulkDialer::RunConnectionAsync(TcpChannel& channel, std::int32_t index,
                                                        bool send, core::CancelToken token,
                                                        double mbps) {
  std::atomic<std::int64_t>& counter = counts_[static_cast<std::size_t>(index)];
  auto count = [&counter](std::size_t bytes) {
    counter.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  };
  std::exception_ptr failure;
  try {
    if (send) {
      co_await BulkIo::SendAsync(channel, count, Env().clock->Time(), token, mbps);
    } else {
      co_await BulkIo::ReceiveAsync(channel, count, token);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !IsBulkBenign(failure)) std::rethrow_exception(failure);
}

asio::awaitable<void> TcpBulkDialer::SampleAsync(std::chrono::nanoseconds period,
                                                 core::CancelToken token) {
  core::PeriodicTimer timer(Env().clock->Time(), period);
  while (!token.IsCancellationRequested() &&
         co_await core::WaitOrStopped(timer.WaitForNextTickAsync(token), token)) {
    Sample();
  }
}

void TcpBulkDialer::Sample() {
  const std::int64_t now = Env().clock->NowUs();
  // One sample under one lock: no flush sees part of it.
  bytes_.Rows().WithLock([&](RowStore::Access& rows) {
    // A stream whose link did not open gets its row too, so a sample adds exactly `streams_` rows,
    // as BytesCapacity assumes.
    for (std::int32_t i = 0; i < streams_; ++i) {
      const RowCell cells[] = {{ts_, now}, {conn_, i}, {bytes_column_, ByteCount(i)}};
      rows.Append(cells);
    }
  });
}

std::int32_t TcpBulkDialer::Flush(FlushMode, std::int64_t) {
  std::int32_t shipped = 0;
  for (;;) {
    std::optional<protocol::RawStream> rows = bytes_.Take({}, true, kMaxFragmentRows);
    if (!rows) break;
    protocol::RawStream info = tcp_info_.Rows().TakeNew(false);
    std::vector<protocol::RawStream> further;
    if (info.count > 0) further.push_back(std::move(info));
    Ship(std::move(*rows), "ts", std::move(further));
    ++shipped;
  }
  if (shipped > 0) return shipped;
  protocol::RawStream info = tcp_info_.Rows().TakeNew(false);
  if (info.count == 0) return 0;
  Ship(std::move(info), "ts");
  return 1;
}

}  // namespace tessal::measurement
