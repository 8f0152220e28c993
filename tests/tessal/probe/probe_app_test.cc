/*
 * Checks how PlanReconcile turns the running agents and the wanted agents into a list of ids to
 * stop and a list of agents to start. An agent is matched by its id, and a change to its host,
 * port or pin puts the id in both lists, which amounts to a restart. One table covers the
 * combinations by id, and two further checks look at which record was picked.
 */
#include "tessal/probe/probe_app.h"

#include <gtest/gtest.h>

#include "probe_test_util.h"

namespace tessal::probe {
namespace {

using testing::AgentOf;

std::vector<std::string> Ids(const std::vector<BootstrapAgent>& agents) {
  std::vector<std::string> ids;
  for (const auto& agent : agents) ids.push_back(agent.agent_id);
  return ids;
}

TEST(ProbeAppTest, ReconcilePlans) {
  const BootstrapAgent a = AgentOf("a");
  const BootstrapAgent b = AgentOf("b");
  const BootstrapAgent c = AgentOf("c");
  BootstrapAgent b_moved = b;
  b_moved.tcp_port = 7444;
  BootstrapAgent b_new_pin = b;
  // AgentOf derives the pin from the id's length and the port, so a, b and c share one pin. Seed
  // 99 gives a different one, and b_new_pin differs from b in nothing else.
  b_new_pin.spki = testing::PinOf(99);
  BootstrapAgent a_renamed_host = a;
  a_renamed_host.host = "other.example";
  BootstrapAgent no_id = c;
  no_id.agent_id = "";
  BootstrapAgent a_again = a;
  a_again.host = "second.example";

  struct Case {
    const char* name;
    std::vector<BootstrapAgent> running;
    std::vector<BootstrapAgent> wanted;
    std::vector<std::string> stop;
    std::vector<std::string> start;
  };
  const std::vector<Case> cases = {
      {"first pass", {}, {a, b}, {}, {"a", "b"}},
      {"unchanged", {a, b}, {a, b}, {}, {}},
      {"a port changed", {a, b}, {a, b_moved}, {"b"}, {"b"}},
      {"a pin changed", {a, b}, {a, b_new_pin}, {"b"}, {"b"}},
      {"a host changed", {a, b}, {a_renamed_host, b}, {"a"}, {"a"}},
      {"one dropped", {a, b}, {b}, {"a"}, {}},
      {"one added", {a, b}, {a, b, c}, {}, {"c"}},
      {"the stop", {a, b}, {}, {"a", "b"}, {}},
      {"no id is passed over", {}, {no_id, a}, {}, {"a"}},
      {"the first of a repeated id counts", {}, {a, a_again}, {}, {"a"}},
  };
  // Comparing vectors checks the order too: both lists follow the order of the agents they were
  // taken from.
  for (const Case& each : cases) {
    const ReconcilePlan plan = PlanReconcile(each.running, each.wanted);
    EXPECT_EQ(plan.stop, each.stop) << each.name;
    EXPECT_EQ(Ids(plan.start), each.start) << each.name;
  }
  // Ids alone cannot tell a from a_again, so the host shows that the first entry won. The line
  // after shows that a restart uses the wanted record, not the running one.
  EXPECT_EQ(PlanReconcile({}, {a, a_again}).start.front().host, a.host);
  EXPECT_EQ(PlanReconcile({a}, {a_renamed_host}).start.front().host, "other.example");
}

}  // namespace
}  // namespace tessal::probe
