/*
 * Checks how a TCP link is opened and how the agent's acceptor receives it, over real loopback
 * sockets. An open connects, does the TLS handshake if asked, and then sends a hello that names
 * the session and the stream; the acceptor checks the hello and hands the connection to the
 * responder of that stream. Opens run on the pool while the test thread plays the other end with
 * blocking sockets. Timeouts run on a manual clock, so a test must see the alarm armed before it
 * advances the time.
 */
#include "tessal/measurement/tcp_link.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/emulation.h"
#include "support/link/tls_test_util.h"
#include "support/manual_time_source.h"
#include "tcp_test_env.h"
#include "tessal/measurement/agent_side/tcp_acceptor.h"
#include "tessal/measurement/tcp_info.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {
namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace link_testing = corvan::link::testing;
using asio::ip::tcp;
using testing::FailsWith;
using testing::FailureOf;
using testing::TcpTestAgent;

constexpr std::uint32_t kStream = 42;

// Echoes every message of the connection until it ends.
asio::awaitable<void> EchoResponder(std::shared_ptr<TcpConnection> connection,
                                    core::CancelToken token) {
  TcpMessageReader reader(connection->Channel());
  TcpMessageWriter writer(connection->Channel());
  // Held until the coroutine returns, so that a cancel can reach the channel during a pending read
  // or write.
  core::CancelRegistration cancel = connection->Channel().CancelOn(token);
  for (;;) {
    auto message = co_await reader.ReadAsync(token);
    if (!message) co_return;
    std::vector<std::uint8_t> copy(message->begin(), message->end());
    co_await writer.WriteAsync(copy, token);
  }
}

// Sends one message over the link and reads its echo.
asio::awaitable<std::vector<std::uint8_t>> RoundTripAsync(TcpLink& link,
                                                          std::vector<std::uint8_t> payload) {
  // A link that ends without an echo gives an empty vector. The payload must therefore not be
  // empty, or a lost echo would look like a good one.
  TcpMessageReader reader(link.Channel());
  TcpMessageWriter writer(link.Channel());
  co_await writer.WriteAsync(payload, {});
  auto echo = co_await reader.ReadAsync({});
  if (!echo) co_return std::vector<std::uint8_t>{};
  co_return std::vector<std::uint8_t>(echo->begin(), echo->end());
}

// Each test gets its own pool and clock. Four pool threads carry the links and the agent, which
// leaves the test thread free to block in accept, read or Get.
class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }

  // The open proceeds on the pool after this returns. Tests that play the server accept first and
  // call Get or FailureOf afterwards, since those wait for the open to finish.
  core::Task<std::shared_ptr<TcpLink>> Open(const LinkEnv& env, std::uint16_t port, bool tls,
                                            bool announce = true, core::CancelToken token = {}) {
    return core::Spawn(pool_.GetExecutor(), TcpLink::OpenAsync(env, pool_.GetExecutor(), port, tls,
                                                               kStream, announce, token));
  }

  // Opens a link to `agent` and checks that a message makes the round trip.
  void ExpectRoundTrip(const LinkEnv& env, TcpTestAgent& agent, bool tls) {
    auto link = Open(env, agent.Port(), tls).Get();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(link);
    EXPECT_GE(link->ConnectUs(), 0);
    // The handshake time exists exactly when there was a handshake.
    EXPECT_EQ(link->TlsUs().has_value(), tls);
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
    // Reads and writes run on the channel's own executor, not on the test thread.
    auto echo = core::Spawn(link->Channel().Executor(), RoundTripAsync(*link, payload)).Get();
    EXPECT_EQ(echo, payload);
    link->Dispose();
  }

  core::IoPool pool_{4};
  corvan::testing::ManualTimeSource time_;
  // Built from time_, so it has to be declared after it.
  MonoClock clock_{time_};
  asio::io_context blocking_;  // blocking sockets of the test thread
};

TEST_F(TcpLinkTest, PlainAndTlsLinksReachTheResponderOfTheirStreamOnBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(address) + (tls ? " tls" : " plain"));
      TcpTestAgent agent(pool_, time_, asio::ip::make_address(address));
      auto registration = agent.Responders()->Register(kStream, EchoResponder);
      const LinkEnv env = testing::ProbeLinkEnv(clock_, asio::ip::make_address(address),
                                                agent.Session(), agent.Pin());
      ExpectRoundTrip(env, agent, tls);
      // Stopped before the counters are read, so that they no longer change.
      agent.Stop();
      EXPECT_EQ(agent.Seen().served.load(), 1);
      EXPECT_EQ(agent.Seen().refused.load(), 0);
    }
  }
}

