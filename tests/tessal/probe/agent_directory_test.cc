#include "tessal/probe/agent_directory.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "probe_test_util.h"
#include "support/recording_log.h"

namespace tessal::probe {
namespace {

using corvan::core::NodeLogLevel;
using corvan::hosting::ConfigStore;
using corvan::testing::LogRecord;
using corvan::testing::RecordingLog;
using testing::AgentOf;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// The name and the UDP port are filler: the directory does not compare them, so tests may pass
// through here without caring about their values.
protocol::AgentEndpoint EndpointOf(const BootstrapAgent& agent, const std::string& name = "n") {
  protocol::AgentEndpoint endpoint;
  endpoint.agent_id = corvan::core::NodeId(agent.agent_id);
  endpoint.name = name;
  endpoint.host = agent.host;
  endpoint.tcp_port = agent.tcp_port;
  endpoint.udp_ports = std::vector<std::int32_t>{9000};
  endpoint.spki = agent.spki;
  return endpoint;
}

// The emplace matters for an empty input: it gives a list that is present with no entries, which
// Apply can accept, whereas an absent list is refused as null. The version is set as given, so
// callers choose how it stands against the directory's current one.
protocol::ProbeAgentsResult ResultOf(std::int64_t version,
                                     const std::vector<BootstrapAgent>& list) {
  protocol::ProbeAgentsResult result;
  result.version = version;
  result.agents.emplace();
  for (const BootstrapAgent& agent : list) result.agents->push_back(EndpointOf(agent));
  return result;
}

// Keeps the list's order, so comparing the result with expected ids also checks the order of the
// agents.
std::vector<std::string> IdsOf(const std::vector<BootstrapAgent>& list) {
  std::vector<std::string> ids;
  for (const BootstrapAgent& agent : list) ids.push_back(agent.agent_id);
  return ids;
}

std::vector<std::string> MessagesOf(const std::vector<LogRecord>& records) {
  std::vector<std::string> messages;
  for (const LogRecord& record : records) messages.push_back(record.message);
  return messages;
}

class AgentDirectoryTest : public ::testing::Test {
 protected:
  AgentDirectoryTest() : store_(dir_.Path().string()) {
    pool_.Run();
    probe_.probe_id = "p1";
    probe_.bootstrap = {AgentOf("boot-1"), AgentOf("boot-2")};
  }

  std::unique_ptr<AgentDirectory> Make() {
    return std::make_unique<AgentDirectory>(store_, dir_.Path().string(), probe_, log_);
  }
  std::string CachePath() const { return dir_.File("agents.json"); }
  void PutCache(std::int64_t version, const std::vector<BootstrapAgent>& list) {
    WriteFile(CachePath(), ProbeConfigContext::Write(AgentsCache{version, list}));
  }
  // The records logged after the first `mark` ones.
  std::vector<LogRecord> Since(std::size_t mark) const {
    std::vector<LogRecord> records = log_.Records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(mark));
    return records;
  }
  AgentsCache SavedCache() const { return ProbeConfigContext::Load<AgentsCache>(CachePath()); }
  // Puts a pipe in place of the temporary file, so that the next save stays inside its write of
  // a list larger than the pipe holds until ReleaseSave drains the pipe; the reading end.
  int HoldNextSave() const {
    const std::string temporary = CachePath() + ".tmp";
    if (::mkfifo(temporary.c_str(), 0600) != 0) return -1;
    return ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
  }
  static std::vector<BootstrapAgent> ListLargerThanAPipe() {
    std::vector<BootstrapAgent> big;
    for (int i = 0; i < 1024; ++i) {
      big.push_back(AgentOf("big-" + std::to_string(i), 443, std::string(200, 'h')));
    }
    return big;
  }
  // Waits until the held save writes, then lets it finish: it fails (a pipe cannot be flushed to
  // disk) and later saves write real files.
  static void WaitForTheHeldSave(int reader) {
    pollfd waiting{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, -1), 1);
  }
  void ReleaseSave(int reader) const {
    ASSERT_EQ(::unlink((CachePath() + ".tmp").c_str()), 0);
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    char buffer[65536];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
    ::close(reader);
  }
  // Applies on a pool thread, as a connection does, and waits for the whole apply.
  void Apply(AgentDirectory& directory, protocol::ProbeAgentsResult result) {
    corvan::core::Spawn(pool_.GetExecutor(), directory.ApplyAsync(std::move(result))).Get();
  }

