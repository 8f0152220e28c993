// Speed of the protocol codecs: raw chunk encoding of realistic echo and train fragments against
// Brotli alone on the same body, the per-packet cost and heap use of the UDP packet codec, and
// parameter resolution of a peer's params full of unknown names.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "tessal/protocol/kinds.h"
#include "tessal/protocol/params.h"
#include "tessal/protocol/raw_chunk.h"
#include "tessal/protocol/udp_packet.h"

namespace {

// Every heap allocation of the process through operator new, and every one of libcrypto.
std::atomic<std::uint64_t> cxx_allocations{0};
// Counted apart from cxx_allocations because libcrypto allocates through its own hooks and not
// through operator new, so a packet's cost can be split between the two.
std::atomic<std::uint64_t> crypto_allocations{0};

// Has the signature CRYPTO_set_mem_functions expects; the unnamed parameters are the caller's
// source file and line, which the count does not need.
void* CryptoMalloc(std::size_t size, const char*, int) {
  crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
// A resize counts as one more allocation, whether realloc moves the block or grows it in place.
void* CryptoRealloc(void* p, std::size_t size, const char*, int) {
  crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void CryptoFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// The default operator new[] forwards here, so arrays are counted too. A size of 0 asks malloc for
// 1 byte, because operator new must return a non-null pointer and malloc(0) may return null.
void* operator new(std::size_t size) {
  cxx_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Must pair with the malloc in operator new above. The sized form below is replaced as well, since
// the compiler may pick either one for a delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessal::protocol {
namespace {

// Adjacent raw literals join into one JSON text. Its duration_ms fits EchoFragment: 16384 rows at
// 200 Hz are 16384 * 5 ms = 81920 ms. The train fragment is encoded with the same header, so
// header size does not differ between the two.
const std::string kHeaderJson =
    R"({"chunk_id":"018bcfe5-6800-7abc-8def-0123456789ab","container_version":1,)"
    R"("kind":"udp_echo","task_id":"t1","agent_id":"a1","probe_id":"p1",)"
    R"("params":{"rate_hz":200,"size":64,"port":7443},"port":7443,)"
    R"("start_utc_ms":1700000000000,"duration_ms":81920,"partial":false,)"
    R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":-1500,"probe_drift_ppb":0},)"
    R"("streams":[]})";

// A view without a copy; it stays valid because kHeaderJson lives until the program ends.
std::span<const std::uint8_t> HeaderBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kHeaderJson.data()), kHeaderJson.size()};
}

// Leaves values and present empty. For a nullable column the caller must also emplace present
// before adding flags to it.
RawColumn Column(std::string name, ColumnType type, ColumnEnc enc, bool nullable, ColumnRole role) {
  RawColumn column;
  column.name = std::move(name);
  column.type = type;
  column.enc = enc;
  column.nullable = nullable;
  column.role = role;
  return column;
}

// The probe's side of a UDP echo stream at 200 Hz: key, size, send and receive times, with a
// lost reply now and then.
std::vector<RawStream> EchoFragment() {
  constexpr std::int32_t kRows = 16384;
  // A fixed seed, with plain modulo instead of a library distribution, gives the same rows in each
  // run, so byte counts and times can be compared between runs.
  std::mt19937_64 random(1);
  RawStream stream;
  stream.name = "msg";
  stream.count = kRows;
  RawColumn seq = Column("seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None);
  RawColumn size = Column("size", ColumnType::U16, ColumnEnc::Plain, false, ColumnRole::None);
  RawColumn t1 = Column("t1", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsProbe);
  RawColumn t4 = Column("t4", ColumnType::I64, ColumnEnc::Delta, true, ColumnRole::TsProbe);
  // Creates the vector inside the optional; the present->push_back in the loop needs it to exist.
  t4.present.emplace();
  std::int64_t now = 81'000'000'000;
  for (std::int32_t i = 0; i < kRows; ++i) {
    // random() % 40 - 20 lies in -20..19, so rows are 4980 to 5019 us apart. Without this jitter
    // the deltas would be constant and compress far better than measured times do.
    now += 5000 + static_cast<std::int64_t>(random() % 40) - 20;
    seq.values.push_back(1'000'000 + i);
    size.values.push_back(64);
    t1.values.push_back(now);
    // The reply comes 800 to 1199 us after the request. A value is pushed for a lost reply as
    // well, so values and present keep one entry per row.
    t4.values.push_back(now + 800 + static_cast<std::int64_t>(random() % 400));
    t4.present->push_back(random() % 100 != 0);
  }
  stream.columns = {std::move(seq), std::move(size), std::move(t1), std::move(t4)};
  return {std::move(stream)};
}

// The probe's side of a 10 Mbit/s train of 1250-byte packets: key and receive time, with a few
// packets lost.
std::vector<RawStream> TrainFragment() {
  constexpr std::int32_t kRows = 40000;
  std::mt19937_64 random(2);
  RawStream stream;
  stream.name = "pkt";
  stream.count = kRows;
  RawColumn seq = Column("seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None);
  RawColumn t_recv = Column("t_recv", ColumnType::I64, ColumnEnc::Delta, true, ColumnRole::TsProbe);
  t_recv.present.emplace();
  std::int64_t now = 5'000'000'000;
  for (std::int32_t i = 0; i < kRows; ++i) {
    // 1250 bytes are 10000 bits, which at 10 Mbit/s take 1000 us; the jitter spreads the gap over
    // 940 to 1059 us.
    now += 1000 + static_cast<std::int64_t>(random() % 120) - 60;
    seq.values.push_back(i);
    t_recv.values.push_back(now);
    t_recv.present->push_back(random() % 200 != 0);
  }
  stream.columns = {std::move(seq), std::move(t_recv)};
  return {std::move(stream)};
}

// Times the whole encoding, including allocating and freeing the container in each iteration. The
// body is encoded once more after the loop, outside the timing, so that container_bytes against
// body_bytes shows the compression ratio.
void EncodeFragment(benchmark::State& state, const std::vector<RawStream>& streams) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> container = EncodeContainer(HeaderBytes(), streams);
    size = container.size();
    benchmark::DoNotOptimize(container.data());
  }
  // Items are rows. Taking the count of streams[0] is enough because both fragments hold a single
  // stream.
  state.SetItemsProcessed(state.iterations() * streams[0].count);
  state.counters["container_bytes"] = static_cast<double>(size);
  state.counters["body_bytes"] =
      static_cast<double>(EncodeContainerBody(HeaderBytes(), streams).size());
}

// The body is built and the output sized for the worst case before the loop, so the timing covers
// the compressor and neither column encoding nor growth of the output.
void BrotliOnly(benchmark::State& state, const std::vector<RawStream>& streams) {
  const std::vector<std::uint8_t> body = EncodeContainerBody(HeaderBytes(), streams);
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()));
  for (auto _ : state) {
    // In and out parameter: capacity on entry, compressed length on return. It is reset each time,
    // or the second call would take the first result's length as its capacity.
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(4, 22, BROTLI_MODE_GENERIC, body.size(), body.data(), &out_size,
                               out.data())) {
      state.SkipWithError("compression failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * streams[0].count);
}

// The uncompressed half of the work; read next to BrotliOnly it shows which part dominates an
// encoding.
void BodyOnly(benchmark::State& state, const std::vector<RawStream>& streams) {
  for (auto _ : state) {
    std::vector<std::uint8_t> body = EncodeContainerBody(HeaderBytes(), streams);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * streams[0].count);
}

// The fragment is built once, before the timed loop starts, and the temporary lives until BodyOnly
// returns, so passing it by reference holds.
void BM_BodyOnlyEchoFragment(benchmark::State& state) { BodyOnly(state, EchoFragment()); }
void BM_BodyOnlyTrainFragment(benchmark::State& state) { BodyOnly(state, TrainFragment()); }
BENCHMARK(BM_BodyOnlyEchoFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyOnlyTrainFragment)->Unit(benchmark::kMicrosecond);

void BM_EncodeEchoFragment(benchmark::State& state) { EncodeFragment(state, EchoFragment()); }
void BM_BrotliOnlyEchoFragment(benchmark::State& state) { BrotliOnly(state, EchoFragment()); }
void BM_EncodeTrainFragment(benchmark::State& state) { EncodeFragment(state, TrainFragment()); }
void BM_BrotliOnlyTrainFragment(benchmark::State& state) { BrotliOnly(state, TrainFragment()); }
BENCHMARK(BM_EncodeEchoFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrotliOnlyEchoFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeTrainFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrotliOnlyTrainFragment)->Unit(benchmark::kMicrosecond);

// One echo exchange's codec work: write and sign the request, turn it into the reply and sign
// again, verify.
void BM_UdpWriteSignVerify(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  SessionMac mac(key);
  // Allocated once outside the loop, so that new_per_packet shows the codec's own allocations and
  // not the buffer's.
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)));
  UdpPacketHeader header{.type = 1, .session_id = 42, .stream_id = 7, .seq = 0, .sent_us = 0};
  // Both counters are read after the key, MAC and buffer are set up; only the difference made from
  // here on is reported.
  const std::uint64_t cxx_before = cxx_allocations.load();
  const std::uint64_t crypto_before = crypto_allocations.load();
  for (auto _ : state) {
    ++header.seq;
    UdpPacket::Write(packet, header, mac);
    // Byte 3 holds the packet type. Patching it in place makes the reply without writing the
    // header again, but the tag must then be computed anew before Verify.
    packet[3] = UdpPacket::kTypeEchoReply;
    UdpPacket::Sign(packet, mac);
    if (!UdpPacket::Verify(packet, mac)) state.SkipWithError("verify failed");
  }
  // Turns totals into a cost per packet: 2000 allocations over 1000 iterations give 2.0, and 0
  // means the path does not touch the heap.
  const auto n = static_cast<double>(state.iterations());
  state.counters["new_per_packet"] = static_cast<double>(cxx_allocations.load() - cxx_before) / n;
  state.counters["crypto_mallocs_per_packet"] =
      static_cast<double>(crypto_allocations.load() - crypto_before) / n;
}
BENCHMARK(BM_UdpWriteSignVerify)->Arg(64)->Arg(1472);

