#include "accuracy.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

namespace tessal::test_agent {

namespace {

boost::json::value RowsOf(const std::string& name, const Chunk& chunk) {
  boost::json::object streams;
  for (const auto& stream : chunk.decoded.streams) {
    boost::json::object columns;
    for (const auto& column : stream.columns) {
      boost::json::array values;
      values.reserve(column.values.size());
      for (const auto& value : column.values) {
        if (value) {
          values.emplace_back(*value);
        } else {
          values.emplace_back(nullptr);
        }
      }
      columns[column.name] = std::move(values);
    }
    streams[stream.name] = std::move(columns);
  }
  boost::json::object line;
  line["case"] = name;
  line["kind"] = chunk.Kind();
  const boost::json::object& header = chunk.Header();
  const auto* clock = header.if_contains("clock");
  if (clock != nullptr && clock->is_object()) {
    if (const auto* offset = clock->as_object().if_contains("probe_offset_us")) {
      line["offset_us"] = *offset;
    }
  }
  if (!chunk.problem.empty()) line["problem"] = chunk.problem;
  line["streams"] = std::move(streams);
  return line;
}

// Sleeps in short steps so a stop is seen quickly; false once stopping.
bool Hold(const std::atomic<bool>& stopping, std::chrono::milliseconds length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping;
}

std::string RunCase(AgentSession& session, std::uint32_t stream, const std::string& name,
                    const std::string& kind, double seconds, const std::string& params_text,
                    std::ofstream& rows, const std::atomic<bool>& stopping) {
  boost::system::error_code ec;
  boost::json::value params = boost::json::parse(params_text, ec);
  if (ec || !params.is_object()) return "failed " + name + " params";
  protocol::TestPhaseStartParams start;
  start.test_id = protocol::TestId("accuracy-" + name);
  start.phase = 1;
  start.kind = kind;
  start.params = params.as_object();
  start.stream_id = stream;
  start.duration_seconds = static_cast<std::int32_t>(seconds + 0.999);
  const auto started = session.StartPhase(start);
  if (started.error || !started.value || !started.value->is_object() ||
      started.value->as_object().if_contains("accepted") == nullptr ||
      started.value->as_object().at("accepted") != true) {
    return "failed " + name + " refused";
  }
  if (!Hold(stopping, std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)))) {
    return "failed " + name + " stopped";
  }
  protocol::TestPhaseEndParams end;
  end.test_id = start.test_id;
  end.phase = 1;
  end.stream_id = stream;
  const auto ended = session.EndPhase(end);
  if (ended.error || !ended.value || !ended.value->is_object()) {
    return "failed " + name + " end";
  }
  const auto* fragments_value = ended.value->as_object().if_contains("fragments");
  const std::int64_t fragments =
      fragments_value != nullptr && fragments_value->is_int64() ? fragments_value->as_int64() : 0;
  const std::string test = start.test_id.ToString();
  const auto of_case = [&](const std::vector<Chunk>& chunks) {
    std::int64_t count = 0;
    for (const Chunk& chunk : chunks) count += chunk.TestId() == test ? 1 : 0;
    return count;
  };
  if (!session.WaitForChunks([&](const auto& chunks) { return of_case(chunks) >= fragments; })) {
    return "failed " + name + " chunks";
  }
  std::int64_t written = 0;
  for (const Chunk& chunk : session.Chunks()) {
    if (chunk.TestId() != test) continue;
    rows << boost::json::serialize(RowsOf(name, chunk)) << '\n';
    ++written;
  }
  boost::json::array rounds;
  for (const auto& [t0, agent_us] : session.ClockRounds()) rounds.push_back({t0, agent_us});
  rows << boost::json::serialize(boost::json::object{{"case", name}, {"clock_rounds", rounds}})
       << '\n';
  rows.flush();
  return "done " + name + " stream=" + std::to_string(stream) +
         " fragments=" + std::to_string(fragments) + " chunks=" + std::to_string(written);
}

}  // namespace

int RunAccuracy(TestAgent& agent, std::istream& commands, std::ostream& replies,
                const std::string& rows_path, const std::atomic<bool>& stopping) {
  std::ofstream rows(rows_path, std::ios::trunc);
  std::shared_ptr<AgentSession> session = agent.WaitForSession(0, std::chrono::seconds(60));
  if (!session) {
    replies << "failed session" << std::endl;
    return 1;
  }
  replies << "ready" << std::endl;
  int result = 0;
  std::uint32_t stream = 1000;
  std::string line;
  while (!stopping && std::getline(commands, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "quit") break;
    if (verb != "phase") {
      replies << "failed ? unknown command" << std::endl;
      result = 1;
      continue;
    }
    std::string name, kind;
    double seconds = 0;
    words >> name >> kind >> seconds;
    std::string params;
    std::getline(words >> std::ws, params);
    const std::string reply = RunCase(*session, ++stream, name, kind, seconds,
                                      params.empty() ? "{}" : params, rows, stopping);
    if (reply.rfind("done", 0) != 0) result = 1;
    replies << reply << std::endl;
  }
  return result;
}

}  // namespace tessal::test_agent