// Four certificates over one key, namely a plain one, one that ended a day ago, one with another
// name and one issued by an authority, must all pass with the same pin. Dates, names and issuers
// play no part.
TEST_F(TcpLinkTest, TheKeyDecidesWhateverTheCertificateSays) {
  const auto key = link_testing::GenerateP256Key();
  const auto authority_key = link_testing::GenerateP256Key();
  link_testing::CertificateOptions authority_options;
  authority_options.is_authority = true;
  authority_options.common_name = "test authority";
  const auto authority = link_testing::MakeCertificate(authority_key.get(), authority_key.get(),
                                                       nullptr, authority_options);
  link_testing::CertificateOptions expired;
  // Valid from 48 hours ago until 24 hours ago, so over by a full day whenever the test runs.
  expired.not_before = -std::chrono::hours(48);
  expired.not_after = -std::chrono::hours(24);
  link_testing::CertificateOptions other_name;
  other_name.common_name = "elsewhere.example";
  std::vector<link_testing::X509Ptr> certificates;
  certificates.push_back(link_testing::MakeCertificate(key.get(), key.get(), nullptr));
  certificates.push_back(link_testing::MakeCertificate(key.get(), key.get(), nullptr, expired));
  certificates.push_back(link_testing::MakeCertificate(key.get(), key.get(), nullptr, other_name));
  certificates.push_back(
      link_testing::MakeCertificate(key.get(), authority_key.get(), authority.get()));
  // Taken from the first certificate alone. It fits the other three because the pin depends on the
  // key they share.
  const std::vector<std::uint8_t> pin = link_testing::PinOf(certificates.front().get());
  for (const auto& certificate : certificates) {
    TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"),
                       testing::MakeTestSession(),
                       link_testing::MakeServerContext(key.get(), certificate.get()));
    auto registration = agent.Responders()->Register(kStream, EchoResponder);
    ExpectRoundTrip(
        testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"), agent.Session(), pin),
        agent, true);
  }
  // The authority's own key is in the chain the server sends, but only the leaf counts.
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"), testing::MakeTestSession(),
                     link_testing::MakeServerContext(key.get(), certificates.back().get(),
                                                     std::array<X509*, 1>{authority.get()}));
  // The pin matches a certificate that is really in the chain, so a check that accepted any member
  // of the chain would let this open through.
  const auto failure =
      FailureOf(Open(testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"),
                                           agent.Session(), link_testing::PinOf(authority.get())),
                     agent.Port(), true));
  EXPECT_TRUE(FailsWith<core::AuthenticationError>(failure));
}

TEST_F(TcpLinkTest, AnotherKeyOrAPinOfTheWrongLengthFailsTheHandshake) {
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  auto registration = agent.Responders()->Register(kStream, EchoResponder);
  const auto other = link_testing::MakeSelfSigned();
  std::vector<std::uint8_t> short_pin = agent.Pin();
  short_pin.pop_back();
  std::vector<std::uint8_t> long_pin = agent.Pin();
  long_pin.push_back(0);
  // A foreign key of the right length, then the right pin one byte short, one byte long, and an
  // empty one. An empty pin is still a pin: it matches nothing, unlike the missing pin of the next
  // test.
  const std::vector<std::vector<std::uint8_t>> pins{other.Pin(), short_pin, long_pin, {}};
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin.size());
    const auto env =
        testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"), agent.Session(), pin);
    EXPECT_TRUE(FailsWith<core::AuthenticationError>(FailureOf(Open(env, agent.Port(), true))));
  }
  agent.Stop();
  // The dialing side gives up during the handshake, before any hello, so no responder is started.
  EXPECT_EQ(agent.Seen().served.load(), 0);
}

TEST_F(TcpLinkTest, WithoutAPinAnyCertificateIsAccepted) {
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  auto registration = agent.Responders()->Register(kStream, EchoResponder);
  // nullopt switches the key check off altogether; TLS itself still runs.
  ExpectRoundTrip(testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"),
                                        agent.Session(), std::nullopt),
                  agent, true);
}

