#include "tessal/measurement/tcp_bulk_io.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "tessal/measurement/page_buffer.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

std::size_t BulkIo::WriteSize(double bytes_per_second) noexcept {
  if (!(bytes_per_second > 0)) return kSendBuffer;
  const double allowed = bytes_per_second * kPacedWriteSeconds;
  if (allowed >= static_cast<double>(kSendBuffer)) return kSendBuffer;
  return std::max(kMinPacedWrite, static_cast<std::size_t>(allowed));
}

asio::awaitable<void> BulkIo::SendAsync(TcpChannel& channel, OnBytes on_bytes,
                                        core::ITimeSource& time, core::CancelToken token,
                                        double mbps) {
  const double rate = mbps * 1'000'000.0 * 0.125;  // bytes per second
  const std::size_t write_size = WriteSize(rate);
  PageBuffer buffer((write_size + 7) / 8 * 8);
  std::mt19937_64 random(std::random_device{}());
  for (std::size_t i = 0; i < buffer.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8; ++j)
      buffer.data()[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  const core::MonoTime start = time.MonoNow();
  double sent = 0;
  channel.UseBulkBuffers();
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    co_await channel.WriteAsync(asio::buffer(buffer.data(), write_size), token);
    sent += static_cast<double>(write_size);
    on_bytes(write_size);
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(time.MonoNow() - start).count();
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
  PageBuffer buffer(kReceiveBuffer);
  channel.UseBulkBuffers();
  core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    const std::size_t count =
        co_await channel.ReadSomeAsync(asio::buffer(buffer.data(), buffer.size()), token);
    if (count == 0) co_return;
    on_bytes(count);
  }
}

}  // namespace tessal::measurement
