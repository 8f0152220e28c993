// The platform's socket calls over real loopback sockets: a batch receive takes what is queued
// with its senders (and, on Linux, kernel stamps), a long datagram arrives cut, a batch send
// leaves in order, a full buffer reads as a condition on every platform, and keep-alive goes on.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "corvan/core/datagram_io.h"
#include "corvan/core/tcp_keep_alive.h"
#include "support/emulation.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A bound, prepared receiving socket and a plain sending one.
struct Pair {
  // Port 0 lets the system pick free ports, so tests do not collide. A failed preparation is
  // reported with EXPECT because a fatal assertion cannot be used in a constructor.
  Pair()
      : receiver(context, udp::endpoint(kLoopback, 0)),
        sender(context, udp::endpoint(kLoopback, 0)) {
    EXPECT_FALSE(PrepareDatagramSocket(receiver));
  }

  // Waits (blocking) until the receiver has a datagram queued.
  void WaitReadable() { receiver.wait(udp::socket::wait_read); }

  // Receives until `count` datagrams came, in as many calls as it takes.
  std::vector<Bytes> ReceiveAll(DatagramBatch& batch, std::size_t count,
                                std::vector<udp::endpoint>* senders = nullptr,
                                std::size_t* stamped = nullptr) {
    std::vector<Bytes> got;
    // Blocks until enough datagrams are there, so the caller must have sent at least `count`
    // beforehand. The result can hold more than `count`, as everything a call returns is kept.
    while (got.size() < count) {
      // Receive does not wait: on an empty queue it returns 0 without an error, and the loop would
      // spin.
      WaitReadable();
      boost::system::error_code error;
      const std::size_t n = batch.Receive(receiver.native_handle(), error);
      EXPECT_FALSE(error) << error.message();
      // Ends the loop on a failure; the short result then also fails the caller's comparison.
      if (error) break;
      for (std::size_t i = 0; i < n; ++i) {
        const auto datagram = batch.Datagram(i);
        // Copied into a vector of its own, so the result does not depend on the batch, which the
        // next Receive call uses again.
        got.emplace_back(datagram.begin(), datagram.end());
        if (senders != nullptr) senders->push_back(batch.Sender(i));
        if (stamped != nullptr && batch.KernelStampNs(i)) ++*stamped;
      }
    }
    return got;
  }

  // Declared before the sockets because they are constructed from it and must be destroyed before
  // it.
  asio::io_context context;
  udp::socket receiver;
  udp::socket sender;
};

TEST(DatagramIoTest, ABatchReceiveTakesWhatIsQueuedWithItsSenders) {
  Pair pair;
  DatagramBatch batch(8, 1536);
  boost::system::error_code error;
  EXPECT_EQ(batch.Receive(pair.receiver.native_handle(), error), 0u);
  EXPECT_FALSE(error) << "nothing queued is no error";

  // Lengths and contents all differ, so a merged, cut or swapped datagram shows up in the
  // comparison.
  const std::vector<Bytes> sent = {{1}, {2, 2}, {3, 3, 3}};
  for (const Bytes& bytes : sent)
    pair.sender.send_to(asio::buffer(bytes), pair.receiver.local_endpoint());
  std::vector<udp::endpoint> senders;
  std::size_t stamped = 0;
  EXPECT_EQ(pair.ReceiveAll(batch, sent.size(), &senders, &stamped), sent);
  for (const udp::endpoint& from : senders) EXPECT_EQ(from, pair.sender.local_endpoint());
  // Windows gives no kernel stamps, and qemu-user refuses to make them: there none is claimed.
  if (const auto reason = corvan::testing::KernelStampsUnavailable()) {
    EXPECT_EQ(stamped, 0u) << *reason;
  } else {
    EXPECT_EQ(stamped, sent.size()) << "every datagram carries the kernel's stamp";
  }
}

TEST(DatagramIoTest, ADatagramLongerThanTheBufferArrivesCut) {
  Pair pair;
  DatagramBatch batch(4, 16);
  const Bytes long_one(40, 7);
  pair.sender.send_to(asio::buffer(long_one), pair.receiver.local_endpoint());
  const std::vector<Bytes> got = pair.ReceiveAll(batch, 1);
  ASSERT_EQ(got.size(), 1u);
  // Of the 40 bytes the first 16 are kept, and ReceiveAll has already checked that the cut is not
  // reported as an error.
  EXPECT_EQ(got[0], Bytes(16, 7));
}

