// A byte stream on a real loopback TCP connection, written in pieces the fuzzer chooses: the
// probe's message reader hands out exactly the messages that reading the whole stream at once by
// the wire rules gives, in order, and ends where that reading ends (a malformed or oversized
// prefix, or the end of the stream inside a message).
//
// Input: one byte n (the number of piece sizes, taken mod 17), n bytes of piece sizes (each
// size is the byte + 1, used in turn), then the stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "tessal/measurement/tcp_channel.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessal::protocol::TcpWire;
using tessal::protocol::WireReadStatus;
using Bytes = std::vector<std::uint8_t>;

// The messages of the whole stream read at once.
std::vector<Bytes> Expected(std::span<const std::uint8_t> stream) {
  std::vector<Bytes> messages;
  while (true) {
    const tessal::protocol::MessageRead read = TcpWire::ReadMessage(stream);
    if (read.status != WireReadStatus::Message) break;
    messages.emplace_back(read.payload.begin(), read.payload.end());
    stream = stream.subspan(read.consumed);
  }
  return messages;
}

asio::awaitable<void> Write(tcp::socket& socket, std::span<const std::uint8_t> stream,
                            std::span<const std::uint8_t> sizes) {
  std::size_t turn = 0;
  while (!stream.empty()) {
    const std::size_t size =
        sizes.empty() ? stream.size()
                      : std::min<std::size_t>(sizes[turn++ % sizes.size()] + 1u, stream.size());
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(stream.data(), size),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;  // the reader has given up on the stream
    stream = stream.subspan(size);
    // Let the reader take this piece before the next one follows.
    for (int i = 0; i < 4; ++i) co_await asio::post(socket.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Read(std::shared_ptr<tessal::measurement::TcpChannel> channel,
                           std::vector<Bytes> expected, bool& done) {
  tessal::measurement::TcpMessageReader reader(*channel);
  std::size_t index = 0;
  while (true) {
    const std::optional<std::span<const std::uint8_t>> message = co_await reader.ReadAsync({});
    if (!message) break;
    FUZZ_CHECK(index < expected.size());
    FUZZ_CHECK(Bytes(message->begin(), message->end()) == expected[index]);
    ++index;
  }
  FUZZ_CHECK(index == expected.size());
  channel->Close();
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = std::min<std::size_t>(data[0] % 17, size - 1);
  const std::span<const std::uint8_t> sizes(data + 1, cuts);
  const std::span<const std::uint8_t> stream(data + 1 + cuts, size - 1 - cuts);

  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  io.restart();
  tcp::socket writer(io);
  writer.connect(acceptor.local_endpoint());
  tcp::socket accepted(asio::make_strand(io));
  acceptor.accept(accepted);
  auto channel = std::make_shared<tessal::measurement::TcpChannel>(std::move(accepted));

  bool done = false;
  asio::co_spawn(io, Write(writer, stream, sizes), asio::detached);
  asio::co_spawn(channel->Executor(), Read(channel, Expected(stream), done), asio::detached);
  io.run();
  FUZZ_CHECK(done);
  return 0;
}
