#include "tessal/measurement/agent_side/tcp_bulk_listener.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/link_threads.h"
#include "tessal/measurement/tcp_bulk.h"
#include "tessal/measurement/tcp_bulk_io.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

TcpBulkListener::TcpBulkListener(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      tcp_info_(Env().clock, Spec().Kind(), protocol::Side::Agent,
                TcpBulkDialer::TcpInfoCapacity(Spec().Params().GetInt64("duration_s"),
                                               Spec().Params().GetInt64("sample_ms")),
                Env().log.get()) {}

asio::awaitable<void> TcpBulkListener::RunAsync(core::CancelToken token) {
  block_token_ = token;
  TcpResponders::Registration registration =
      RegisterListener<TcpBulkListener>(Env(), Spec().StreamId(), weak_from_this(), &HandleAsync);
  co_await WaitUntilCancelledAsync(token);
}

asio::awaitable<void> TcpBulkListener::HandleAsync(std::shared_ptr<TcpBulkListener> self,
                                                   std::shared_ptr<TcpConnection> connection,
                                                   core::CancelToken token) {
  // The stream runs on a thread of its own and comes back to the acceptor's strand, which
  // closes it, before the thread ends.
  TcpChannel& channel = connection->Channel();
  const asio::any_io_executor home = channel.Executor();
  LinkThreads thread(1);
  channel.Rehome(NewStrand(thread.Executor(0)));
  std::exception_ptr failure;
  try {
    co_await ServeAsync(self, channel, home, token);
  } catch (...) {
    failure = std::current_exception();
  }
  auto back = [](TcpChannel& moved, asio::any_io_executor to) -> asio::awaitable<void> {
    moved.Rehome(to);
    co_return;
  };
  co_await core::Spawn(channel.Executor(), back(channel, home)).WaitAsync();
  co_await thread.StopAsync();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TcpBulkListener::ServeAsync(std::shared_ptr<TcpBulkListener> self,
                                                  TcpChannel& channel,
                                                  asio::any_io_executor control,
                                                  core::CancelToken token) {
  core::ITimeSource& time = self->Env().clock->Time();
  core::CancelSource limit;
  limit.CancelAfter(time, std::chrono::seconds(self->Spec().Params().GetInt64("duration_s") + 3),
                    control);
  core::CancelSource handler{token, self->block_token_, limit.Token()};
  core::Task<void> sampler;
  std::int32_t unclaimed = 0;
  if (self->started_.compare_exchange_strong(unclaimed, 1)) {
    // Beside the stream's thread, as on the probe's side.
    sampler = core::Spawn(
        control,
        self->tcp_info_.RunAsync(
            channel, std::chrono::milliseconds(self->Spec().Params().GetInt64("sample_ms")),
            handler.Token()));
  }
  DataPlaneCounters& counters = *self->Env().counters;
  const bool rev = self->Spec().Params().GetString("direction") == "rev";
  const double mbps =
      self->Env().max_test_mbps /
      static_cast<double>(std::max<std::int64_t>(1, self->Spec().Params().GetInt64("streams")));
  auto transfer = [](TcpChannel& on, DataPlaneCounters& counted, core::ITimeSource& clock,
                     core::CancelToken stop, bool sends, double rate) -> asio::awaitable<void> {
    if (sends) {
      auto count = [&counted](std::size_t) {
        counted.packets_out.fetch_add(1, std::memory_order_relaxed);
      };
      co_await BulkIo::SendAsync(on, count, clock, std::move(stop), rate);
    } else {
      auto count = [&counted](std::size_t) {
        counted.packets_in.fetch_add(1, std::memory_order_relaxed);
      };
      co_await BulkIo::ReceiveAsync(on, count, std::move(stop));
    }
  };
  std::exception_ptr failure;
  try {
    co_await core::Spawn(channel.Executor(),
                         transfer(channel, counters, time, handler.Token(), rev, mbps))
        .JoinAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && IsBulkBenign(failure)) failure = nullptr;
  handler.Cancel();
  if (sampler.Valid()) co_await sampler.WaitAsync();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessal::measurement