TEST(DatagramIoTest, ABatchSendLeavesInOrderAndARefusalIsTheFirstDatagramsError) {
  Pair pair;
  const udp::endpoint target = pair.receiver.local_endpoint();
  const std::vector<Bytes> bytes = {{10}, {11}, {12}};
  // The entries hold the address of `target`, which therefore has to outlive the sends.
  std::vector<OutgoingDatagram> datagrams;
  for (const Bytes& b : bytes) datagrams.push_back({&target, b});
  DatagramSendBatch batch;
  std::size_t done = 0;
  // One call may take only part of the batch. If the first took two of the three, done would be 2
  // and the next call would get just {12}.
  while (done < datagrams.size()) {
    boost::system::error_code error;
    const std::size_t sent =
        batch.Send(pair.sender.native_handle(), std::span(datagrams).subspan(done), error);
    // Fatal, because a call that sends nothing would leave `done` unchanged and the loop would
    // never end.
    ASSERT_GT(sent, 0u) << error.message();
    done += sent;
  }
  DatagramBatch receive(8, 64);
  EXPECT_EQ(pair.ReceiveAll(receive, bytes.size()), bytes);

  // Port 0 cannot be sent to: nothing leaves and the error says why.
  const udp::endpoint nowhere(kLoopback, 0);
  // The refused datagram comes first and a good one follows: the expected count of 0 means that
  // the batch stops at the refusal instead of skipping it.
  const OutgoingDatagram refused[] = {{&nowhere, bytes[0]}, {&target, bytes[1]}};
  boost::system::error_code error;
  EXPECT_EQ(batch.Send(pair.sender.native_handle(), refused, error), 0u);
  EXPECT_TRUE(error);
  // SendDatagram returns its error, so a true value is a failure and a false one a success.
  EXPECT_TRUE(SendDatagram(pair.sender.native_handle(), &nowhere, bytes[0]));
  EXPECT_FALSE(SendDatagram(pair.sender.native_handle(), &target, bytes[0]));
}

TEST(DatagramIoTest, AReleasedSocketFailsTheReceive) {
  Pair pair;
  // Taken before the close, since the closed socket object no longer gives out the old handle.
  const SocketHandle handle = pair.receiver.native_handle();
  pair.receiver.close();
  DatagramBatch batch(2, 64);
  boost::system::error_code error;
  EXPECT_EQ(batch.Receive(handle, error), 0u);
  // Linux reports a closed descriptor as a bad file descriptor, Windows as something that is not a
  // socket.
  EXPECT_TRUE(error == std::errc::bad_file_descriptor || error == std::errc::not_a_socket)
      << error.message();
}

TEST(DatagramIoTest, AFullSendBufferIsToldByConditionOnThePlatformsOwnValues) {
  struct Case {
    boost::system::error_code error;
    bool buffer_full;
  };
  // On Linux would_block and try_again are the same value, while on Windows they differ, so both
  // are listed. A datagram that is too long is a fault of that datagram and must not read as a
  // full buffer.
  const Case cases[] = {
      {asio::error::would_block, true},     {asio::error::try_again, true},
      {asio::error::no_buffer_space, true}, {asio::error::connection_refused, false},
      {asio::error::message_size, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSendBufferFull(c.error), c.buffer_full) << c.error.message();
  // Comparing with std::errc goes through the error category's mapping, so a native Winsock value
  // has to match the portable condition as an errno value does.
  EXPECT_EQ(boost::system::error_code(asio::error::connection_reset), std::errc::connection_reset);
  EXPECT_EQ(boost::system::error_code(asio::error::connection_refused),
            std::errc::connection_refused);
}

TEST(TcpKeepAliveTest, KeepAliveIsSwitchedOnForAConnectedSocket) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {kLoopback, 0});
  asio::ip::tcp::socket client(context);
  // Connecting before accept works on one thread because the listening socket's backlog completes
  // the connection.
  client.connect(acceptor.local_endpoint());
  // Kept in a variable so that the peer stays open while the client's options are set and read.
  asio::ip::tcp::socket server = acceptor.accept();
  SetTcpKeepAlive(client.native_handle(), std::chrono::seconds(15), std::chrono::seconds(5), 3);
  asio::socket_base::keep_alive on;
  // Only the on switch is read back; the two durations and the count passed above are not checked.
  client.get_option(on);
  EXPECT_TRUE(on.value());
}

}  // namespace
}  // namespace corvan::core
