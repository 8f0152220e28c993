// The supervisor's run loop on the manual time source, with stand-in connections that record
// their start, their cancellation and their end: reconcile passes, the 10 s abandonment of a
// stop, a changed port or pin, a list that drops the agent that delivered it, and several
// changes during one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/runtime.h"
#include "probe_test_util.h"
#include "support/identity/test_keys.h"
#include "support/manual_time_source.h"
#include "support/recording_log.h"
#include "tessal/probe/agent_directory.h"
#include "tessal/probe/probe_app.h"

namespace tessal::probe {
namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
using namespace std::chrono_literals;
using testing::AgentOf;

// What the stand-in connections did, in order: "start a:7443", "cancel a", "end a".
class Runs {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) const {
    const auto events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::size_t Count(const std::string& event) const {
    const auto events = Events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  // Waits (bounded, on the real clock, so a fault fails instead of hanging) until `event` has
  // happened `count` times.
  bool WaitFor(const std::string& event, std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  // The agents whose connection was started and not yet cancelled, in id order: what the
  // supervisor has running.
  std::vector<std::string> Live() const {
    std::map<std::string, int> live;
    for (const std::string& event : Events()) {
      if (event.starts_with("start ")) ++live[event.substr(6, event.find(':') - 6)];
      if (event.starts_with("cancel ")) --live[event.substr(7)];
    }
    std::vector<std::string> ids;
    for (const auto& [id, count] : live) {
      if (count > 0) ids.push_back(id);
    }
    return ids;
  }
  // Index of `event` in the order of events; the size when it is missing.
  std::size_t At(const std::string& event) const {
    const auto events = Events();
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) -
                                    events.begin());
  }

  // Agents whose connection ignores its cancellation until Release.
  std::set<std::string> deaf;
  std::shared_ptr<core::Completion<void>> released = std::make_shared<core::Completion<void>>();
  // A list the agent's connection applies to the directory as soon as it starts.
  std::map<std::string, protocol::ProbeAgentsResult> delivers;
  std::shared_ptr<AgentDirectory> directory;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

protocol::ProbeAgentsResult ListOf(std::int64_t version,
                                   const std::vector<BootstrapAgent>& agents) {
  protocol::ProbeAgentsResult result;
  result.version = version;
  result.agents.emplace();
  for (const BootstrapAgent& agent : agents) {
    protocol::AgentEndpoint endpoint;
    endpoint.agent_id = corvan::core::NodeId(agent.agent_id);
    endpoint.host = agent.host;
    endpoint.tcp_port = agent.tcp_port;
    endpoint.spki = agent.spki;
    result.agents->push_back(std::move(endpoint));
  }
  return result;
}

asio::awaitable<void> StandInAsync(std::shared_ptr<Runs> runs, BootstrapAgent agent,
                                   core::CancelToken token) {
  const std::string& id = agent.agent_id;
  runs->Add("start " + id + ":" + std::to_string(agent.tcp_port));
  if (const auto list = runs->delivers.find(id); list != runs->delivers.end()) {
    co_await runs->directory->ApplyAsync(list->second);
  }
  const auto never = std::make_shared<core::Completion<void>>();
  try {
    co_await never->WaitAsync(token);
  } catch (const core::OperationCanceled&) {
  }
  runs->Add("cancel " + id);
  if (runs->deaf.contains(id)) co_await runs->released->WaitAsync();
  runs->Add("end " + id);
}

class ProbeAppRunTest : public ::testing::Test {
 protected:
  ProbeAppRunTest() { pool_.Run(); }
  ~ProbeAppRunTest() override {
    pool_.Stop();
    pool_.Join();
  }

  // Builds the supervisor over `bootstrap` with the stand-in connections and starts its run.
  void Start(std::vector<BootstrapAgent> bootstrap) {
    ProbeFile file;
    file.probe_id = "p1";
    auto key = corvan::identity::testing::GenerateEc("P-256");
    file.private_key = core::Base64::Encode(corvan::identity::testing::Pkcs8(key.get()));
    file.bootstrap = std::move(bootstrap);
    app_ = std::make_unique<ProbeApp>(file, dir_.Path().string(), time_, log_, pool_.GetExecutor(),
                                      time_);
    runs_->directory = app_->Env()->directory;
    app_->SetConnectionRunner([runs = runs_](BootstrapAgent agent, core::CancelToken token) {
      return StandInAsync(runs, std::move(agent), std::move(token));
    });
    run_ = core::Spawn(pool_.GetExecutor(), app_->RunAsync(stop_.Token()));
  }

  void Apply(protocol::ProbeAgentsResult list) {
    core::Spawn(pool_.GetExecutor(), app_->Env()->directory->ApplyAsync(std::move(list))).Get();
  }

  // Stops the run and waits for its end: every connection has been stopped.
  void Stop() {
    stop_.Cancel();
    run_.Get();
    EXPECT_TRUE(runs_->Live().empty());
  }

