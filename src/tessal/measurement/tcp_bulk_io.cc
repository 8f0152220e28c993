/*
 * Moves bulk data over one channel, reporting byte counts through a callback. The sender compares
 * all bytes written with the time elapsed to hold a rate; the receiver discards what it reads.
 * Both keep a cancel registration for the whole loop, since it is what interrupts a pending read
 * or write.
 */
#include "tessal/measurement/tcp_bulk_io.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

asio::awaitable<void> BulkIo::SendAsync(TcpChannel& channel, OnBytes on_bytes,
                                        core::ITimeSource& time, core::CancelToken token,
                                        double mbps) {
  std::vector<std::uint8_t> buffer(kSendBuffer);
  std::mt19937_64 random(std::random_device{}());
  // Each 64-bit draw fills eight bytes, so the buffer size must stay a multiple of 8 or the inner
  // loop would write past the end.
  for (std::size_t i = 0; i < buffer.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8; ++j) buffer[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  const double rate = mbps * 1'000'000.0 * 0.125;  // bytes per second
  const core::MonoTime start = time.MonoNow();
  double sent = 0;
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    co_await channel.WriteAsync(asio::buffer(buffer), token);
    sent += static_cast<double>(kSendBuffer);
    on_bytes(kSendBuffer);
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(time.MonoNow() - start).count();
      // Measured against the whole transfer, so an overlong sleep is caught up later. With mbps at
      // 100 the rate is 12,500,000 bytes per second: two writes done after 0.5 ms are worth 2.62
      // ms, so ahead is 2.12 ms and the loop sleeps.
      const double ahead = sent / rate - elapsed;
      if (ahead > 0.002) {
        const auto wait = std::chrono::duration<double>(std::min(ahead, 0.05));
        co_await time.DelayAsync(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), token);
      }
    }
  }
}

asio::awaitable<void> BulkIo::ReceiveAsync(TcpChannel& channel, OnBytes on_bytes,
                                           core::CancelToken token) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    const std::size_t count = co_await channel.ReadSomeAsync(asio::buffer(buffer), token);
    if (count == 0) co_return;
    on_bytes(count);
  }
}

}  // namespace tessal::measurement
