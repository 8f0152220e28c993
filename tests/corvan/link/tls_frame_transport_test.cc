/*
 * Checks how TlsFrameTransport writes frames to a TLS connection and reads them back, where a
 * frame is a four-byte little-endian length, a kind byte and the payload. One end of each pair is
 * the transport under test; the other stays a raw stream when a test has to see or forge single
 * bytes, or is wrapped in a second transport when whole frames are enough. WrapPeer takes the raw
 * stream away, so a test uses one form or the other after Connect. The recurring rule is
 * alignment: once a frame has been cut short in either direction the connection must close, which
 * shows as ObjectDisposed on sending and an empty result on receiving.
 */
#include "corvan/link/tls_frame_transport.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <array>
#include <boost/asio/socket_base.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "support/manual_time_source.h"

namespace corvan::link {
namespace {

using core::CancelSource;
using core::CancelToken;
using rpc::FrameKind;
using rpc::RpcFrame;
using rpc::SharedBytes;
using testing::ReadRaw;
using testing::RunOnExecutor;
using testing::WriteRaw;

// Gives reproducible bytes in which a shift or a loss shows. Seed 1 yields 1, 8, 15 and so on, and
// since 7 is odd, a value comes back only after 256 bytes.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Keeps the socket buffers small, so that a large frame cannot be written while the peer reads
// nothing.
void ShrinkBuffers(TlsStream& stream) {
  // Runs on the stream's own executor, so the socket is not touched from the test's thread.
  auto work = [](TlsStream& s) -> boost::asio::awaitable<void> {
    // Linux doubles the size it is given, but even so the buffers stay far below the
    // multi-megabyte frames used with them.
    s.lowest_layer().set_option(boost::asio::socket_base::send_buffer_size(16 * 1024));
    s.lowest_layer().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    co_return;
  };
  RunOnExecutor(stream.get_executor(), work(stream));
}

class TlsFrameTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }

  // The probe's side as a transport; the peer's side stays a raw stream unless wrapped too.
  void Connect(std::uint32_t max_frame = TlsFrameTransport::kDefaultMaxFrame) {
    Adopt(testing::MakeTlsPair(pool_), max_frame);
  }
  // As Connect, with small socket buffers on both sides.
  void ConnectWithSmallBuffers() {
    testing::TlsPair pair = testing::MakeTlsPair(pool_);
    ShrinkBuffers(*pair.client);
    ShrinkBuffers(*pair.server);
    Adopt(std::move(pair), TlsFrameTransport::kDefaultMaxFrame);
  }
  // Replaces the pair of an earlier call, so a test can connect afresh for each case in a loop.
  void Adopt(testing::TlsPair pair, std::uint32_t max_frame) {
    // Has to be read before the stream is moved into the transport, because pair.client is null
    // afterwards.
    local_fd_ = pair.client->lowest_layer().native_handle();
    peer_ = std::move(pair.server);
    local_ = std::make_shared<TlsFrameTransport>(std::move(pair.client), max_frame);
  }
  // Leaves peer_ null, so ReadRaw, WriteRaw and CloseRaw on it are over after this. The size limit
  // belongs to each transport; a test with a lower limit passes it here as well.
  std::shared_ptr<TlsFrameTransport> WrapPeer(
      std::uint32_t max_frame = TlsFrameTransport::kDefaultMaxFrame) {
    return std::make_shared<TlsFrameTransport>(std::move(peer_), max_frame);
  }

  // Blocks until the send has finished and rethrows its failure. A frame larger than the socket
  // buffers therefore needs a reader that is already running.
  void Send(TlsFrameTransport& transport, RpcFrame frame, CancelToken token = {}) {
    RunOnExecutor(pool_.GetExecutor(), transport.SendAsync(std::move(frame), token));
  }
  // An empty result means that the connection has ended; a cancellation is thrown instead.
  std::optional<RpcFrame> Receive(TlsFrameTransport& transport, CancelToken token = {}) {
    return RunOnExecutor(pool_.GetExecutor(), transport.ReceiveAsync(token));
  }
  void Dispose(TlsFrameTransport& transport) {
    RunOnExecutor(pool_.GetExecutor(), transport.DisposeAsync());
  }
  // A frame sent now is the next one `peer` receives: nothing of a refused frame went out, and
  // the transport still works.
  void ExpectTheNextFrameArrives(TlsFrameTransport& peer) {
    // Had a refused frame left even one byte behind, the peer would read its next header from the
    // wrong place and this text would not come out.
    Send(*local_, RpcFrame::FromText("{}"));
    const std::optional<RpcFrame> frame = Receive(peer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->data.AsText(), "{}");
  }