// The session is asked for only after the handshake, because the hello is the first thing sent
// over the finished channel. A failure at that point must still close the socket.
TEST_F(TcpLinkTest, AnnouncingWithoutADataSessionFailsAfterTheHandshakeAndCloses) {
  const auto tls_identity = link_testing::MakeSelfSigned();
  link_testing::TlsTestServer server(
      pool_.GetExecutor(), asio::ip::make_address("127.0.0.1"),
      link_testing::MakeServerContext(tls_identity.key.get(), tls_identity.certificate.get()));
  const auto env = testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"), nullptr,
                                         tls_identity.Pin());
  auto opening = Open(env, server.Port(), true);
  // The server's half of the handshake has to run while the open is pending. Waiting for the
  // failure first would block, since the open cannot get that far alone.
  auto accepted = testing::AcceptTls(server, pool_.GetExecutor());
  ASSERT_TRUE(accepted) << "the handshake completed before the session was asked for";
  const auto failure = FailureOf(opening);
  ASSERT_TRUE(FailsWith<core::InvalidOperation>(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const core::InvalidOperation& error) {
    // The text tells this failure from any other InvalidOperation an open might raise.
    EXPECT_STREQ(error.what(), "no data session");
  }
  // No bytes come back once the other end has closed, and it also shows that no hello was sent.
  EXPECT_TRUE(link_testing::ReadRaw(*accepted, 1).empty()) << "the socket stayed open";

  // Without announce no session is needed.
  auto plain = Open(env, server.Port(), true, false);
  auto second = testing::AcceptTls(server, pool_.GetExecutor());
  ASSERT_TRUE(second);
  EXPECT_FALSE(FailureOf(plain));
}

// The server accepts the TCP connection but never answers the handshake, so the open hangs until
// something cancels it.
TEST_F(TcpLinkTest, CancellingDuringTheHandshakeOrRunningOutTheBoundClosesTheSocket) {
  tcp::acceptor silent(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto env =
      testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"), testing::MakeTestSession(),
                            link_testing::MakeSelfSigned().Pin());
  {
    core::CancelSource cancel;
    auto opening = Open(env, silent.local_endpoint().port(), true, true, cancel.Token());
    // Accepting before the cancel makes sure that the connection exists and the cancel falls into
    // the handshake, not into the connect.
    tcp::socket server = silent.accept();
    cancel.Cancel();
    EXPECT_TRUE(FailsWith<core::OperationCanceled>(FailureOf(opening)));
    // What the client sent for its handshake may still lie in the socket. It is read and thrown
    // away until the stream ends, and the end must be a close.
    std::array<std::uint8_t, 512> sink{};
    boost::system::error_code error;
    while (!error) server.read_some(asio::buffer(sink), error);
    EXPECT_EQ(error, asio::error::eof);
  }
  {
    core::CancelSource caller;
    auto opening = core::Spawn(
        pool_.GetExecutor(),
        TcpLink::OpenBoundedAsync(env, pool_.GetExecutor(), silent.local_endpoint().port(), true,
                                  kStream, true, caller.Token()));
    tcp::socket server = silent.accept();
    // The bound's alarm must be armed before the clock moves. Otherwise it would be set 10 s after
    // the new time, and the open would never end.
    time_.WaitForPending(1);
    time_.Advance(TcpLink::kOpenBound);
    EXPECT_TRUE(FailsWith<core::OperationCanceled>(FailureOf(opening)));
    // The bound ends the open without touching the caller's token, so a caller can tell an attempt
    // that ran out of time from its own stop.
    EXPECT_FALSE(caller.IsCancellationRequested());
  }
}

