/*
 * Checks that byte streams over loopback TCP, plain or TLS, arrive whole and in order, that a
 * cancelled read ends, and that a channel can change executors mid-stream. The fixture runs an I/O
 * pool and builds connected channel pairs. The tests spawn coroutines on each channel's own
 * executor while the test thread blocks in Get, so anything two ends need from each other must be
 * spawned before the first Get. Smaller tests at the end cover the link threads, the write size
 * for a paced rate and the page-aligned buffer.
 */
#include "tessal/measurement/tcp_channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "tcp_test_env.h"
#include "tessal/measurement/link_threads.h"
#include "tessal/measurement/page_buffer.h"
#include "tessal/measurement/tcp_bulk_io.h"

namespace tessal::measurement {
namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace link_testing = corvan::link::testing;
using asio::ip::tcp;
using testing::FailsWith;
using testing::FailureOf;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Unsigned arithmetic wraps, so the same seed gives the same bytes on every platform. Callers
  // give the two directions different seeds, so bytes delivered to the wrong side would not
  // compare equal.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of a generator with a power-of-two
    // modulus repeat quickly; the lowest one merely alternates.
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// Writes `bytes` in pieces of `piece`, each one WriteAsync.
asio::awaitable<void> WriteAllAsync(TcpChannel& channel, const std::vector<std::uint8_t>& bytes,
                                    std::size_t piece) {
  // The last piece may be shorter, and a piece larger than the data makes a single write. `piece`
  // must not be 0, or the loop would not advance. The channel and the bytes are held by reference,
  // so the caller keeps both alive until the coroutine ends.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    co_await channel.WriteAsync(asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                                {});
  }
}

// Reads `size` bytes with reads of at most `buffer` bytes, or fewer when the stream ends.
asio::awaitable<std::vector<std::uint8_t>> ReadAllAsync(TcpChannel& channel, std::size_t size,
                                                        std::size_t buffer) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> piece(buffer);
  while (got.size() < size) {
    // The read is bounded by the buffer and not by what is still missing, so the result can be
    // longer than `size`. Surplus bytes from the peer then show up as a mismatch in the caller's
    // comparison.
    const std::size_t count = co_await channel.ReadSomeAsync(asio::buffer(piece), {});
    if (count == 0) break;
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
  }
  co_return got;
}

class TcpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }

  // A connected pair of channels on strands of the pool, with TLS when `tls` (the client pinned
  // to the server's key); `bulk` sizes their buffers for bulk transfers.
  std::pair<std::shared_ptr<TcpChannel>, std::shared_ptr<TcpChannel>> Pair(bool tls, bool bulk) {
    // Port 0 lets the system pick a free port. The acceptor already listens once constructed, so
    // the blocking connect completes from the backlog before accept is called on the same thread.
    tcp::acceptor acceptor(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(pool_.MakeStrand());
    client.connect(acceptor.local_endpoint());
    tcp::socket server(pool_.MakeStrand());
    acceptor.accept(server);
    auto a = std::make_shared<TcpChannel>(std::move(client));
    auto b = std::make_shared<TcpChannel>(std::move(server));
    if (tls) {
      auto identity = link_testing::MakeSelfSigned();
      auto context =
          link_testing::MakeServerContext(identity.key.get(), identity.certificate.get());
      // A TLS 1.3 server by default sends session tickets after the handshake; a count of 0 keeps
      // those records out of the stream the tests go on to use.
      SSL_CTX_set_num_tickets(context->native_handle(), 0);
      const auto policy = corvan::link::PinPolicy::Pinned(identity.Pin());
      auto accepting =
          core::Spawn(b->Executor(), b->ServerHandshakeAsync(*context, core::CancelToken{}));
      auto connecting =
          core::Spawn(a->Executor(), a->ClientHandshakeAsync(DataLinkClientContext(), policy, {}));
      // Both handshakes are already under way here, as each needs the other's messages. Waiting
      // for both before leaving the block also keeps the policy and the identity alive while they
      // run.
      connecting.Get();
      accepting.Get();
      server_context_ = context;
    }
    if (bulk) {
      a->UseBulkBuffers();
      b->UseBulkBuffers();
    }
    return {a, b};
  }

  core::IoPool pool_{4};
  // Serves the acceptor's synchronous calls, so nothing has to run it; the sockets themselves live
  // on strands of the pool.
  asio::io_context blocking_;
  std::shared_ptr<asio::ssl::context> server_context_;
};