  core::IoPool pool_{4};
  // The raw end of the pair, null once WrapPeer has been called.
  std::unique_ptr<TlsStream> peer_;
  std::shared_ptr<TlsFrameTransport> local_;
  // Kept for asking the kernel about its queues, since the socket itself is inside local_.
  int local_fd_ = -1;
};

#if !defined(_WIN32)  // SIOCOUTQ: what the kernel still holds unsent
// Blocks until the bytes the peer sent have reached the local socket and have been read from it:
// the peer's kernel holds none unacknowledged, the local one none unread.
void WaitUntilTakenOffTheConnection(int peer_fd, int local_fd) {
  while (true) {
    int unacknowledged = 0;
    int unread = 0;
    // The order of the two queries matters. With nothing unacknowledged, the peer's bytes have
    // reached the local socket, so an empty local queue then means that they were read. Asked the
    // other way round, the local queue could be empty because the bytes had not arrived yet. A
    // failing ioctl ends the loop through the ASSERT.
    ASSERT_EQ(::ioctl(peer_fd, SIOCOUTQ, &unacknowledged), 0);
    ASSERT_EQ(::ioctl(local_fd, FIONREAD, &unread), 0);
    if (unacknowledged == 0 && unread == 0) return;
    std::this_thread::yield();
  }
}
#endif

TEST_F(TlsFrameTransportTest, WritesTheHeaderThenThePayload) {
  Connect();
  const auto text = Pattern(300, 1);
  Send(*local_, RpcFrame{FrameKind::Text, SharedBytes::CopyOf(text)});
  const auto binary = Pattern(17, 2);
  Send(*local_, RpcFrame{FrameKind::Binary, SharedBytes::CopyOf(binary)});

  // Five header bytes and 300 of payload.
  const auto first = ReadRaw(*peer_, 305);
  // 300 is 0x012C, so its low byte 2C comes first, then 01 and two zeros; the last byte is kind 0,
  // Text.
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 5),
            (std::vector<std::uint8_t>{0x2C, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 5, first.end()), text);
  const auto second = ReadRaw(*peer_, 22);
  // 17 is 0x11, followed by three zero bytes and kind 1, Binary. That the second header starts
  // right here shows that nothing lies between frames.
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.begin() + 5),
            (std::vector<std::uint8_t>{0x11, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin() + 5, second.end()), binary);
  Dispose(*local_);
}

TEST_F(TlsFrameTransportTest, CarriesAFrameOfExactlyTheMaximumBothWays) {
  Connect();
  auto peer = WrapPeer();
  const auto big = Pattern(TlsFrameTransport::kDefaultMaxFrame, 3);
  // The receive is started first because the send below blocks until the whole frame is written,
  // and a frame of this size needs a reader to drain the socket.
  auto received = core::Spawn(pool_.GetExecutor(), peer->ReceiveAsync({}));
  Send(*local_, RpcFrame{FrameKind::Binary, SharedBytes::CopyOf(big)});
  std::optional<RpcFrame> frame = received.Get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, FrameKind::Binary);
  EXPECT_TRUE(frame->data == SharedBytes::CopyOf(big));

  auto back = core::Spawn(pool_.GetExecutor(), local_->ReceiveAsync({}));
  Send(*peer, RpcFrame{FrameKind::Text, SharedBytes::CopyOf(big)});
  frame = back.Get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, FrameKind::Text);
  EXPECT_EQ(frame->data.size(), big.size());
  Dispose(*local_);
  Dispose(*peer);
}

TEST_F(TlsFrameTransportTest, RefusesToSendOneByteAboveTheMaximumAndWritesNothing) {
  // A limit of 1000 makes 1001 bytes the smallest frame that must be refused.
  Connect(1000);
  auto peer = WrapPeer(1000);
  try {
    Send(*local_, RpcFrame{FrameKind::Text, SharedBytes::CopyOf(Pattern(1001, 4))});
    FAIL() << "no failure";
  } catch (const core::InvalidOperation& error) {
    // The kind matters: InvalidOperation rejects this one frame, whereas ObjectDisposed would mean
    // that the transport is finished.
    EXPECT_STREQ(error.what(), "frame exceeds the maximum size");
  }
  ExpectTheNextFrameArrives(*peer);
  Dispose(*local_);
  Dispose(*peer);
}