TEST_F(TcpLinkTest, HellosCarryTheStreamIdAndAFreshNonceEachTime) {
  tcp::acceptor raw(blocking_, tcp::endpoint(asio::ip::make_address("::1"), 0));
  const auto session = testing::MakeTestSession();
  const auto env =
      testing::ProbeLinkEnv(clock_, asio::ip::make_address("::1"), session, std::nullopt);
  std::vector<std::array<std::uint8_t, 47>> hellos;
  for (int i = 0; i < 2; ++i) {
    auto opening = Open(env, raw.local_endpoint().port(), false);
    tcp::socket server = raw.accept();
    std::array<std::uint8_t, 47> hello{};
    // Blocks until all 47 bytes of the hello are there, however the socket splits them.
    asio::read(server, asio::buffer(hello));
    hellos.push_back(hello);
    // The raw server never replies, so the open is done once the hello is written; it does not
    // wait for the agent's verdict.
    EXPECT_FALSE(FailureOf(opening));
  }
  const SingleSession sessions(session);
  for (const auto& hello : hellos) {
    std::uint32_t stream_id = 0;
    // The agent's own check is applied to the captured bytes, so writer and checker are held to
    // the same format.
    EXPECT_EQ(CheckHello(hello, sessions, stream_id), HelloCheck::Accepted);
    EXPECT_EQ(stream_id, kStream);
  }
  // Session and stream are the same in both hellos. The 32 bytes from offset 15 on hold the nonce
  // and the tag, and must differ from one hello to the next.
  EXPECT_NE(std::vector<std::uint8_t>(hellos[0].begin() + 15, hellos[0].end()),
            std::vector<std::uint8_t>(hellos[1].begin() + 15, hellos[1].end()));
}

TEST_F(TcpLinkTest, AClosedPortFailsTheConnectWithTheSocketError) {
  // The port is taken from an acceptor that is closed again at the end of the block, which gives a
  // number where nobody listens.
  std::uint16_t port = 0;
  {
    tcp::acceptor closed(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = closed.local_endpoint().port();
  }
  const auto env = testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"),
                                         testing::MakeTestSession(), std::nullopt);
  const auto failure = FailureOf(Open(env, port, false));
  ASSERT_TRUE(FailsWith<core::SocketError>(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const core::SocketError& error) {
    // The exception keeps the system's own number, which the outcome of a connect is later decided
    // by.
    EXPECT_EQ(error.ErrorNumber(), ECONNREFUSED);
  }
}

// Takes every descriptor the process may still open, under a low soft limit, and gives them
// back (and the limit) when it goes. The sanitizers' runtime needs descriptors of its own (the
// vptr check probes memory through a pipe), so the tests that use it do not run under them.
class DescriptorsExhausted {
 public:
  static bool Usable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
  }

  // Saves the limit, lowers it and then duplicates stderr until the system refuses, which leaves
  // no free descriptor for the whole process, pool threads included.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // The soft limit only goes down: 1024 becomes 512, while 256 stays 256. The low value also
    // keeps the loop below short.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::dup(STDERR_FILENO);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    // Closes just the duplicates; stderr itself was never put in the list.
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time, and by then the numbers may belong to
  // other sockets.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(TcpLinkTest, AProcessOutOfDescriptorsFailsTheOpenAsABlockFault) {
  if (!DescriptorsExhausted::Usable()) GTEST_SKIP() << "the sanitizers need descriptors";
  // The agent needs descriptors for its own sockets, so it is started before they run out.
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  const auto env = testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"),
                                         testing::MakeTestSession(), std::nullopt);
  std::exception_ptr failure;
  {
    DescriptorsExhausted exhausted;
    // FailureOf waits for the open to finish, so the whole attempt falls inside the shortage.
    failure = FailureOf(Open(env, agent.Port(), false));
  }
  // A block fault and not a SocketError: the attempt says nothing about the path to the agent, so
  // it must not count as a connect outcome.
  EXPECT_TRUE(FailsWith<BlockFaultException>(failure));
  // With descriptors back the same open succeeds.
  const auto link = Open(env, agent.Port(), false).Get();
  ASSERT_TRUE(link);
  link->Dispose();
}

TEST_F(TcpLinkTest, TheAcceptorWaitsForDescriptorsInsteadOfSpinning) {
  if (!DescriptorsExhausted::Usable()) GTEST_SKIP() << "the sanitizers need descriptors";
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  tcp::socket client(blocking_);
  // The socket is opened while descriptors are left; connecting it later takes no new one.
  client.open(tcp::v4());
  {
    DescriptorsExhausted exhausted;
    // The kernel completes the connection from the listen queue, so this succeeds even though the
    // agent cannot accept it yet.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent.Port()));
    // The accept failed for want of a descriptor: the loop waits on its time source.
    time_.WaitForPending(1);
    // The connection stays in the queue meanwhile. A loop that tried again at once would arm no
    // alarm, and the wait above would not return.
    EXPECT_EQ(agent.Seen().accepted.load(), 0);
  }
  // The descriptors are back since the end of the block. The advance wakes the waiting loop, which
  // now accepts the queued connection.
  time_.Advance(std::chrono::milliseconds(100));
  // Now accepted, the connection gets its hello bound like any other.
  time_.WaitForPending(1);
  while (agent.Seen().accepted.load() == 0) std::this_thread::yield();
  EXPECT_EQ(agent.Seen().accepted.load(), 1);
}