TEST_F(TcpChannelTest, WritesOfEverySizeArriveWholeAndInOrderBothWaysAtOnce) {
  struct Case {
    bool tls;
    bool bulk;
    std::size_t write_piece;
    std::size_t read_buffer;
  };
  const Case cases[] = {
      {false, false, 16384, 65536},
      {false, true, BulkIo::kSendBuffer, BulkIo::kReceiveBuffer},
      {true, false, 100, 17},  // many small records, read in pieces smaller than one
      {true, true, BulkIo::kSendBuffer, BulkIo::kReceiveBuffer},
      {true, true, 3 * 1024 * 1024, 4096},  // one write of many coalesced chunks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "tls" : "plain") + " write " + std::to_string(c.write_piece) +
                 " read " + std::to_string(c.read_buffer));
    auto [a, b] = Pair(c.tls, c.bulk);
    // The case with 100-byte writes gets less data: 200,000 bytes are already 2,000 writes and, at
    // 17 bytes a read, at least 11,765 reads. The 3 MiB piece exceeds the 3,000,000 bytes, so
    // there the whole pattern goes out in one WriteAsync.
    const auto forth = Pattern(c.tls && !c.bulk ? 200'000 : 3'000'000, 1);
    const auto back = Pattern(c.tls && !c.bulk ? 150'000 : 2'000'000, 2);
    // Each side writes and reads at the same time, as the echo and hold links do: neither may
    // wait for the other's reader.
    auto a_writes = core::Spawn(a->Executor(), WriteAllAsync(*a, forth, c.write_piece));
    auto a_reads = core::Spawn(a->Executor(), ReadAllAsync(*a, back.size(), c.read_buffer));
    auto b_writes = core::Spawn(b->Executor(), WriteAllAsync(*b, back, c.write_piece));
    auto b_reads = core::Spawn(b->Executor(), ReadAllAsync(*b, forth.size(), c.read_buffer));
    a_writes.Get();
    b_writes.Get();
    EXPECT_TRUE(b_reads.Get() == forth);
    EXPECT_TRUE(a_reads.Get() == back);
    // The end of the stream reads as 0, after everything sent before it.
    a->Close();
    // Asks for one byte more than was sent, so an empty result shows both that the stream ended
    // and that no stray byte followed the data.
    auto rest = core::Spawn(b->Executor(), ReadAllAsync(*b, 1, c.read_buffer)).Get();
    EXPECT_TRUE(rest.empty());
    b->Close();
  }
}

TEST_F(TcpChannelTest, APendingReadEndsWithTheCancellationOfItsToken) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto [a, b] = Pair(tls, true);
    core::CancelSource stop;
    auto reading = core::Spawn(
        a->Executor(),
        [](TcpChannel& channel, core::CancelToken token) -> asio::awaitable<std::size_t> {
          // The registration lives in the coroutine's frame, so it covers the whole read. The
          // cancellation may come before the coroutine reaches this line or while the read waits;
          // the test expects the same failure in both orders.
          core::CancelRegistration cancel = channel.CancelOn(token);
          std::vector<std::uint8_t> buffer(1024);
          co_return co_await channel.ReadSomeAsync(asio::buffer(buffer), token);
        }(*a, stop.Token()));
    // Nothing arrives; the read waits until the token goes.
    stop.Cancel();
    reading.BlockingWait();
    EXPECT_TRUE(FailsWith<core::OperationCanceled>(FailureOf(reading)));
    a->Close();
    b->Close();
  }
}

// Linux only: a Windows socket stays with the completion port of the context it was opened on, so
// the agent's move of a bulk link to a thread of its own is Linux's.
#if !defined(_WIN32)
TEST_F(TcpChannelTest, AChannelMovedToAThreadOfItsOwnRunsThereAndComesBack) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto [a, b] = Pair(tls, true);
    const asio::any_io_executor home = a->Executor();
    LinkThreads thread(1, "moved");
    auto move = [](TcpChannel& channel, asio::any_io_executor to) -> asio::awaitable<void> {
      channel.Rehome(to);
      co_return;
    };
    // The move is spawned on the channel's current executor and awaited before any read or write
    // starts, so no operation is in flight on the old executor when it changes.
    core::Spawn(home, move(*a, thread.Executor(0))).Get();
    const auto forth = Pattern(1'000'000, 3);
    auto sending =
        core::Spawn(a->Executor(),
                    [](TcpChannel& channel,
                       const std::vector<std::uint8_t>& bytes) -> asio::awaitable<std::thread::id> {
                      co_await WriteAllAsync(channel, bytes, BulkIo::kSendBuffer);
                      co_return std::this_thread::get_id();
                    }(*a, forth));
    // Reads while the send is still running: waiting for the send first could stall once the
    // socket buffers are full.
    EXPECT_TRUE(core::Spawn(b->Executor(), ReadAllAsync(*b, forth.size(), 65536)).Get() == forth);
    const std::thread::id ran_on = sending.Get();
    // Back where it came from, still the same stream.
    core::Spawn(a->Executor(), move(*a, home)).Get();
    // The thread stops after the channel has left it, and the stop runs on the pool, not on the
    // thread it waits for. The transfer that follows therefore shows that the channel no longer
    // needs that thread.
    core::Spawn(pool_.GetExecutor(), thread.StopAsync()).Get();
    const auto back = Pattern(300'000, 4);
    auto b_writes = core::Spawn(b->Executor(), WriteAllAsync(*b, back, 65536));
    EXPECT_TRUE(core::Spawn(a->Executor(), ReadAllAsync(*a, back.size(), 65536)).Get() == back);
    b_writes.Get();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    a->Close();
    b->Close();
  }
}
#endif