TEST_F(TlsFrameTransportTest, ReceivedFramesCarryTheTimeTheirHeaderWasRead) {
  corvan::testing::ManualTimeSource time;
  // The pair is made by hand because Connect offers no way to pass a clock.
  testing::TlsPair pair = testing::MakeTlsPair(pool_);
  auto local = std::make_shared<TlsFrameTransport>(std::move(pair.client),
                                                   TlsFrameTransport::kDefaultMaxFrame, time);
  auto peer = std::make_shared<TlsFrameTransport>(std::move(pair.server),
                                                  TlsFrameTransport::kDefaultMaxFrame);
  // The clock moves 5 ms between the rounds, so a stamp taken once and reused would fail in the
  // second.
  for (int i = 0; i < 2; ++i) {
    auto received = core::Spawn(pool_.GetExecutor(), local->ReceiveAsync({}));
    Send(*peer, RpcFrame::FromText("{}"));
    const std::optional<RpcFrame> frame = received.Get();
    ASSERT_TRUE(frame.has_value());
    // The clock stands still while a frame is under way, so the stamp can be compared for
    // equality.
    EXPECT_EQ(frame->received, time.MonoNow()) << i;
    time.Advance(std::chrono::milliseconds(5));
  }
  // The stamp is no part of the frame's value.
  EXPECT_EQ((RpcFrame{FrameKind::Text, SharedBytes(std::string("{}")), time.MonoNow()}),
            RpcFrame::FromText("{}"));
  Dispose(*local);
  Dispose(*peer);
}

TEST_F(TlsFrameTransportTest, AMadeFrameAboveTheMaximumFailsAndWritesNothing) {
  Connect(1000);
  auto peer = WrapPeer(1000);
  // The frame's size is known only after this function has run, so the limit must be checked again
  // at that point, before the header is written.
  std::function<RpcFrame()> make = [] {
    return RpcFrame{FrameKind::Text, SharedBytes::CopyOf(Pattern(1001, 4))};
  };
  EXPECT_THROW(RunOnExecutor(pool_.GetExecutor(), local_->SendMadeAsync(std::move(make), {})),
               core::InvalidOperation);
  ExpectTheNextFrameArrives(*peer);
  Dispose(*local_);
  Dispose(*peer);
}

TEST_F(TlsFrameTransportTest, ABadHeaderClosesTheConnectionAndReceivesNothing) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 5> header;
  };
  // Each header has one fault: the first two have a valid kind, the last two a valid length of 1.
  // The length 2^32 - 1 also catches 32-bit arithmetic, where adding the five header bytes would
  // wrap to 4 and seem to fit.
  const std::vector<Case> cases = {
      {"length maximum + 1", {0xE9, 0x03, 0x00, 0x00, 0x00}},  // 1001 with a limit of 1000
      {"length 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"kind 2", {0x01, 0x00, 0x00, 0x00, 0x02}},
      {"kind 255", {0x01, 0x00, 0x00, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A bad header ends the connection, so each case needs a new one.
    Connect(1000);
    // The header is followed by as many bytes as a frame of the maximum would need.
    std::vector<std::uint8_t> bytes(c.header.begin(), c.header.end());
    const auto filler = Pattern(1001, 5);
    bytes.insert(bytes.end(), filler.begin(), filler.end());
    WriteRaw(*peer_, bytes);
    // A bad header is reported like the end of the connection, as an empty result and not as an
    // exception.
    EXPECT_FALSE(Receive(*local_).has_value());
    // The peer sees the connection end, and the transport stays closed.
    EXPECT_TRUE(ReadRaw(*peer_, 1).empty());
    EXPECT_FALSE(Receive(*local_).has_value());
    EXPECT_THROW(Send(*local_, RpcFrame::FromText("{}")), core::ObjectDisposed);
    Dispose(*local_);
  }
}

TEST_F(TlsFrameTransportTest, ThePeerClosingAnywhereEndsTheFrames) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> before_close;
    // How many whole frames must still be delivered before the end is reported.
    int frames_before;
  };
  std::vector<std::uint8_t> one_frame = {0x02, 0x00, 0x00, 0x00, 0x00, '{', '}'};
  // The header announces 10 bytes, but just four follow.
  std::vector<std::uint8_t> inside_payload = {0x0A, 0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"at the start", {}, 0},
      {"between two frames", one_frame, 1},
      {"inside a header", {0x02, 0x00, 0x00}, 0},
      {"after a header", {0x02, 0x00, 0x00, 0x00, 0x00}, 0},
      {"inside a payload", inside_payload, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect();
    if (!c.before_close.empty()) WriteRaw(*peer_, c.before_close);
    testing::CloseRaw(*peer_);
    // A frame that arrived whole is delivered although the peer has already closed.
    for (int i = 0; i < c.frames_before; ++i) EXPECT_TRUE(Receive(*local_).has_value());
    // The result is the same wherever the stream was cut, and a partial payload is not handed out.
    EXPECT_FALSE(Receive(*local_).has_value());
    Dispose(*local_);
  }
}