  core::IoPool pool_{2};
  corvan::testing::ManualTimeSource time_;
  std::shared_ptr<corvan::testing::RecordingLog> log_ =
      std::make_shared<corvan::testing::RecordingLog>();
  testing::ScratchDir dir_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::unique_ptr<ProbeApp> app_;
  core::CancelSource stop_;
  core::Task<void> run_;
};

TEST_F(ProbeAppRunTest, PassesFollowTheListAndAChangedPortOrPinStopsThenStarts) {
  const BootstrapAgent a = AgentOf("a");
  const BootstrapAgent b = AgentOf("b");
  Start({a, b});
  ASSERT_TRUE(runs_->WaitFor("start a:7443"));
  ASSERT_TRUE(runs_->WaitFor("start b:7443"));

  BootstrapAgent b_moved = b;
  b_moved.tcp_port = 7444;
  Apply(ListOf(1, {a, b_moved}));
  ASSERT_TRUE(runs_->WaitFor("start b:7444"));
  EXPECT_LT(runs_->At("cancel b"), runs_->At("end b"));
  EXPECT_LT(runs_->At("end b"), runs_->At("start b:7444"));
  EXPECT_FALSE(runs_->Has("cancel a"));

  BootstrapAgent a_new_pin = a;
  a_new_pin.spki = testing::PinOf(99);
  Apply(ListOf(2, {a_new_pin, b_moved}));
  ASSERT_TRUE(runs_->WaitFor("start a:7443", 2));
  std::vector<std::string> after_a;
  const auto events = runs_->Events();
  for (std::size_t i = runs_->At("cancel a"); i < events.size(); ++i) after_a.push_back(events[i]);
  // The stop comes first, then the new connection with the new pin; b is untouched.
  EXPECT_EQ(after_a, (std::vector<std::string>{"cancel a", "end a", "start a:7443"}));
  EXPECT_EQ(runs_->Count("cancel b"), 1u);
  EXPECT_EQ(runs_->Live(), (std::vector<std::string>{"a", "b"}));

  // A list that drops an agent stops it and starts nothing in its place.
  Apply(ListOf(3, {b_moved}));
  ASSERT_TRUE(runs_->WaitFor("end a", 2));
  while (runs_->Live().size() != 1) std::this_thread::yield();
  EXPECT_EQ(runs_->Live(), std::vector<std::string>{"b"});
  Stop();
  EXPECT_EQ(runs_->Count("end b"), 2u);
}

TEST_F(ProbeAppRunTest, AStopThatOverrunsTenSecondsIsGivenUpOnAndTheNextBegins) {
  runs_->deaf = {"a"};
  Start({AgentOf("a"), AgentOf("b")});
  ASSERT_TRUE(runs_->WaitFor("start a:7443"));
  ASSERT_TRUE(runs_->WaitFor("start b:7443"));
  Apply(ListOf(1, {}));
  ASSERT_TRUE(runs_->WaitFor("cancel a"));
  // The stop of a waits on the stop clock; b's stop begins only after it.
  time_.WaitForPending(1);
  time_.Advance(10s - 1ms);
  EXPECT_FALSE(runs_->Has("cancel b"));
  time_.Advance(1ms);
  ASSERT_TRUE(runs_->WaitFor("end b"));
  EXPECT_FALSE(runs_->Has("end a"));
  EXPECT_TRUE(runs_->Live().empty());
  // The abandoned connection ends by itself later.
  runs_->released->TrySetValue();
  ASSERT_TRUE(runs_->WaitFor("end a"));
  Stop();
}

TEST_F(ProbeAppRunTest, AListThatDropsTheAgentThatDeliveredItStopsThatConnection) {
  const BootstrapAgent a = AgentOf("a");
  const BootstrapAgent b = AgentOf("b");
  runs_->delivers[a.agent_id] = ListOf(1, {b});
  Start({a});
  ASSERT_TRUE(runs_->WaitFor("start b:7443"));
  EXPECT_TRUE(runs_->Has("end a"));
  EXPECT_LT(runs_->At("end a"), runs_->At("start b:7443"));
  EXPECT_EQ(runs_->Count("start a:7443"), 1u);
  EXPECT_EQ(runs_->Live(), std::vector<std::string>{"b"});
  Stop();
}

TEST_F(ProbeAppRunTest, ChangesDuringOnePassLeadToAsManyPassesOfWhichOnlyTheFirstActs) {
  runs_->deaf = {"a"};
  const BootstrapAgent b = AgentOf("b");
  const BootstrapAgent c = AgentOf("c");
  const BootstrapAgent d = AgentOf("d");
  Start({AgentOf("a")});
  ASSERT_TRUE(runs_->WaitFor("start a:7443"));
  // The pass of this list holds in the stop of a ...
  Apply(ListOf(1, {b}));
  ASSERT_TRUE(runs_->WaitFor("cancel a"));
  // ... while three more lists arrive.
  Apply(ListOf(2, {b, c}));
  Apply(ListOf(3, {c}));
  Apply(ListOf(4, {c, d}));
  time_.WaitForPending(1);
  time_.Advance(10s);
  // The held pass starts what its own list named; the next one applies the newest list.
  ASSERT_TRUE(runs_->WaitFor("start d:7443"));
  EXPECT_LT(runs_->At("start b:7443"), runs_->At("cancel b"));
  EXPECT_LT(runs_->At("end b"), runs_->At("start c:7443"));
  // A later change is taken after the two passes with nothing to do, which started nothing.
  const BootstrapAgent e = AgentOf("e");
  Apply(ListOf(5, {c, d, e}));
  ASSERT_TRUE(runs_->WaitFor("start e:7443"));
  EXPECT_EQ(runs_->Count("start c:7443"), 1u);
  EXPECT_EQ(runs_->Count("start b:7443"), 1u);
  EXPECT_EQ(runs_->Live(), (std::vector<std::string>{"c", "d", "e"}));
  runs_->released->TrySetValue();
  ASSERT_TRUE(runs_->WaitFor("end a"));
  Stop();
}

}  // namespace
}  // namespace tessal::probe