  corvan::core::IoPool pool_{2};
  ScratchDir dir_;
  ConfigStore store_;
  ProbeFile probe_;
  RecordingLog log_;
};

TEST_F(AgentDirectoryTest, WithoutCacheTheBootstrapListStandsSilently) {
  // With no cache file there is nothing to report: it is an ordinary first start, so version 0 and
  // the bootstrap list come without a log line.
  auto directory = Make();
  EXPECT_EQ(IdsOf(directory->Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
  EXPECT_EQ(directory->Version(), 0);
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(AgentDirectoryTest, CacheWithAgentsReplacesTheBootstrapList) {
  PutCache(9, {AgentOf("c-1"), AgentOf("c-2")});
  auto directory = Make();
  EXPECT_EQ(IdsOf(directory->Agents()), (std::vector<std::string>{"c-1", "c-2"}));
  EXPECT_EQ(directory->Version(), 9);
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(AgentDirectoryTest, EmptyCacheIsPassedOverSilently) {
  // A cached list without agents would leave the probe nobody to contact, so the bootstrap list
  // stands. Its version 9 is dropped with it; the directory starts from 0, and the server's list
  // is not held back as older.
  PutCache(9, {});
  auto directory = Make();
  EXPECT_EQ(IdsOf(directory->Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
  EXPECT_EQ(directory->Version(), 0);
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(AgentDirectoryTest, UnreadableCacheFallsBackWithOneWarnLine) {
  // Each pair holds the file's content and the text expected right after the path in the err
  // field. The word null parses as JSON but yields no object, hence its separate message, while a
  // file of zero bytes is a parse failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", " is not valid: "},
      {"null", " is empty"},
      {R"({"version":"9"})", " is not valid: expected an integer"},
      {"", " is not valid: "},
  };
  for (const auto& [content, err] : cases) {
    // A fresh log for each case keeps the expected count at one; the fixture's log would add up
    // over the loop.
    RecordingLog log;
    WriteFile(CachePath(), content);
    AgentDirectory directory(store_, dir_.Path().string(), probe_, log);
    EXPECT_EQ(directory.Version(), 0) << content;
    EXPECT_EQ(IdsOf(directory.Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << content;
    EXPECT_EQ(records[0].level, NodeLogLevel::Warn);
    EXPECT_EQ(records[0].message, "agents.json is unreadable, using the bootstrap list");
    EXPECT_THAT(records[0].Field("err").value_or(""), HasSubstr(CachePath() + err)) << content;
  }
}

TEST_F(AgentDirectoryTest, CacheThatIsADirectoryIsUnreadable) {
  // Something is at the path, but it is not a regular file. This is reported, unlike a path with
  // nothing there, and the directory still falls back to the bootstrap list.
  std::filesystem::create_directory(CachePath());
  auto directory = Make();
  EXPECT_EQ(directory->Version(), 0);
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_THAT(log_.Records()[0].Field("err").value_or(""), HasSubstr("does not exist"));
}

TEST_F(AgentDirectoryTest, UnusableEntriesAreSkippedWithOneLineEach) {
  // Indexes in the messages count from 0 over the list as given, so the port 0 entry is agent 1.
  // Entry 2 has another port than the first boot-1 but counts as a repeat, since the id alone
  // decides.
  probe_.bootstrap = {AgentOf("boot-1"), AgentOf("bad", 0), AgentOf("boot-1", 9),
                      AgentOf("boot-2")};
  // The JSON is put together by hand because a list of BootstrapAgent values cannot hold a null
  // entry.
  WriteFile(CachePath(), R"({"version":4,"agents":[null,)" + corvan::core::ToJson(AgentOf("c-1")) +
                             R"(,{"agent_id":"c-2","host":"h","tcp_port":1,"spki":"short"}]})");
  auto directory = Make();
  EXPECT_EQ(IdsOf(directory->Agents()), std::vector<std::string>{"c-1"});
  EXPECT_EQ(directory->Version(), 4);
  // The bootstrap entries are checked even though the cache wins in the end, and their two lines
  // come before the one for agents.json.
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "agent entry skipped");
  EXPECT_EQ(records[0].Field("file"), "probe.json");
  EXPECT_EQ(records[0].Field("err"), "agent 1: tcp_port is not in 1..65535");
  EXPECT_EQ(records[1].Field("err"), "agent 2: agent_id repeats an earlier agent");
  EXPECT_EQ(records[2].Field("file"), "agents.json");
  // The null entry was skipped when the file was read, so the bad one is the second.
  EXPECT_EQ(records[2].Field("err"), "agent 1: spki is not base64 of 32 bytes");
}

TEST_F(AgentDirectoryTest, CacheWithoutAnyUsableEntryCountsAsUnreadable) {
  // The only entry lacks everything but its id, so it is skipped and nothing is left. Version 4
  // must not survive in that case, as it would describe a list the directory does not hold.
  WriteFile(CachePath(), R"({"version":4,"agents":[{"agent_id":"x"}]})");
  auto directory = Make();
  EXPECT_EQ(directory->Version(), 0);
  EXPECT_EQ(IdsOf(directory->Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
  EXPECT_EQ(MessagesOf(log_.Records()),
            (std::vector<std::string>{"agent entry skipped",
                                      "agents.json is unreadable, using the bootstrap list"}));
}

TEST_F(AgentDirectoryTest, VersionRuleDecidesWhichListsAreTaken) {
  PutCache(5, {AgentOf("a"), AgentOf("b")});
  auto directory = Make();
  int changes = 0;
  directory->AddChangedHandler([&] { ++changes; });

  struct Step {
    std::int64_t version;
    std::vector<BootstrapAgent> list;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {4, {AgentOf("z")}, false},                           // lower
      {5, {AgentOf("a"), AgentOf("b")}, false},             // equal, same list
      {5, {AgentOf("b"), AgentOf("a")}, true},              // equal, other order
      {6, {AgentOf("b"), AgentOf("a")}, true},              // higher, same list
      {6, {AgentOf("b"), AgentOf("a", 1)}, true},           // a port
      {6, {AgentOf("b"), AgentOf("a", 1, "other")}, true},  // a host
      {6, {AgentOf("b")}, true},                            // the length
      {6, {AgentOf("b")}, false},                           // nothing new
      {3, {}, false},                                       // lower, empty
  };
  int expected_changes = 0;
  for (const Step& step : steps) {
    const std::vector<BootstrapAgent> before = directory->Agents();
    const std::size_t mark = log_.Count();
    Apply(*directory, ResultOf(step.version, step.list));
    if (step.accepted) {
      ++expected_changes;
      EXPECT_EQ(directory->Version(), step.version);
      EXPECT_TRUE(AgentDirectory::SameAgents(directory->Agents(), step.list));
      const AgentsCache saved = SavedCache();
      EXPECT_EQ(saved.version, step.version);
      EXPECT_TRUE(AgentDirectory::SameAgents(saved.agents, step.list));
      const auto records = Since(mark);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, NodeLogLevel::Info);
      EXPECT_EQ(records[0].message, "agent list updated");
      ASSERT_EQ(records[0].fields.size(), 2u);
      EXPECT_EQ(records[0].fields[0].first, "version");
      EXPECT_EQ(records[0].fields[0].second, std::to_string(step.version));
      EXPECT_EQ(records[0].fields[1].first, "agents");
      EXPECT_EQ(records[0].fields[1].second, std::to_string(step.list.size()));
    } else {
      EXPECT_TRUE(AgentDirectory::SameAgents(directory->Agents(), before)) << step.version;
      EXPECT_EQ(log_.Count(), mark);
    }
    EXPECT_EQ(changes, expected_changes) << step.version;
  }
}

TEST_F(AgentDirectoryTest, ANameOrUdpPortChangeAloneIsNoDifference) {
  auto directory = Make();
  protocol::ProbeAgentsResult result = ResultOf(0, probe_.bootstrap);
  (*result.agents)[0]->name = "renamed";
  (*result.agents)[1]->udp_ports = std::vector<std::int32_t>{1, 2, 3};
  Apply(*directory, result);
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
}

TEST_F(AgentDirectoryTest, HigherVersionWithNoAgentsIsTakenAndPassedOverAtNextStart) {
  auto directory = Make();
  Apply(*directory, ResultOf(3, {}));
  EXPECT_TRUE(directory->Agents().empty());
  EXPECT_EQ(directory->Version(), 3);
  EXPECT_EQ(ReadFile(CachePath()), R"({"version":3,"agents":[]})");
  EXPECT_EQ(log_.Records().at(0).Field("agents"), "0");

  RecordingLog log;
  AgentDirectory next(store_, dir_.Path().string(), probe_, log);
  EXPECT_EQ(next.Version(), 0);
  EXPECT_EQ(IdsOf(next.Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(AgentDirectoryTest, AcceptedListIsReadBackAtTheNextStart) {
  auto directory = Make();
  Apply(*directory, ResultOf(12, {AgentOf("x"), AgentOf("y")}));
  AgentDirectory next(store_, dir_.Path().string(), probe_, log_);
  EXPECT_EQ(next.Version(), 12);
  EXPECT_EQ(IdsOf(next.Agents()), (std::vector<std::string>{"x", "y"}));
}

TEST_F(AgentDirectoryTest, RefusedListsChangeNothing) {
  auto directory = Make();
  int changes = 0;
  directory->AddChangedHandler([&] { ++changes; });

  struct Case {
    protocol::ProbeAgentsResult result;
    std::string err;
  };
  std::vector<Case> cases;
  {
    protocol::ProbeAgentsResult r = ResultOf(8, {AgentOf("a")});
    r.agents.reset();
    cases.push_back({r, "agents is null"});
  }
  {
    protocol::ProbeAgentsResult r = ResultOf(8, {AgentOf("a"), AgentOf("b")});
    (*r.agents)[1].reset();
    cases.push_back({r, "agent 1 is null"});
  }
  {
    protocol::ProbeAgentsResult r = ResultOf(8, {AgentOf("a")});
    (*r.agents)[0]->agent_id = corvan::core::NodeId();  // no text at all
    cases.push_back({r, "agent 0: agent_id is empty"});
  }
  {
    protocol::ProbeAgentsResult r = ResultOf(8, {AgentOf("a")});
    (*r.agents)[0]->host.reset();
    cases.push_back({r, "agent 0: host is empty"});
  }
  {
    protocol::ProbeAgentsResult r = ResultOf(8, {AgentOf("a")});
    (*r.agents)[0]->spki.reset();
    cases.push_back({r, "agent 0: spki is not base64 of 32 bytes"});
  }
  cases.push_back(
      {ResultOf(8, {AgentOf("a"), AgentOf("a", 9)}), "agent 1: agent_id repeats an earlier agent"});
  cases.push_back({ResultOf(8, {AgentOf("a", 70000)}), "agent 0: tcp_port is not in 1..65535"});
  {
    std::vector<BootstrapAgent> many;
    for (int i = 0; i < 1025; ++i)
      many.push_back(AgentOf(std::string("a").append(std::to_string(i))));
    cases.push_back({ResultOf(8, many), "the list holds more than 1024 agents"});
  }
  for (const Case& c : cases) {
    const std::size_t mark = log_.Count();
    Apply(*directory, c.result);
    const auto records = Since(mark);
    ASSERT_EQ(records.size(), 1u) << c.err;
    EXPECT_EQ(records[0].level, NodeLogLevel::Warn);
    EXPECT_EQ(records[0].message, "agent list refused");
    EXPECT_EQ(records[0].Field("err"), c.err);
  }
  EXPECT_EQ(directory->Version(), 0);
  EXPECT_EQ(IdsOf(directory->Agents()), (std::vector<std::string>{"boot-1", "boot-2"}));
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
}

TEST_F(AgentDirectoryTest, ChangedRunsAfterTheSaveAndTheLineOutsideTheLock) {
  auto directory = Make();
  std::vector<std::string> seen;
  directory->AddChangedHandler([&] {
    // Reading under the directory's lock from here would deadlock if it were still held.
    seen.push_back(std::to_string(directory->Version()) + ":" +
                   std::to_string(directory->Agents().size()));
    seen.push_back(ReadFile(CachePath()).empty() ? "no file" : "saved");
    seen.push_back(std::to_string(log_.Count()));
  });
  directory->AddChangedHandler([&] { seen.push_back("second"); });
  Apply(*directory, ResultOf(2, {AgentOf("x")}));
  EXPECT_EQ(seen, (std::vector<std::string>{"2:1", "saved", "1", "second"}));
}

TEST_F(AgentDirectoryTest, FailedSaveWarnsThenTheUpdateStands) {
  auto directory = Make();
  // A directory where the temporary file must go: the write fails whoever runs the test.
  std::filesystem::create_directory(CachePath() + ".tmp");
  std::vector<std::string> order;
  directory->AddChangedHandler([&] { order.push_back("changed"); });
  Apply(*directory, ResultOf(1, {AgentOf("x")}));
  for (const LogRecord& record : log_.Records()) order.insert(order.end() - 1, record.message);
  EXPECT_EQ(order, (std::vector<std::string>{"could not save agents.json", "agent list updated",
                                             "changed"}));
  EXPECT_THAT(log_.Records()[0].Field("err").value_or(""), HasSubstr("agents.json.tmp"));
  EXPECT_EQ(directory->Version(), 1);
  EXPECT_EQ(IdsOf(directory->Agents()), std::vector<std::string>{"x"});
}

TEST_F(AgentDirectoryTest, CopiesKeepTheirEntries) {
  auto directory = Make();
  const std::vector<BootstrapAgent> copy = directory->Agents();
  Apply(*directory, ResultOf(1, {AgentOf("x")}));
  EXPECT_EQ(IdsOf(copy), (std::vector<std::string>{"boot-1", "boot-2"}));
}

TEST_F(AgentDirectoryTest, ConcurrentAppliesLeaveTheNewestListInTheFile) {
  auto directory = Make();
  for (int round = 0; round < 10; ++round) {
    const std::int64_t older = 2 * round + 1;
    const std::int64_t newer = older + 1;
    const std::vector<BootstrapAgent> older_list = {AgentOf("old-" + std::to_string(round))};
    const std::vector<BootstrapAgent> newer_list = {AgentOf("new-" + std::to_string(round)),
                                                    AgentOf("second")};
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      Apply(*directory, ResultOf(older, older_list));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      Apply(*directory, ResultOf(newer, newer_list));
    });
    a.join();
    b.join();
    ASSERT_EQ(directory->Version(), newer);
    const AgentsCache saved = SavedCache();
    ASSERT_EQ(saved.version, newer) << "round " << round;
    ASSERT_TRUE(AgentDirectory::SameAgents(saved.agents, newer_list)) << "round " << round;
  }
  EXPECT_FALSE(std::filesystem::exists(CachePath() + ".tmp"));
}

TEST_F(AgentDirectoryTest, ASaveThatWaitedWritesTheListAcceptedMeanwhile) {
  auto directory = Make();
  // The first save stays inside its write; two later lists are accepted while it holds the saves.
  const int reader = HoldNextSave();
  ASSERT_GE(reader, 0);
  // What the file holds whenever an apply has finished its save: always the newest list.
  std::mutex seen_mutex;
  std::vector<std::int64_t> seen;
  directory->AddChangedHandler([&] {
    if (!std::filesystem::is_regular_file(CachePath())) return;  // the first save failed
    const std::int64_t version = SavedCache().version;
    std::lock_guard lock(seen_mutex);
    seen.push_back(version);
  });
  std::thread first([&] { Apply(*directory, ResultOf(1, ListLargerThanAPipe())); });
  WaitForTheHeldSave(reader);

  const std::vector<BootstrapAgent> older = {AgentOf("older")};
  const std::vector<BootstrapAgent> newer = {AgentOf("newer"), AgentOf("second")};
  std::thread second([&] { Apply(*directory, ResultOf(2, older)); });
  while (directory->Version() != 2) std::this_thread::yield();
  std::thread third([&] { Apply(*directory, ResultOf(3, newer)); });
  while (directory->Version() != 3) std::this_thread::yield();

  // The two waiting saves then write real files, each the newest list.
  ReleaseSave(reader);
  first.join();
  second.join();
  third.join();

  const AgentsCache saved = SavedCache();
  EXPECT_EQ(saved.version, 3);
  EXPECT_TRUE(AgentDirectory::SameAgents(saved.agents, newer));
  EXPECT_EQ(log_.WithMessage("could not save agents.json").size(), 1u);
  EXPECT_EQ(log_.WithMessage("agent list updated").size(), 3u);
  // The two saves that waited, and the failed first one if it looked after one of them.
  EXPECT_GE(seen.size(), 2u);
  EXPECT_THAT(seen, ::testing::Each(3));
}

TEST_F(AgentDirectoryTest, ASaveThatTheDiskHoldsNeverHoldsAPoolThread) {
  auto directory = Make();
  const int reader = HoldNextSave();
  ASSERT_GE(reader, 0);
  corvan::core::IoPool one_thread(1);
  one_thread.Run();
  const corvan::core::Task<void> apply = corvan::core::Spawn(
      one_thread.GetExecutor(), directory->ApplyAsync(ResultOf(1, ListLargerThanAPipe())));
  WaitForTheHeldSave(reader);

  // The pool's only thread still runs other work, and a second list is taken meanwhile.
  auto other = []() -> boost::asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(corvan::core::Spawn(one_thread.GetExecutor(), other()).Get(), 7);
  const corvan::core::Task<void> second = corvan::core::Spawn(
      one_thread.GetExecutor(), directory->ApplyAsync(ResultOf(2, {AgentOf("x")})));
  while (directory->Version() != 2) std::this_thread::yield();
  EXPECT_FALSE(apply.IsDone());

  ReleaseSave(reader);
  apply.Get();
  second.Get();
  EXPECT_EQ(SavedCache().version, 2);
  // The saving thread posts to the pool: it goes first.
  directory.reset();
  one_thread.Stop();
  one_thread.Join();
}

// The comparison is exact down to letter case, for the host as well as the id. Resetting b to a
// before each change leaves one member different at a time, so no failure can hide behind another.
TEST(AgentDirectoryRulesTest, SameComparesTheFourMembersExactly) {
  const BootstrapAgent a = AgentOf("a");
  BootstrapAgent b = a;
  EXPECT_TRUE(AgentDirectory::Same(a, b));
  b.agent_id = "A";
  EXPECT_FALSE(AgentDirectory::Same(a, b));
  b = a;
  b.host = "Agent.example";
  EXPECT_FALSE(AgentDirectory::Same(a, b));
  b = a;
  b.tcp_port = a.tcp_port + 1;
  EXPECT_FALSE(AgentDirectory::Same(a, b));
  b = a;
  b.spki = testing::PinOf(200);
  EXPECT_FALSE(AgentDirectory::Same(a, b));
  EXPECT_TRUE(AgentDirectory::SameAgents({}, {}));
}

// The conversion does no checking: the text pin is no valid key hash and still passes through
// unchanged.
TEST(AgentDirectoryRulesTest, ToBootstrapAgentDropsNameAndUdpPorts) {
  protocol::AgentEndpoint endpoint;
  endpoint.agent_id = corvan::core::NodeId("a");
  endpoint.name = "display";
  endpoint.host = "h";
  endpoint.tcp_port = 443;
  endpoint.spki = "pin";
  const BootstrapAgent agent = AgentDirectory::ToBootstrapAgent(endpoint);
  EXPECT_EQ(corvan::core::ToJson(agent),
            R"({"agent_id":"a","host":"h","tcp_port":443,"spki":"pin"})");
  // Absent members turn into empty strings, not nulls, which agrees with Apply refusing a missing
  // host as empty.
  const BootstrapAgent empty = AgentDirectory::ToBootstrapAgent(protocol::AgentEndpoint{
      .agent_id = {}, .name = {}, .host = {}, .tcp_port = 0, .udp_ports = {}, .spki = {}});
  EXPECT_EQ(corvan::core::ToJson(empty), R"({"agent_id":"","host":"","tcp_port":0,"spki":""})");
}

}  // namespace
}  // namespace tessal::probe