TEST_F(TlsFrameTransportTest, AZeroLengthFrameHasAnEmptyPayload) {
  Connect();
  // Two headers back to back, Binary and then Text. Waiting for a payload byte after the first
  // would swallow the start of the second.
  WriteRaw(*peer_, std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  std::optional<RpcFrame> first = Receive(*local_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, FrameKind::Binary);
  EXPECT_TRUE(first->data.empty());
  std::optional<RpcFrame> second = Receive(*local_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, FrameKind::Text);
  EXPECT_TRUE(second->data.empty());
  Dispose(*local_);
}

TEST_F(TlsFrameTransportTest, ConcurrentSendersProduceWholeFramesInLockOrder) {
  Connect();
  auto peer = WrapPeer();
  constexpr int kSenders = 6;
  constexpr int kFramesEach = 20;
  // The transport is a parameter and not a capture, so the coroutine's frame holds its own
  // reference to it.
  auto sender = [](std::shared_ptr<TlsFrameTransport> t, int id) -> boost::asio::awaitable<void> {
    for (int seq = 0; seq < kFramesEach; ++seq) {
      // Sizes from a few bytes to beyond one TLS record, so writes take several steps.
      std::vector<std::uint8_t> payload(
          3 + static_cast<std::size_t>((seq * 7919 + id * 104729) % 40000),
          static_cast<std::uint8_t>(id));
      // The 3 added to each size means that byte 1 exists even in the smallest payload: sender 0
      // starts with 3 bytes, and sender 1 with 104729 % 40000 + 3 = 24732, more than the 16384
      // bytes of a TLS record. Byte 0 keeps the sender's id.
      payload[1] = static_cast<std::uint8_t>(seq);
      RpcFrame frame{FrameKind::Binary, SharedBytes(std::move(payload))};
      co_await t->SendAsync(std::move(frame), {});
    }
  };
  std::vector<core::Task<void>> tasks;
  for (int id = 0; id < kSenders; ++id) {
    auto work = sender(local_, id);
    // A strand for each sender lets them run in parallel, so that they compete for the transport's
    // write lock.
    tasks.push_back(core::Spawn(pool_.MakeStrand(), std::move(work)));
  }
  std::array<int, kSenders> next_seq{};
  for (int i = 0; i < kSenders * kFramesEach; ++i) {
    const std::optional<RpcFrame> frame = Receive(*peer);
    ASSERT_TRUE(frame.has_value());
    const auto bytes = frame->data.Span();
    const int id = bytes[0];
    // Checked before id is used as an index into next_seq.
    ASSERT_LT(id, kSenders);
    // Every byte but the sequence number belongs to the same sender: no interleaving.
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k != 1) {
        ASSERT_EQ(bytes[k], id) << "frame " << i << " byte " << k;
      }
    }
    // A sender awaits each send before the next one, so its own frames must arrive in order;
    // between senders any order is allowed.
    EXPECT_EQ(bytes[1], next_seq[id]++);
  }
  // Collected after the reading, since the senders may be blocked until the peer has drained the
  // socket. Get also rethrows a send that failed.
  for (auto& task : tasks) task.Get();
  Dispose(*local_);
  Dispose(*peer);
}

