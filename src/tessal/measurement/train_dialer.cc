#include "tessal/measurement/train_dialer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "corvan/core/os_error.h"
#include "tessal/measurement/train_capacity.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {

namespace asio = boost::asio;

namespace {

std::int64_t CapacityOf(const BlockEnv& env, const BlockSpec& spec) {
  const protocol::ParamValues& params = spec.Params();
  return TrainReceiverCapacity(params.GetDouble("mbps"), params.GetInt64("size"),
                               params.GetInt64("duration_s"), env.max_total_pps);
}

// Microseconds to milliseconds, rounded towards zero, so 1999 gives 1; a value beyond int32 stays
// at the nearest limit instead of wrapping.
std::int32_t ToDurationMs(std::int64_t us) noexcept {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(us / 1000, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// capacity_ is declared ahead of pkt_ and so is set first, as pkt_ takes its row count from it;
// t_recv_column_ needs pkt_ in the same way. The cast to int32 loses nothing, because the capacity
// is at most 2^31 - 1.
TrainDialer::TrainDialer(BlockEnv env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      capacity_(CapacityOf(Env(), Spec())),
      pkt_(*Spec().Kind().FindStream("pkt"), protocol::Side::Probe,
           static_cast<std::int32_t>(capacity_), Env().log.get()),
      step_(*Spec().Kind().FindStream("step"), protocol::Side::Probe, kStepRows, Env().log.get()),
      t_recv_column_(pkt_.ColumnIndex("t_recv")) {}

asio::awaitable<void> TrainDialer::RunAsync(corvan::core::CancelToken token) {
  const std::shared_ptr<UdpMux> udp = Env().udp;
  const std::shared_ptr<const DataSession> session = Env().sessions ? Env().sessions() : nullptr;
  if (!udp || !session) throw BlockFaultException("no data session");
  const auto target = TargetEndpoint<asio::ip::udp>(DialPort());
  const MonoClock& clock = *Env().clock;

  start_ts_.store(clock.NowUs(), std::memory_order_release);
  // However the block ends: its end time first, then the handler goes, so no arrival is recorded
  // after the end time.
  struct Ending {
    TrainDialer& block;
    UdpMux::Registration registration;
    ~Ending() {
      block.end_ts_.store(block.Env().clock->NowUs(), std::memory_order_release);
      registration.Reset();
    }
  } ending{*this, udp->Register(Spec().StreamId(), [this](UdpDelivery& d) { OnPacket(d); })};

  protocol::SessionMac mac(session->key);
  std::array<std::uint8_t, kOpeningSize> opening{};
  std::array<boost::system::error_code, kOpeningPackets> errors{};
  for (std::uint32_t seq = 0; seq < kOpeningPackets; ++seq) {
    const protocol::UdpPacketHeader header{protocol::UdpPacket::kTypeTrain, session->id,
                                           Spec().StreamId(), seq, clock.NowUs()};
    protocol::UdpPacket::Write(opening, header, mac);
    errors[seq] = udp->Send(target, opening);
  }
  // A lost opening looks like a train that never came; say once per cause that it was local.
  for (std::uint32_t seq = 0; seq < kOpeningPackets; ++seq) {
    const boost::system::error_code& error = errors[seq];
    if (!error || !Env().log) continue;
    if (std::find(errors.begin(), errors.begin() + seq, error) != errors.begin() + seq) continue;
    Env().log->Warn("udp send failed", {{"kind", Spec().Kind().id},
                                        {"stream", Spec().StreamId()},
                                        {"err", corvan::core::OsErrorName(error.value())}});
  }
  co_await WaitUntilCancelledAsync(token);
}

void TrainDialer::OnPacket(UdpDelivery& delivery) {
  const protocol::UdpPacketHeader& header = delivery.header;
  if (header.type != protocol::UdpPacket::kTypeTrain) return;
  const std::int64_t seq = header.seq;
  // Below Capacity the store never wraps, so a row is never overwritten.
  if (seq >= capacity_) return;
  const std::int64_t received = delivery.received_us;
  pkt_.WithLock([&](RowStore::Access& rows) {
    // The first arrival wins; a duplicate leaves the recorded time as it is. Check and write
    // happen under one lock.
    if (!rows.TryGet(seq, t_recv_column_)) rows.Set(seq, t_recv_column_, received);
  });
}

std::int32_t TrainDialer::Flush(FlushMode mode, std::int64_t peer_sent_count) {
  if (mode != FlushMode::kFinal) return 0;
  const MonoClock& clock = *Env().clock;
  const std::int64_t start = StartTs();
  const std::int64_t ended = EndTs();
  const std::int64_t end = ended != 0 ? ended : clock.NowUs();

  const double mbps = Spec().Params().GetDouble("mbps");
  step_.Append({RowCell{step_.ColumnIndex("index"), 0},
                RowCell{step_.ColumnIndex("mbps"), static_cast<std::int64_t>(std::trunc(mbps))},
                RowCell{step_.ColumnIndex("start_ts"), start},
                RowCell{step_.ColumnIndex("end_ts"), end}});

  // A train that never started (no data session) has no start of its own: its fragment starts at
  // the flush's end time and lasts nothing, rather than counting from the clock's origin.
  const std::int64_t start_utc_ms = clock.ToUtcMs(start != 0 ? start : end);
  const std::int32_t duration_ms = start != 0 ? ToDurationMs(end - start) : 0;

  const std::int64_t count = std::min(peer_sent_count, capacity_);
  std::int32_t shipped = 0;
  for (std::int64_t j = 0; j < count || shipped == 0; j += kFragmentRows) {
    const std::int64_t hi = std::min(j + kFragmentRows, count);
    boost::json::object params = Spec().Params().Values();
    params["_seq_from"] = ToElement(j);
    params["_seq_to"] = ToElement(hi);
    std::vector<protocol::RawStream> streams;
    streams.push_back(pkt_.Build(j, hi, true));
    if (shipped == 0) streams.push_back(step_.Build(0, 1, false));
    Env().sink->Ship(Spec().Kind().id, Spec().Scope(), streams, &params, start_utc_ms, duration_ms,
                     Spec().Port());
    ++shipped;
  }
  return shipped;
}

boost::json::value TrainDialer::ToElement(std::int64_t value) { return boost::json::value(value); }

}  // namespace tessal::measurement