TEST(LinkThreadsTest, ALinkGetsAThreadOfItsOwnUpToTheProcessorCount) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 4
  // processors the expected counts for 0, 1, 2 and 100000 links are 1, 1, 2 and 4.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(LinkThreads::CountFor(0), 1u);
  EXPECT_EQ(LinkThreads::CountFor(1), 1u);
  EXPECT_EQ(LinkThreads::CountFor(2), std::min<std::size_t>(2, processors));
  EXPECT_EQ(LinkThreads::CountFor(100000), processors);

  core::IoPool pool(2);
  pool.Run();
  LinkThreads threads(3);
  ASSERT_EQ(threads.Count(), 3u);
  std::set<std::thread::id> seen;
  // Six indexes over three threads: 0 and 3 share one, as do 1 and 4, and 2 and 5.
  for (std::size_t i = 0; i < 6; ++i) {
    auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    seen.insert(core::Spawn(threads.Executor(i), where()).Get());
  }
  EXPECT_EQ(seen.size(), 3u) << "indexes wrap around the threads";
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  // Work queued before the stop still runs; the stop waits for it.
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(threads.Executor(i), [&ran] { ran.fetch_add(1); });
  }
  core::Spawn(pool.GetExecutor(), threads.StopAsync()).Get();
  EXPECT_EQ(ran.load(), 3);
}

TEST(BulkIoTest, APacedWriteCarriesTenMillisecondsOfTheRateWithinItsBounds) {
  struct Case {
    double bytes_per_second;
    std::size_t write;
  };
  // Ten milliseconds of 3,125,000 bytes a second are 31,250 bytes. At 100,000 a second they would
  // be 1,000, which is raised to the minimum, and at 1,250,000,000 they would be 12,500,000, which
  // is cut to the send buffer.
  const Case cases[] = {
      {0, BulkIo::kSendBuffer},              // unpaced
      {-1, BulkIo::kSendBuffer},             // unpaced
      {3'125'000, 31'250},                   // 25 Mbit/s
      {100'000, BulkIo::kMinPacedWrite},     // 0.8 Mbit/s: the smallest write
      {12'500'000, 125'000},                 // 100 Mbit/s
      {1'250'000'000, BulkIo::kSendBuffer},  // 10 Gbit/s: the largest write
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BulkIo::WriteSize(c.bytes_per_second), c.write) << c.bytes_per_second;
  }
}

TEST(PageBufferTest, StartsOnAPageAndKeepsItsBytesAsItGrows) {
  PageBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  const auto bytes = Pattern(10'000, 5);
  // 333 does not divide 10,000, so the loop makes 30 full appends and a last one of 10 bytes.
  // Alignment is checked after each, since growing may move the data to new memory.
  for (std::size_t at = 0; at < bytes.size(); at += 333) {
    buffer.Append(bytes.data() + at, std::min<std::size_t>(333, bytes.size() - at));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % PageBuffer::kPage, 0u);
  }
  ASSERT_EQ(buffer.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.data()));
  const std::uint8_t* kept = buffer.data();
  buffer.clear();
  buffer.Append(bytes.data(), 100);
  EXPECT_EQ(buffer.data(), kept) << "a cleared buffer keeps its memory";
  PageBuffer other(BulkIo::kReceiveBuffer);
  EXPECT_EQ(other.size(), BulkIo::kReceiveBuffer);
  // The two buffers trade contents and sizes: the 100 bytes go to `other`, and its full receive
  // size comes back to `buffer`.
  other.swap(buffer);
  EXPECT_EQ(other.size(), 100u);
  EXPECT_EQ(buffer.size(), BulkIo::kReceiveBuffer);
}

}  // namespace
}  // namespace tessal::measurement