#if !defined(_WIN32)  // SIOCOUTQ: what the kernel still holds unsent
TEST_F(TlsFrameTransportTest, AMadeFrameWaitsForItsTurnAndIsMadeOnceOrNotAtAll) {
  ConnectWithSmallBuffers();
  auto peer = WrapPeer();
  // A large frame holds the write lock while the peer reads nothing yet.
  const auto big = Pattern(4 * 1024 * 1024, 5);
  auto first =
      core::Spawn(pool_.GetExecutor(),
                  local_->SendAsync(RpcFrame{FrameKind::Binary, SharedBytes::CopyOf(big)}, {}));
  // It has the lock once its first bytes wait in the socket.
  for (int queued = 0; queued == 0;) {
    // Bytes waiting in the local socket's send queue show that the large frame is being written.
    ASSERT_EQ(::ioctl(local_fd_, SIOCOUTQ, &queued), 0);
    std::this_thread::yield();
  }
  // Atomic because the makers run on the pool's threads while the test reads the counts from its
  // own.
  std::atomic<int> made{0};
  std::atomic<int> cancelled_made{0};
  std::function<RpcFrame()> make = [&] {
    ++made;
    return RpcFrame::FromText("made");
  };
  std::function<RpcFrame()> never = [&] {
    ++cancelled_made;
    return RpcFrame::FromText("never");
  };
  auto second = core::Spawn(pool_.GetExecutor(), local_->SendMadeAsync(std::move(make), {}));
  CancelSource cancel;
  auto third =
      core::Spawn(pool_.GetExecutor(), local_->SendMadeAsync(std::move(never), cancel.Token()));
  // The third send is still waiting for its turn, so no byte of it is on the wire and the
  // cancellation leaves the transport usable, unlike one in the middle of a frame.
  cancel.Cancel();
  // This returns before the peer has read anything, so a cancelled sender does not have to wait
  // for the lock.
  EXPECT_THROW(third.Get(), core::OperationCanceled);
  // Reading the large frame lets the first send finish and pass the turn to the second.
  std::optional<RpcFrame> frame = Receive(*peer);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->data.size(), big.size());
  frame = Receive(*peer);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->data == SharedBytes(std::string("made")));
  first.Get();
  second.Get();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(cancelled_made.load(), 0);
  Dispose(*local_);
  Dispose(*peer);
}
#endif

TEST_F(TlsFrameTransportTest, ASendCancelledMidFrameBreaksTheTransport) {
  ConnectWithSmallBuffers();

  CancelSource cancel;
  auto big = Pattern(TlsFrameTransport::kDefaultMaxFrame, 6);
  auto sending = core::Spawn(
      pool_.GetExecutor(),
      local_->SendAsync(RpcFrame{FrameKind::Binary, SharedBytes(std::move(big))}, cancel.Token()));
  // The header has gone out; the payload cannot, as the peer reads no more.
  const auto header = ReadRaw(*peer_, 5);
  // The length bytes give 0x00800000, which is 8388608, the default maximum; kind 1 is Binary.
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x00, 0x01}));
  // With the header out, the frame cannot be withdrawn: the peer would take the bytes of a later
  // frame as the rest of this payload. Closing is the one way left to keep the stream unambiguous.
  cancel.Cancel();
  EXPECT_THROW(sending.Get(), core::OperationCanceled);

  // Broken: later sends fail at once, the reader ends, the peer sees the end of the stream.
  EXPECT_THROW(Send(*local_, RpcFrame::FromText("{}")), core::ObjectDisposed);
  EXPECT_FALSE(Receive(*local_).has_value());
  std::vector<std::uint8_t> rest;
  // Drains what was written before the cancellation. An empty or short chunk means that the stream
  // has ended.
  for (;;) {
    auto chunk = ReadRaw(*peer_, 64 * 1024);
    if (chunk.empty()) break;
    rest.insert(rest.end(), chunk.begin(), chunk.end());
    if (chunk.size() < 64 * 1024) break;
  }
  // Fewer bytes than the header announced, so the payload was never completed.
  EXPECT_LT(rest.size(), TlsFrameTransport::kDefaultMaxFrame);
  Dispose(*local_);
}

TEST_F(TlsFrameTransportTest, ASendThatFailsMidFrameBreaksTheTransport) {
  ConnectWithSmallBuffers();

  auto sending = core::Spawn(
      pool_.GetExecutor(),
      local_->SendAsync(
          RpcFrame{FrameKind::Binary, SharedBytes(Pattern(TlsFrameTransport::kDefaultMaxFrame, 7))},
          {}));
  // Having the header shows that the send is under way, so the close below falls inside the frame.
  EXPECT_EQ(ReadRaw(*peer_, 5).size(), 5u);
  testing::CloseRaw(*peer_);
  // Either of the two I/O kinds is accepted; an exception of another kind would leave the block
  // and fail the test.
  try {
    sending.Get();
    FAIL() << "the send did not fail";
  } catch (const core::IoError&) {
  } catch (const core::SocketError&) {
  }
  // The failed send has closed the transport for good, so the next one is refused at once and not
  // tried on the broken stream.
  EXPECT_THROW(Send(*local_, RpcFrame::FromText("{}")), core::ObjectDisposed);
  EXPECT_FALSE(Receive(*local_).has_value());
  Dispose(*local_);
}

