#include "demo.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <map>
#include <span>
#include <thread>
#include <vector>

namespace tessal::test_agent {
namespace {

using protocol::testing::DecodedColumn;
using protocol::testing::DecodedStream;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

const DecodedStream* StreamOf(const Chunk& chunk, std::string_view name) {
  for (const DecodedStream& stream : chunk.decoded.streams) {
    if (stream.name == name) return &stream;
  }
  return nullptr;
}

const DecodedColumn* ColumnOf(const DecodedStream* stream, std::string_view name) {
  if (stream == nullptr) return nullptr;
  for (const DecodedColumn& column : stream->columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// The value of a cell, none when the row has none or the column is missing.
std::optional<std::int64_t> Cell(const DecodedColumn* column, std::size_t row) {
  if (column == nullptr || row >= column->values.size()) return std::nullopt;
  return column->values[row];
}

// Nearest-rank quantile of sorted values.
std::int64_t Quantile(const std::vector<std::int64_t>& sorted, double q) {
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

std::int64_t Median(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  return Quantile(values, 0.5);
}

double Ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

std::string Loss(std::int64_t lost, std::int64_t all) {
  return Format("loss %.1f%% (%lld of %lld)", all == 0 ? 0.0 : 100.0 * lost / all,
                static_cast<long long>(lost), static_cast<long long>(all));
}

// "udp_echo task=echo-1" and the like, padded so the figures of successive lines align.
std::string Head(const Chunk& chunk) {
  std::string scope;
  if (auto task = chunk.TaskId()) scope = "task=" + *task;
  if (auto test = chunk.TestId()) {
    scope = "test=" + *test;
    if (auto phase = chunk.Phase()) scope += "/" + std::to_string(*phase);
  }
  return Format("%-9s %-14s", chunk.Kind().c_str(), scope.c_str());
}

std::string EchoLine(const Chunk& chunk) {
  const DecodedStream* msg = StreamOf(chunk, "msg");
  const DecodedColumn* t1 = ColumnOf(msg, "t1");
  const DecodedColumn* t4 = ColumnOf(msg, "t4");
  const std::int64_t rows = msg == nullptr ? 0 : msg->count;
  std::vector<std::int64_t> rtts;
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto sent = Cell(t1, static_cast<std::size_t>(i));
    const auto back = Cell(t4, static_cast<std::size_t>(i));
    if (sent && back) rtts.push_back(*back - *sent);
  }
  std::string line = Format("%lld rows", static_cast<long long>(rows));
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    line += Format("  rtt min/median/p95/p99 %.3f/%.3f/%.3f/%.3f ms", Ms(rtts.front()),
                   Ms(Quantile(rtts, 0.5)), Ms(Quantile(rtts, 0.95)), Ms(Quantile(rtts, 0.99)));
  }
  return line + "  " + Loss(rows - static_cast<std::int64_t>(rtts.size()), rows);
}

std::string TrainLine(const Chunk& chunk, std::span<const std::optional<std::int64_t>> sent) {
  const DecodedStream* pkt = StreamOf(chunk, "pkt");
  const DecodedColumn* seq = ColumnOf(pkt, "seq");
  const DecodedColumn* t_recv = ColumnOf(pkt, "t_recv");
  const std::int64_t rows = pkt == nullptr ? 0 : pkt->count;
  std::int64_t received = 0;
  // The two clocks are one host's monotonic clock here, but only the spread of the delays is
  // read, which no offset between the clocks changes.
  std::vector<std::int64_t> delays;
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto arrived = Cell(t_recv, static_cast<std::size_t>(i));
    if (!arrived) continue;
    ++received;
    const auto number = Cell(seq, static_cast<std::size_t>(i));
    if (!number || *number < 0 || *number >= static_cast<std::int64_t>(sent.size())) continue;
    if (const auto left = sent[static_cast<std::size_t>(*number)])
      delays.push_back(*arrived - *left);
  }
  std::string line = Format("%lld of %lld packets  %s", static_cast<long long>(received),
                            static_cast<long long>(rows), Loss(rows - received, rows).c_str());
  if (delays.empty()) return line + "  one-way delay spread unknown";
  std::sort(delays.begin(), delays.end());
  return line + Format("  one-way delay spread p1-p99 %.3f ms, min-max %.3f ms",
                       Ms(Quantile(delays, 0.99) - Quantile(delays, 0.01)),
                       Ms(delays.back() - delays.front()));
}

std::string BulkLine(const Chunk& chunk) {
  const DecodedStream* bytes = StreamOf(chunk, "bytes");
  const DecodedColumn* ts = ColumnOf(bytes, "ts");
  const DecodedColumn* conn = ColumnOf(bytes, "conn");
  const DecodedColumn* count = ColumnOf(bytes, "bytes");
  // Per stream: the first and the last sample of its byte counter, which only grows.
  struct Span {
    std::int64_t first_ts = 0, first_bytes = 0, last_ts = 0, last_bytes = 0;
  };
  std::map<std::int64_t, Span> streams;
  for (std::int64_t i = 0; bytes != nullptr && i < bytes->count; ++i) {
    const auto when = Cell(ts, static_cast<std::size_t>(i));
    const auto which = Cell(conn, static_cast<std::size_t>(i));
    const auto total = Cell(count, static_cast<std::size_t>(i));
    if (!when || !which || !total) continue;
    auto [entry, added] = streams.try_emplace(*which, Span{*when, *total, *when, *total});
    if (!added) {
      entry->second.last_ts = *when;
      entry->second.last_bytes = *total;
    }
  }
  std::string per_stream;
  double all = 0;
  for (const auto& [id, span] : streams) {
    if (span.last_ts <= span.first_ts) continue;
    const double mbps = 8.0 * static_cast<double>(span.last_bytes - span.first_bytes) /
                        static_cast<double>(span.last_ts - span.first_ts);
    all += mbps;
    per_stream += Format("%s%.1f", per_stream.empty() ? "" : " + ", mbps);
  }
  if (per_stream.empty()) return Format("%zu streams  too few samples for a rate", streams.size());
  return Format("%zu streams  %s = %.1f Mbit/s", streams.size(), per_stream.c_str(), all);
}

std::string ConnectLine(const Chunk& chunk) {
  const DecodedStream* conn = StreamOf(chunk, "conn");
  const DecodedColumn* outcome = ColumnOf(conn, "outcome");
  const DecodedColumn* tcp = ColumnOf(conn, "tcp_us");
  const DecodedColumn* tls = ColumnOf(conn, "tls_us");
  const std::int64_t rows = conn == nullptr ? 0 : conn->count;
  std::int64_t ok = 0;
  std::vector<std::int64_t> tcp_us, tls_us;
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto row = static_cast<std::size_t>(i);
    if (Cell(outcome, row) == 0) ++ok;
    if (const auto value = Cell(tcp, row)) tcp_us.push_back(*value);
    if (const auto value = Cell(tls, row)) tls_us.push_back(*value);
  }
  std::string line =
      Format("%lld attempts, %lld ok", static_cast<long long>(rows), static_cast<long long>(ok));
  if (!tcp_us.empty()) line += Format("  tcp %.3f ms", Ms(Median(tcp_us)));
  if (!tls_us.empty()) line += Format("  tls %.3f ms", Ms(Median(tls_us)));
  if (!tcp_us.empty() || !tls_us.empty()) line += " (median)";
  return line;
}

std::string HoldLine(const Chunk& chunk) {
  // Events as the hold block writes them: up, echo, lost, stopped.
  constexpr std::int64_t kLost = 2, kStopped = 3;
  const DecodedStream* hold = StreamOf(chunk, "hold");
  const DecodedColumn* event = ColumnOf(hold, "event");
  const DecodedColumn* lifetime = ColumnOf(hold, "lifetime_ms");
  std::int64_t longest = 0, drops = 0;
  std::optional<std::int64_t> last;
  for (std::int64_t i = 0; hold != nullptr && i < hold->count; ++i) {
    const auto row = static_cast<std::size_t>(i);
    longest = std::max(longest, Cell(lifetime, row).value_or(0));
    last = Cell(event, row);
    if (last == kLost) ++drops;
  }
  const char* state = last == kStopped ? "stopped" : last == kLost ? "lost" : "up";
  return Format("link lived %.1f s, %lld drop%s, %s", static_cast<double>(longest) / 1000.0,
                static_cast<long long>(drops), drops == 1 ? "" : "s", state);
}

}  // namespace