// Each case breaks one thing about an otherwise good hello, or sends something else entirely. The
// clock is not advanced here, so every close comes from the bytes received and not from a timeout.
TEST_F(TcpLinkTest, TheAcceptorClosesConnectionsWithoutAValidHello) {
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  auto registration = agent.Responders()->Register(kStream, EchoResponder);
  const SingleSession sessions(agent.Session());
  protocol::SessionMac mac(agent.Session()->key);
  const auto other_session = testing::MakeTestSession(99);
  // Tags every hello with the agent's own key, so a wrong session id or stream id is the only
  // fault in the hellos built with them.
  auto make_hello = [&](std::uint64_t session_id, std::uint32_t stream_id) {
    std::vector<std::uint8_t> hello(47);
    const std::array<std::uint8_t, 16> nonce{9};
    protocol::TcpWire::WriteHello(hello, session_id, stream_id, nonce, mac);
    return hello;
  };
  std::vector<std::uint8_t> bad_tag = make_hello(agent.Session()->id, kStream);
  // Flips a single bit in the tag, the last 16 of the 47 bytes.
  bad_tag[40] ^= 1;
  std::vector<std::uint8_t> bad_version = make_hello(agent.Session()->id, kStream);
  bad_version[2] = 2;
  std::vector<std::uint8_t> short_hello = make_hello(agent.Session()->id, kStream);
  // Cut off before the tag begins, so there is nothing to check it against.
  short_hello.resize(20);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases{
      {"unknown session", make_hello(other_session->id, kStream)},
      {"bad tag", bad_tag},
      {"bad version", bad_version},
      {"no responder", make_hello(agent.Session()->id, kStream + 1)},
      {"short hello", short_hello},
      {"not a link", std::vector<std::uint8_t>{'G', 'E', 'T', ' '}},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket client(blocking_);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent.Port()));
    asio::write(client, asio::buffer(c.bytes));
    // Only the cut hello ends its sending side, so that the agent sees the end and does not wait
    // for the other 27 bytes. The "GET " case keeps its side open: its first byte is not 0x53, and
    // the agent must refuse it from those four bytes alone.
    if (c.bytes.size() < 47 && c.bytes[0] == 0x53) client.shutdown(tcp::socket::shutdown_send);
    std::array<std::uint8_t, 16> sink{};
    boost::system::error_code error;
    while (!error) client.read_some(asio::buffer(sink), error);
    // Either end is fine: a socket closed with unread bytes may answer with a reset where a
    // drained one sends a normal end.
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
        << error.message();
    ++refused;
  }
  // After the stop the counters are final: one refusal for each case and no connection served.
  agent.Stop();
  EXPECT_EQ(agent.Seen().refused.load(), refused);
  EXPECT_EQ(agent.Seen().served.load(), 0);
}

TEST_F(TcpLinkTest, TheAcceptorBoundsTheWaitForTheHello) {
  TcpTestAgent agent(pool_, time_, asio::ip::make_address("127.0.0.1"));
  tcp::socket client(blocking_);
  // The client connects and sends nothing at all, so only the clock can end the wait.
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent.Port()));
  // The one alarm is the bound on the hello. It is armed after the accept, so it has to be seen
  // before the 10 s are passed.
  time_.WaitForPending(1);
  time_.Advance(std::chrono::seconds(10));
  std::array<std::uint8_t, 16> sink{};
  boost::system::error_code error;
  while (!error) client.read_some(asio::buffer(sink), error);
  EXPECT_EQ(error, asio::error::eof);
}