// Parameter resolution of a peer's params made almost only of unknown names: the cost must grow
// with the number of names, not with its square.
void BM_ResolveUnknownNames(benchmark::State& state) {
  const auto unknown = static_cast<std::size_t>(state.range(0));
  boost::json::object supplied;
  supplied.reserve(unknown + 1);
  supplied["rate_hz"] = 20;
  // Makes the names n0, n1, n2 and so on, all distinct, so the object ends up with unknown + 1
  // entries, of which rate_hz is the one known name.
  for (std::size_t i = 0; i < unknown; ++i) supplied[std::to_string(i).insert(0, 1, 'n')] = i;
  for (auto _ : state) {
    // Built and destroyed in each iteration, so the time includes freeing the errors collected.
    const ParamResolution resolution = ParamResolution::Resolve(Kinds::UdpEcho.params, &supplied);
    benchmark::DoNotOptimize(resolution.Errors().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(unknown));
}
// The sizes are ten times apart: with linear cost, items per second stay about level, while
// quadratic cost would cut them to about a tenth at 200000.
BENCHMARK(BM_ResolveUnknownNames)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessal::protocol

int main(int argc, char** argv) {
  // Before libcrypto allocates anything, so that its allocations are counted.
  CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree);
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is a mistyped
  // or foreign argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