std::string DescribeChunk(const Chunk& chunk,
                          std::span<const std::optional<std::int64_t>> train_send_times) {
  const std::string kind = chunk.Kind();
  std::string line = Head(chunk) + " ";
  if (kind == "udp_echo" || kind == "tcp_echo") {
    line += EchoLine(chunk);
  } else if (kind == "udp_train") {
    line += TrainLine(chunk, train_send_times);
  } else if (kind == "tcp_bulk") {
    line += BulkLine(chunk);
  } else if (kind == "connect") {
    line += ConnectLine(chunk);
  } else if (kind == "hold") {
    line += HoldLine(chunk);
  } else {
    line += Format("%lld rows", static_cast<long long>(chunk.Rows()));
  }
  if (!chunk.problem.empty()) line += "  problem=\"" + chunk.problem + "\"";
  return line;
}

namespace {

void Say(std::mutex& print, const std::string& line) {
  std::lock_guard lock(print);
  std::cout << line << std::endl;
}

// Sleeps in short steps so a stop is seen quickly; false once stopping.
bool Pause(const std::atomic<bool>& stopping, std::chrono::milliseconds length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopping;
}

// An error takes precedence over a value, and a result with neither prints as null.
std::string Text(const AgentSession::JsonResult& result) {
  if (result.error) return "error " + result.error->ToString();
  return result.value ? boost::json::serialize(*result.value) : "null";
}

void DemoSession(AgentSession& session, const std::atomic<bool>& stopping, std::mutex& print) {
  Say(print, "session up: probe " + session.ProbeId() + " session " + session.SessionIdHex());
  boost::json::object task;
  task["id"] = "echo-1";
  task["kind"] = "udp_echo";
  task["params"] = boost::json::object{{"rate_hz", 20}};
  task["stream_id"] = 1;
  boost::json::object set;
  set["version"] = 1;
  set["tasks"] = boost::json::array{task};
  Say(print, "line task set: " + Text(session.SyncLineTasks(1, set)));

  // Phases use streams from 101 upwards, clear of stream 1, which the line task holds.
  std::uint32_t stream = 100;
  int test = 0;
  for (const std::string& kind : ServedKinds()) {
    if (stopping || session.Closed()) return;
    protocol::TestPhaseStartParams start;
    start.test_id = protocol::TestId("demo-" + std::to_string(++test));
    start.phase = 1;
    start.kind = kind;
    start.params = DemoPhaseParams(kind);
    start.stream_id = ++stream;
    start.duration_seconds = 3;
    Say(print, "phase " + kind + ": " + Text(session.StartPhase(start)));
    // Waits as long as the phase lasts. A stop during the wait returns without sending EndPhase.
    if (!Pause(stopping, std::chrono::seconds(3))) return;
    protocol::TestPhaseEndParams end;
    end.test_id = start.test_id;
    end.phase = 1;
    end.stream_id = start.stream_id;
    Say(print, "phase " + kind + " end: " + Text(session.EndPhase(end)));
  }
}

}  // namespace

void RunDemo(TestAgent& agent, const std::atomic<bool>& stopping, std::mutex& print) {
  // Number of sessions already handled, which tells WaitForSession which one is next. The 200 ms
  // limit brings the loop back to check stopping when no probe connects.
  std::size_t seen = 0;
  while (!stopping) {
    std::shared_ptr<AgentSession> session =
        agent.WaitForSession(seen, std::chrono::milliseconds(200));
    if (!session) continue;
    ++seen;
    DemoSession(*session, stopping, print);
  }
}

}  // namespace tessal::test_agent