// A message is a length prefix followed by that many bytes. The reader has to join and split what
// the socket delivers, whatever the boundaries of the writes were.
TEST_F(TcpLinkTest, MessagesAreCutFromWhateverTheSocketDelivers) {
  tcp::acceptor raw(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto env = testing::ProbeLinkEnv(clock_, asio::ip::make_address("127.0.0.1"),
                                         testing::MakeTestSession(), std::nullopt);
  // Without announce no hello is sent, and the raw server does not have to read one.
  auto opening = Open(env, raw.local_endpoint().port(), false, false);
  tcp::socket server = raw.accept();
  auto link = opening.Get();
  // Two messages in one write, a third split over two writes, then a prefix above 1 MiB.
  const std::vector<std::uint8_t> first{0x02, 'a', 'b', 0x00, 0x03, 'x'};
  asio::write(server, asio::buffer(first));
  auto reading =
      core::Spawn(link->Channel().Executor(),
                  [](TcpLink& l) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
                    TcpMessageReader reader(l.Channel());
                    std::vector<std::vector<std::uint8_t>> messages;
                    for (;;) {
                      auto message = co_await reader.ReadAsync({});
                      // The reader gives no message for the oversized prefix, which ends this loop
                      // although the server has not closed the connection.
                      if (!message) co_return messages;
                      messages.emplace_back(message->begin(), message->end());
                    }
                  }(*link));
  // "yz" completes the third message. The prefix carries 7 bits in each byte, lowest first: 1 + 0
  // * 128 + 64 * 16384 = 1048577, one more than 1 MiB.
  const std::vector<std::uint8_t> rest{'y', 'z', 0x81, 0x80, 0x40};
  asio::write(server, asio::buffer(rest));
  const auto messages = reading.Get();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (std::vector<std::uint8_t>{'a', 'b'}));
  // An empty message is still a message and must not be taken for the end of the connection.
  EXPECT_TRUE(messages[1].empty());
  EXPECT_EQ(messages[2], (std::vector<std::uint8_t>{'x', 'y', 'z'}));
}

TEST_F(TcpLinkTest, TcpStatisticsAreReadFromAConnectedSocket) {
  tcp::acceptor raw(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(blocking_);
  client.connect(raw.local_endpoint());
  tcp::socket server = raw.accept();
  ASSERT_TRUE(HasTcpInfo());
  // An emulated kernel may not give these statistics, and then the test is skipped with the
  // reason.
  if (const auto reason = corvan::testing::TcpInfoUnavailable(client.native_handle())) {
    GTEST_SKIP() << *reason;
  }
  // A first reading to subtract, so that whatever the connection counted while it was set up drops
  // out.
  const auto before = ReadTcpInfo(client.native_handle());
  ASSERT_TRUE(before.has_value());

  // 4096 bytes out, and a reply back: the reply carries the acknowledgement of all of them, so
  // the client's reading after it has seen every byte acknowledged.
  std::array<std::uint8_t, 4096> bytes{};
  // One thread plays both ends in turn. This works because 4096 bytes fit in the socket buffers,
  // so the write returns before anybody reads.
  asio::write(client, asio::buffer(bytes));
  asio::read(server, asio::buffer(bytes));
  std::array<std::uint8_t, 1> reply{};
  asio::write(server, asio::buffer(reply));
  asio::read(client, asio::buffer(reply));
  const auto after = ReadTcpInfo(client.native_handle());
  ASSERT_TRUE(after.has_value());

  EXPECT_EQ(after->bytes_acked - before->bytes_acked, 4096);
  // At least one and not an exact number, since how the bytes are cut into segments is up to the
  // system.
  EXPECT_GE(after->segs_out - before->segs_out, 1);
  EXPECT_EQ(after->retrans_total, 0);  // loopback loses nothing
  EXPECT_GT(after->cwnd, 0);
  // A loopback round trip: more than nothing, far less than a second.
  EXPECT_GT(after->srtt_us, 0);
  // The value is in microseconds, so the limit is one second.
  EXPECT_LT(after->srtt_us, 1'000'000);
  EXPECT_LT(after->rttvar_us, 1'000'000);

  // No TCP socket, no statistics.
  EXPECT_FALSE(ReadTcpInfo(-1).has_value());
  asio::ip::udp::socket udp(blocking_, asio::ip::udp::v4());
  EXPECT_FALSE(ReadTcpInfo(udp.native_handle()).has_value());
  // Makes a descriptor number that was valid a moment ago and is closed now, while the client's
  // own descriptor stays open.
  const int closed = ::dup(client.native_handle());
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_FALSE(ReadTcpInfo(closed).has_value());
}

}  // namespace
}  // namespace tessal::measurement