TEST_F(TlsFrameTransportTest, DisposeIsIdempotentAndEndsReaderAndSenders) {
  Connect();
  // This receive has nothing to read, so it is the dispose that ends it, with an empty result and
  // not an exception.
  auto reading = core::Spawn(pool_.GetExecutor(), local_->ReceiveAsync({}));
  Dispose(*local_);
  EXPECT_FALSE(reading.Get().has_value());
  // A second dispose must return without throwing or waiting.
  Dispose(*local_);
  EXPECT_THROW(Send(*local_, RpcFrame::FromText("{}")), core::ObjectDisposed);
  EXPECT_FALSE(Receive(*local_).has_value());
  EXPECT_TRUE(ReadRaw(*peer_, 1).empty());
}

TEST_F(TlsFrameTransportTest, ACancelledReceiveEndsWithACancellation) {
  Connect();
  CancelSource cancel;
  // With a cancelled token the receive throws, so a caller can tell its own cancellation from the
  // end of the connection.
  auto reading = core::Spawn(pool_.GetExecutor(), local_->ReceiveAsync(cancel.Token()));
  cancel.Cancel();
  EXPECT_THROW(reading.Get(), core::OperationCanceled);
  // A token that is cancelled beforehand must fail the call too, and not leave it waiting for a
  // frame.
  CancelSource already;
  already.Cancel();
  EXPECT_THROW(Receive(*local_, already.Token()), core::OperationCanceled);
  Dispose(*local_);
}

#if !defined(_WIN32)  // SIOCOUTQ: what the kernel still holds unsent
TEST_F(TlsFrameTransportTest, AReceiveCancelledInsideAFrameNeverLeavesTheStreamMisaligned) {
  // The receive is cancelled once the first bytes of a frame have left the connection. Either it
  // had taken some of them, and the connection is closed, or they still wait in the TLS layer,
  // and the frame arrives whole when the rest comes.
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Which of the two outcomes occurs depends on timing, so several rounds are run and both are
  // accepted.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Connect();
    CancelSource cancel;
    auto reading = core::Spawn(pool_.GetExecutor(), local_->ReceiveAsync(cancel.Token()));
    // A header for 10 bytes with the first four of them, so the frame stays open whenever the
    // cancellation comes.
    WriteRaw(*peer_, std::vector<std::uint8_t>{0x0A, 0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4});
    WaitUntilTakenOffTheConnection(peer_->lowest_layer().native_handle(), local_fd_);
    cancel.Cancel();
    EXPECT_THROW(reading.Get(), core::OperationCanceled);

    bool closed = false;
    try {
      // Serves as the test of which outcome occurred: a closed transport refuses the send. If it
      // goes through, the frame stays unread at the peer and does not disturb the other direction.
      Send(*local_, RpcFrame::FromText("{}"));
    } catch (const core::ObjectDisposed&) {
      closed = true;
    }
    if (closed) {
      EXPECT_TRUE(ReadRaw(*peer_, 1).empty());
      EXPECT_FALSE(Receive(*local_).has_value());
    } else {
      // The missing six bytes complete the announced 10. If any of the earlier bytes had been
      // lost, they would not add up to this payload.
      WriteRaw(*peer_, std::vector<std::uint8_t>{5, 6, 7, 8, 9, 10});
      const std::optional<RpcFrame> frame = Receive(*local_);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->kind, FrameKind::Binary);
      EXPECT_TRUE(frame->data == SharedBytes::CopyOf(payload));
    }
    Dispose(*local_);
  }
}
#endif

// No byte of a frame has been sent when the receive is cancelled, so there is no alignment to lose
// and the connection must stay open.
TEST_F(TlsFrameTransportTest, AReceiveCancelledBetweenFramesKeepsTheConnection) {
  Connect();
  auto peer = WrapPeer();
  CancelSource cancel;
  auto reading = core::Spawn(pool_.GetExecutor(), local_->ReceiveAsync(cancel.Token()));
  cancel.Cancel();
  EXPECT_THROW(reading.Get(), core::OperationCanceled);
  // Received through the same transport, this shows that the cancelled receive took nothing from
  // the stream.
  Send(*peer, RpcFrame::FromText("{\"a\":1}"));
  const std::optional<RpcFrame> frame = Receive(*local_);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->data.AsText(), "{\"a\":1}");
  Dispose(*local_);
  Dispose(*peer);
}

}  // namespace
}  // namespace corvan::link
