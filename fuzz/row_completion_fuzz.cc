// Datagrams and flushes against the rows they complete: the echo rows of a udp_echo dialer
// (EchoRows::Begin, Complete with the reply's echoed send time, Take) and the packet rows of a
// udp_train dialer (TrainDialer::OnPacket, the final Flush), each checked against a plain model
// of what the rows must hold: the first reply or arrival wins, a reply fills only the row it
// names while that row still exists and echoes its t1, rows leave once each, in order, when
// ready, and a train ships exactly the packets below min(sent count, capacity).
//
// Input: three bytes choosing the echo store's capacity and rule and the train's size, then
// operations of one byte each followed by their arguments.
#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_time.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/train_dialer.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/protocol/kinds.h"
#include "tessal/protocol/udp_packet.h"

namespace {

namespace asio = boost::asio;
namespace measurement = tessal::measurement;
namespace protocol = tessal::protocol;
using protocol::UdpPacket;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return value;
  }
  std::span<const std::uint8_t> Take(std::size_t count) {
    count = std::min(count, size_ - std::min(at_, size_));
    const std::span<const std::uint8_t> out(data_ + at_, count);
    at_ += count;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Shipped {
  std::vector<protocol::RawStream> streams;
  boost::json::object params;
};

class CaptureSink final : public measurement::IFragmentSink {
 public:
  void Ship(std::string_view, const measurement::FragmentScope&,
            std::span<const protocol::RawStream> streams, const boost::json::object* params,
            std::int64_t, std::int32_t, std::int32_t) override {
    fragments.push_back(
        {{streams.begin(), streams.end()}, params ? *params : boost::json::object{}});
  }
  std::vector<Shipped> fragments;
};

// The echo rows as they must be.
struct EchoModel {
  struct Row {
    std::int64_t t1 = 0;
    std::optional<std::int64_t> t4;
  };
  std::vector<Row> rows;
  std::int64_t capacity = 0;
  std::int64_t cursor = 0;

  bool Exists(std::int64_t seq) const {
    const auto count = static_cast<std::int64_t>(rows.size());
    return seq >= 0 && seq < count && seq >= count - capacity;
  }
  // The newest row below the count with these low 32 bits.
  std::int64_t RowOf(std::uint32_t seq) const {
    const auto count = static_cast<std::int64_t>(rows.size());
    if (count == 0) return -1;
    const std::int64_t newest = count - 1;
    const auto back = static_cast<std::uint32_t>(static_cast<std::uint32_t>(newest) - seq);
    return newest - back;
  }
};

std::vector<std::optional<std::int64_t>> Column(const protocol::RawStream& stream,
                                                std::string_view name) {
  std::vector<std::optional<std::int64_t>> out;
  const protocol::RawColumn* column = stream.FindColumn(std::string(name));
  FUZZ_CHECK(column != nullptr);
  for (std::size_t i = 0; i < column->values.size(); ++i) {
    if (column->present && !(*column->present)[i]) {
      out.emplace_back();
    } else {
      out.emplace_back(column->values[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  static InstantTime time;
  static asio::io_context io;
  static asio::ip::udp::socket socket(io);
  static const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), 7443);
  static measurement::DataPlaneCounters counters;
  static const measurement::DataSession session{std::vector<std::uint8_t>(32, 7), 42};
  static protocol::SessionMac mac(session.key);
  const auto clock = std::make_shared<const measurement::MonoClock>(time);

  // The echo store: capacities on both sides of a chunk, either readiness rule.
  const std::uint8_t shape = in.Byte();
  EchoModel model;
  model.capacity = 16 + (shape % 4) * 700;
  const bool early = (shape & 4) != 0;
  constexpr std::int64_t kWindowUs = 2'000'000;
  measurement::EchoRows echo(protocol::Kinds::UdpEcho, static_cast<std::int32_t>(model.capacity),
                             kWindowUs, early);

  // The train: 1 to 256 Mbit/s in 200 to 1220 B packets for 1 to 120 s.
  const std::uint8_t mbps = in.Byte();
  const std::uint8_t shape2 = in.Byte();
  boost::json::object train_params{
      {"mbps", 1.0 + mbps}, {"size", 200 + 4 * (shape2 & 0xff)}, {"duration_s", 1 + shape2 % 120}};
  std::optional<measurement::BlockSpec> spec =
      measurement::BlockSpec::TryCreate("udp_train", &train_params, 9, 7443, {});
  FUZZ_CHECK(spec.has_value());
  auto sink = std::make_shared<CaptureSink>();
  measurement::BlockEnv env;
  env.clock = clock;
  env.sink = sink;
  measurement::TrainDialer train(env, *spec);
  const std::int64_t train_capacity = train.Capacity();
  std::map<std::int64_t, std::int64_t> arrivals;  // seq -> first arrival

  int flushes = 0;
  for (int steps = 0; !in.Empty() && steps < 4096; ++steps) {
    const std::int64_t now = clock->NowUs();
    const int op = in.Byte() % 6;
    switch (op) {
      case 0: {  // a request goes out
        const std::int32_t bytes = 44 + in.Byte();
        const std::uint32_t seq = echo.Begin(bytes, now);
        FUZZ_CHECK(seq == static_cast<std::uint32_t>(model.rows.size()));
        model.rows.push_back({now, std::nullopt});
        break;
      }
      case 1:    // a datagram written from chosen header fields
      case 2: {  // a datagram of raw bytes
        std::array<std::uint8_t, UdpPacket::kMinSize + 16> buffer{};
        std::span<const std::uint8_t> packet;
        protocol::UdpPacketHeader written;
        if (op == 1) {
          written.type = static_cast<std::uint8_t>(1 + in.Byte() % 3);
          written.session_id = session.id;
          written.stream_id = 9;
          const std::uint8_t how = in.Byte();
          if (how % 4 == 0 || model.rows.empty()) {
            written.seq = in.U32();
          } else {
            // Near the newest rows, where replies usually land.
            written.seq =
                static_cast<std::uint32_t>(model.rows.size() - 1 - (how % 64) % model.rows.size());
          }
          const std::int64_t row = model.RowOf(written.seq);
          written.sent_us = (how & 0x80) != 0 && model.Exists(row)
                                ? model.rows[static_cast<std::size_t>(row)].t1
                                : static_cast<std::int64_t>(in.U32());
          UdpPacket::Write(buffer, written, mac);
          packet = buffer;
        } else {
          packet = in.Take(in.Byte());
        }
        protocol::UdpPacketHeader header;
        if (!UdpPacket::TryParse(packet, header)) break;
        std::vector<std::uint8_t> copy(packet.begin(), packet.end());
        if (header.type == UdpPacket::kTypeEchoReply) {
          const std::int64_t row = model.RowOf(header.seq);
          const bool expected = model.Exists(row) &&
                                model.rows[static_cast<std::size_t>(row)].t1 == header.sent_us &&
                                !model.rows[static_cast<std::size_t>(row)].t4;
          FUZZ_CHECK(echo.Complete(header.seq, now, header.sent_us) == expected);
          if (expected) model.rows[static_cast<std::size_t>(row)].t4 = now;
        }
        measurement::UdpDelivery delivery{socket, remote, counters, session,
                                          now,    copy,   header,   mac};
        train.OnPacket(delivery);
        if (header.type == UdpPacket::kTypeTrain && header.seq < train_capacity) {
          arrivals.try_emplace(header.seq, now);
        }
        break;
      }
      case 3: {  // an echo flush
        const bool final = (in.Byte() & 1) != 0;
        const std::optional<protocol::RawStream> taken = echo.Take(now, final);
        const auto count = static_cast<std::int64_t>(model.rows.size());
        std::int64_t end = model.cursor;
        while (end < count) {
          if (!final && model.Exists(end)) {
            const EchoModel::Row& row = model.rows[static_cast<std::size_t>(end)];
            const bool ready = (early && row.t4) || row.t1 <= now - kWindowUs;
            if (!ready) break;
          }
          ++end;
        }
        std::vector<std::int64_t> seqs;
        for (std::int64_t s = model.cursor; s < end; ++s) {
          if (model.Exists(s)) seqs.push_back(s);
        }
        model.cursor = end;
        FUZZ_CHECK(taken.has_value() == !seqs.empty());
        if (!taken) break;
        const auto seq_column = Column(*taken, "seq");
        const auto t1 = Column(*taken, "t1");
        const auto t4 = Column(*taken, "t4");
        FUZZ_CHECK(seq_column.size() == seqs.size() && taken->count == std::ssize(seqs));
        for (std::size_t i = 0; i < seqs.size(); ++i) {
          const EchoModel::Row& row = model.rows[static_cast<std::size_t>(seqs[i])];
          FUZZ_CHECK(seq_column[i] == seqs[i] && t1[i] == row.t1 && t4[i] == row.t4);
        }
        break;
      }
      case 4: {  // the train's final flush (a few per input: each builds up to 200,000 rows)
        if (++flushes > 4) break;
        // Up to 65534 sent, or (for 65535) 200,000: five fragments of the largest trains.
        std::int64_t sent = std::int64_t{in.Byte()} << 8 | in.Byte();
        if (sent == 0xffff) sent = 200'000;
        sink->fragments.clear();
        const std::int32_t fragments = train.Flush(measurement::FlushMode::kFinal, sent);
        const std::int64_t until = std::min(sent, train_capacity);
        FUZZ_CHECK(fragments ==
                   std::max<std::int64_t>(1, (until + measurement::TrainDialer::kFragmentRows - 1) /
                                                 measurement::TrainDialer::kFragmentRows));
        FUZZ_CHECK(std::ssize(sink->fragments) == fragments);
        std::vector<std::pair<std::int64_t, std::int64_t>> shipped;
        for (const Shipped& fragment : sink->fragments) {
          const auto seq_column = Column(fragment.streams.front(), "seq");
          const auto t_recv = Column(fragment.streams.front(), "t_recv");
          for (std::size_t i = 0; i < seq_column.size(); ++i) {
            FUZZ_CHECK(seq_column[i] && t_recv[i]);
            shipped.emplace_back(*seq_column[i], *t_recv[i]);
          }
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
        for (const auto& [seq, at] : arrivals) {
          if (seq < until) wanted.emplace_back(seq, at);
        }
        FUZZ_CHECK(shipped == wanted);
        FUZZ_CHECK(train.Pkt().AllocatedSlots() <= train_capacity);
        break;
      }
      case 5:  // time passes
        time.Advance(std::chrono::milliseconds(10 * in.Byte()));
        break;
    }
  }
  return 0;
}
