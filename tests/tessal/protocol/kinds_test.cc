/*
 * Pins the catalogue of measurement kinds: their order, texts, parameters, streams, columns and
 * bandwidth budgets. Much of it is compared through ToString, so the printed form is fixed as well
 * as the values. Other tests compare addresses, because the specs in the catalogue are shared
 * objects and lists count as equal by identity. Budgets are computed by resolving JSON parameters
 * against a kind and passing the values to its budget function. A change to the catalogue usually
 * has to be repeated here.
 */
#include "tessal/protocol/kinds.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessal::protocol {
namespace {

// Copies the names into strings so that a result can be compared directly with a list of literals.
std::vector<std::string> Names(const std::vector<ColumnSpec>& columns) {
  std::vector<std::string> names;
  for (const ColumnSpec& column : columns) names.emplace_back(column.name);
  return names;
}

// Goes through a vector so that the overload above does the work.
std::vector<std::string> Names(std::span<const ColumnSpec> columns) {
  return Names(std::vector<ColumnSpec>(columns.begin(), columns.end()));
}

// Fills in the kind's defaults for whatever the JSON leaves out; the default "{}" gives all of
// them. The text must be an object that resolves for this kind, because the values are
// dereferenced directly.
ParamValues Resolved(const KindSpec& kind, std::string_view json = "{}") {
  const boost::json::object supplied = boost::json::parse(json).as_object();
  return *ParamResolution::Resolve(kind.params, &supplied).Values();
}

TEST(KindsTest, AllListsTheSevenKindsInCatalogueOrder) {
  std::vector<std::string> ids;
  for (const KindSpec* kind : Kinds::All) ids.emplace_back(kind->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"udp_echo", "udp_train", "tcp_echo", "tcp_bulk",
                                           "connect", "hold", "icmp_echo"}));
  // The list points at the named specs themselves, not at copies, so a kind can be recognised by
  // its address.
  EXPECT_EQ(Kinds::All[0], &Kinds::UdpEcho);
  EXPECT_EQ(Kinds::All[6], &Kinds::IcmpEcho);
}

TEST(KindsTest, FindMatchesIdsExactly) {
  EXPECT_EQ(Kinds::Find("icmp_echo"), &Kinds::IcmpEcho);
  EXPECT_EQ(Kinds::Find("connect"), &Kinds::Connect);
  // Lookup neither folds case nor trims nor accepts a prefix: "udp" begins two of the ids and
  // still finds nothing.
  for (std::string_view id :
       {"UDP_ECHO", "Udp_echo", " udp_echo", "udp_echo ", "", "udp", "ping"}) {
    EXPECT_EQ(Kinds::Find(id), nullptr) << id;
  }
  // Find also works in constant expressions, so a wrong id can be caught while compiling.
  static_assert(Kinds::Find("hold") == &Kinds::Hold);
  static_assert(Kinds::Find("nope") == nullptr);
}

TEST(KindsTest, KindsCarryTheirTextsScopesAndBlocks) {
  struct Case {
    // Held by reference, so the table looks at the catalogue's own entry and not at a copy.
    const KindSpec& kind;
    std::string_view title;
    Scope scopes;
    std::string blocks;
  };
  // Connect is the one row with two scopes; icmp_echo runs against a target and the rest on the
  // line.
  const std::vector<Case> cases = {
      {Kinds::UdpEcho, "UDP echo", Scope::Line,
       "BlockSet { Transport = udp, Pacer = fixed, Payload = fixed, Behavior = echo, "
       "Samplers = [] }"},
      {Kinds::UdpTrain, "UDP train", Scope::Line,
       "BlockSet { Transport = udp, Pacer = ladder, Payload = fixed, Behavior = sink, "
       "Samplers = [] }"},
      {Kinds::TcpEcho, "TCP echo", Scope::Line,
       "BlockSet { Transport = tcp, Pacer = fixed, Payload = uniform, Behavior = echo, "
       "Samplers = [tcp_info] }"},
      {Kinds::TcpBulk, "TCP bulk", Scope::Line,
       "BlockSet { Transport = tcp, Pacer = fixed, Payload = fixed, Behavior = source, "
       "Samplers = [tcp_info] }"},
      {Kinds::Connect, "Connect", Scope::Line | Scope::Target,
       "BlockSet { Transport = tcp, Pacer = fixed, Payload = fixed, Behavior = connect, "
       "Samplers = [] }"},
      {Kinds::Hold, "Hold", Scope::Line,
       "BlockSet { Transport = tls, Pacer = fixed, Payload = fixed, Behavior = hold, "
       "Samplers = [] }"},
      {Kinds::IcmpEcho, "ICMP echo", Scope::Target,
       "BlockSet { Transport = icmp, Pacer = fixed, Payload = fixed, Behavior = echo, "
       "Samplers = [] }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.title, c.title);
    EXPECT_EQ(c.kind.scopes, c.scopes);
    EXPECT_EQ(c.kind.blocks.ToString(), c.blocks);
  }
  // The scopes are bit flags, so Line and Target together give 3.
  EXPECT_EQ(static_cast<int>(Kinds::Connect.scopes), 3);
  EXPECT_EQ(ToString(Kinds::Connect.scopes), "Line, Target");
  // Both TCP kinds point at one sampler list. Equal contents would not be enough for this check,
  // since it compares the addresses of the data.
  EXPECT_EQ(Kinds::TcpEcho.blocks.samplers.data(), Kinds::TcpBulk.blocks.samplers.data());
  EXPECT_EQ(Kinds::UdpTrain.description,
            "Fixed-rate or laddered one-way UDP stream (Agent to Probe) for loss and jitter "
            "under load.");
  EXPECT_EQ(Kinds::Hold.description,
            "A long-lived TLS connection with periodic heartbeats; records resets and lifetime.");
}

TEST(KindsTest, ParametersAreTheCataloguesOwn) {
  // Each parameter is compared in its printed form, so a changed default, bound or unit shows up
  // here. An absent description or unit prints as nothing after the equals sign.
  std::vector<std::string> texts;
  for (const ParamSpec& p : Kinds::TcpEcho.params) texts.push_back(p.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "IntParam { Name = rate_hz, Description = , Unit = Hz, Default = 20, "
                       "Min = 1, Max = 200 }",
                       "IntParam { Name = min, Description = , Unit = B, Default = 32, Min = 16, "
                       "Max = 1400 }",
                       "IntParam { Name = max, Description = , Unit = B, Default = 64, Min = 16, "
                       "Max = 1400 }",
                       "IntParam { Name = tcp_info_ms, Description = , Unit = ms, Default = 100, "
                       "Min = 10, Max = 1000 }",
                       "IntParam { Name = port, Description = , Unit = , Default = 7444, Min = 1, "
                       "Max = 65535 }",
                       "BoolParam { Name = tls, Description = , Unit = , Default = False }",
                   }));
  // The shared list of directions, and units absent rather than empty.
  EXPECT_EQ(std::get<EnumParam>(Kinds::UdpTrain.params[3].rule).values.data(),
            Kinds::Directions.data());
  // std::get throws if the rule is of another type, so this also confirms that the parameter at
  // index 2 is an enumeration.
  EXPECT_EQ(std::get<EnumParam>(Kinds::TcpBulk.params[2].rule).values.data(),
            Kinds::Directions.data());
  // Index 2 is the port, which has no unit.
  EXPECT_FALSE(Kinds::UdpEcho.params[2].unit.has_value());
  EXPECT_EQ(*Kinds::UdpTrain.params[0].unit, "Mbit/s");
  // Same names, separate parameters.
  EXPECT_EQ(std::get<IntParam>(Kinds::UdpTrain.params[2].rule).default_value, 10);
  EXPECT_EQ(std::get<IntParam>(Kinds::TcpBulk.params[1].rule).default_value, 4);
  // Collects "kind.parameter" names over the whole catalogue. Adding or removing a parameter
  // changes the count, and the first and last names fix the direction of the walk.
  std::vector<std::string> names;
  for (const KindSpec* kind : Kinds::All) {
    for (const ParamSpec& p : kind->params) {
      names.push_back(std::string(kind->id) + "." + std::string(p.name));
      EXPECT_EQ(p.description, "");
    }
  }
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(names.front(), "udp_echo.rate_hz");
  EXPECT_EQ(names.back(), "icmp_echo.size");
}

TEST(KindsTest, SharedStreamsAreOneObject) {
  // udp_echo and tcp_echo share one message stream, and the two TCP kinds share one tcp_info
  // stream, so the addresses must match.
  EXPECT_EQ(Kinds::UdpEcho.FindStream("msg"), &Kinds::EchoMsg);
  EXPECT_EQ(Kinds::TcpEcho.FindStream("msg"), &Kinds::EchoMsg);
  EXPECT_EQ(Kinds::TcpEcho.FindStream("tcp_info"), &Kinds::TcpInfo);
  EXPECT_EQ(Kinds::TcpBulk.FindStream("tcp_info"), &Kinds::TcpInfo);
  // A stream the kind does not have gives null, and so does the right name in the wrong case.
  EXPECT_EQ(Kinds::UdpEcho.FindStream("tcp_info"), nullptr);
  EXPECT_EQ(Kinds::UdpEcho.FindStream("MSG"), nullptr);

  const StreamSpec* icmp = Kinds::IcmpEcho.FindStream("msg");
  ASSERT_NE(icmp, nullptr);
  // icmp_echo has its own stream under the same name "msg". It differs in content as well: it has
  // no key, while the shared one is keyed by seq.
  EXPECT_NE(icmp, &Kinds::EchoMsg);
  EXPECT_NE(*icmp, Kinds::EchoMsg);
  EXPECT_FALSE(icmp->key.has_value());
  EXPECT_EQ(*Kinds::EchoMsg.key, "seq");
}

TEST(KindsTest, StreamsHoldTheirColumnsInOrder) {
  struct Case {
    const StreamSpec& stream;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {Kinds::EchoMsg, {"seq", "size", "t1", "t2", "t3", "t4"}},
      {Kinds::TcpInfo,
       {"ts", "side", "srtt_us", "rttvar_us", "cwnd", "retrans_total", "segs_out", "bytes_acked"}},
      {*Kinds::UdpTrain.FindStream("pkt"), {"seq", "size", "t_send", "t_recv"}},
      {*Kinds::UdpTrain.FindStream("step"), {"index", "mbps", "start_ts", "end_ts"}},
      {*Kinds::TcpBulk.FindStream("bytes"), {"ts", "conn", "bytes"}},
      {*Kinds::Connect.FindStream("conn"), {"attempt", "ts", "tcp_us", "tls_us", "outcome"}},
      {*Kinds::Hold.FindStream("hold"), {"ts", "event", "lifetime_ms"}},
      {*Kinds::IcmpEcho.FindStream("msg"), {"seq", "size", "t1", "t4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.stream.columns), c.columns) << c.stream.name;

  // Index 3 is t2, a timestamp taken by the agent. It is nullable and has a role of its own, and
  // the role decides which side records it.
  EXPECT_EQ(Kinds::EchoMsg.columns[3].ToString(),
            "ColumnSpec { Name = t2, Type = I64, Enc = Delta, Nullable = True, Role = TsAgent }");
  EXPECT_EQ(Kinds::TcpInfo.columns[7].ToString(),
            "ColumnSpec { Name = bytes_acked, Type = U64, Enc = Plain, Nullable = False, "
            "Role = None }");
  EXPECT_EQ(Kinds::TcpInfo.columns[0].ToString(),
            "ColumnSpec { Name = ts, Type = I64, Enc = Delta, Nullable = False, Role = TsLocal }");
  EXPECT_EQ(Kinds::Connect.FindStream("conn")->columns[2].ToString(),
            "ColumnSpec { Name = tcp_us, Type = U32, Enc = Plain, Nullable = True, Role = None }");
  EXPECT_EQ(Kinds::UdpTrain.FindStream("pkt")->ToString(),
            "StreamSpec { Name = pkt, Columns = [seq, size, t_send, t_recv], Driver = Agent, "
            "Key = seq, Union = False }");
  // A stream without a key prints nothing after "Key =". Union is true here, which goes with both
  // sides recording all the columns in the next test.
  EXPECT_EQ(Kinds::TcpInfo.ToString(),
            "StreamSpec { Name = tcp_info, Columns = [ts, side, srtt_us, rttvar_us, cwnd, "
            "retrans_total, segs_out, bytes_acked], Driver = Probe, Key = , Union = True }");
  // The numeric values are fixed too, so inserting an enumerator ahead of these would fail here.
  EXPECT_EQ(static_cast<int>(ColumnType::I64), 5);
  EXPECT_EQ(static_cast<int>(ColumnRole::TsLocal), 3);
  EXPECT_EQ(static_cast<int>(Side::Agent), 1);
}

TEST(KindsTest, EachSideRecordsItsColumnsWithoutTheKey) {
  struct Case {
    const StreamSpec& stream;
    std::vector<std::string> probe;
    std::vector<std::string> agent;
  };
  const std::vector<std::string> all_tcp_info = Names(Kinds::TcpInfo.columns);
  // A column with a timestamp role goes to the side of that role, and other columns go to the
  // driver. For the shared msg stream the probe gets size, t1 and t4, and the agent gets t2 and
  // t3. The key seq appears on neither side, but icmp_echo has no key and so keeps seq as an
  // ordinary column. The tcp_info stream gives all its columns to both sides.
  const std::vector<Case> cases = {
      {Kinds::EchoMsg, {"size", "t1", "t4"}, {"t2", "t3"}},
      {Kinds::TcpInfo, all_tcp_info, all_tcp_info},
      {*Kinds::UdpTrain.FindStream("pkt"), {"t_recv"}, {"size", "t_send"}},
      {*Kinds::UdpTrain.FindStream("step"), {"index", "mbps", "start_ts", "end_ts"}, {}},
      {*Kinds::TcpBulk.FindStream("bytes"), {"ts", "conn", "bytes"}, {}},
      {*Kinds::Connect.FindStream("conn"), {"attempt", "ts", "tcp_us", "tls_us", "outcome"}, {}},
      {*Kinds::Hold.FindStream("hold"), {"ts", "event", "lifetime_ms"}, {}},
      {*Kinds::IcmpEcho.FindStream("msg"), {"seq", "size", "t1", "t4"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(c.stream.ColumnsFor(Side::Probe)), c.probe) << c.stream.name;
    EXPECT_EQ(Names(c.stream.ColumnsFor(Side::Agent)), c.agent) << c.stream.name;
  }
  // The key still has a side, although ColumnsFor leaves it out of both lists.
  EXPECT_EQ(Kinds::EchoMsg.SideOf(Kinds::EchoMsg.columns[0]), Side::Probe);  // the driver
  EXPECT_EQ(Kinds::EchoMsg.SideOf(Kinds::EchoMsg.columns[2]), Side::Probe);
  EXPECT_EQ(Kinds::EchoMsg.SideOf(Kinds::EchoMsg.columns[3]), Side::Agent);
  const StreamSpec& pkt = *Kinds::UdpTrain.FindStream("pkt");
  EXPECT_EQ(pkt.SideOf(pkt.columns[1]), Side::Agent);  // size, by the driver
  EXPECT_EQ(pkt.SideOf(pkt.columns[3]), Side::Probe);  // t_recv, a probe timestamp
  // The result points into the stream's own column list; a name that is not there gives null.
  EXPECT_EQ(pkt.FindColumn("seq"), &pkt.columns[0]);
  EXPECT_EQ(pkt.FindColumn("t4"), nullptr);
}

TEST(KindsTest, RecordsCompareByValueAndListsByIdentity) {
  EXPECT_EQ(Kinds::EchoMsg.columns[0],
            (ColumnSpec{"seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None}));
  // Single columns compare by content, so seq of one stream equals seq of another.
  EXPECT_EQ(Kinds::EchoMsg.columns[0], Kinds::UdpTrain.FindStream("pkt")->columns[0]);
  EXPECT_NE(Kinds::EchoMsg.columns[2], Kinds::IcmpEcho.FindStream("msg")->columns[2]);  // role
  // The copy refers to the same column list as the original, which is why it compares equal.
  const StreamSpec copy = Kinds::EchoMsg;
  EXPECT_EQ(copy, Kinds::EchoMsg);
  const std::vector<ColumnSpec> columns(Kinds::EchoMsg.columns.begin(),
                                        Kinds::EchoMsg.columns.end());
  // Same name, driver, key and column contents, but the columns live in another vector. Lists
  // compare by identity, so the streams are unequal.
  const StreamSpec same_columns_elsewhere{"msg", columns, Side::Probe, "seq", false};
  EXPECT_NE(same_columns_elsewhere, Kinds::EchoMsg);
  const KindSpec kind_copy = Kinds::TcpEcho;
  EXPECT_EQ(kind_copy, Kinds::TcpEcho);
  EXPECT_NE(Kinds::UdpEcho, Kinds::IcmpEcho);
  KindSpec other_budget = Kinds::TcpBulk;
  // Replacing the budget function alone is enough to make two kinds differ.
  other_budget.budget_bits_per_second = Kinds::UdpEcho.budget_bits_per_second;
  EXPECT_NE(other_budget, Kinds::TcpBulk);
  // The UDP and ICMP echoes use the same budget function; their different default budgets come
  // from their parameters.
  EXPECT_EQ(Kinds::UdpEcho.budget_bits_per_second, Kinds::IcmpEcho.budget_bits_per_second);
  EXPECT_EQ(Kinds::UdpEcho.ToString(),
            "KindSpec { Id = udp_echo, Title = UDP echo, Description = Fixed-rate UDP echo with "
            "four timestamps per packet., Scopes = Line, Blocks = BlockSet { Transport = udp, "
            "Pacer = fixed, Payload = fixed, Behavior = echo, Samplers = [] }, "
            "Params = [rate_hz, size, port], Streams = [msg], BudgetBitsPerSecond = (function) }");
}

TEST(KindsTest, BudgetsWithTheDefaults) {
  std::vector<std::int64_t> budgets;
  for (const KindSpec* kind : Kinds::All) {
    budgets.push_back(kind->BudgetBitsPerSecond(Resolved(*kind)));
  }
  // One budget per kind, in catalogue order. For tcp_echo the defaults rate_hz 20 and max 64 give
  // 20 * (8 * 64 + 416) * 2 = 37120. The calculation takes the largest payload, not the smallest.
  // tcp_bulk reports 0.
  EXPECT_EQ(budgets, (std::vector<std::int64_t>{14720, 10000000, 37120, 0, 400, 528, 1472}));
}

TEST(KindsTest, BudgetsFollowTheParameters) {
  // A longer heartbeat interval lowers the budget, though not in exact proportion: 48 * 300 is
  // 14400 and 2280 * 7 is 15960. Integer rounding is part of the expected values, so reordering
  // the arithmetic can break them.
  EXPECT_EQ(Kinds::Hold.BudgetBitsPerSecond(Resolved(Kinds::Hold, R"({"heartbeat_s":300})")), 48);
  EXPECT_EQ(Kinds::Hold.BudgetBitsPerSecond(Resolved(Kinds::Hold, R"({"heartbeat_s":7})")), 2280);
  EXPECT_EQ(Kinds::UdpTrain.BudgetBitsPerSecond(Resolved(Kinds::UdpTrain, R"({"mbps":0.1})")),
            100000);
  // The product is 1000000.5 bits; rounding up would give 1000001.
  EXPECT_EQ(Kinds::UdpTrain.BudgetBitsPerSecond(Resolved(Kinds::UdpTrain, R"({"mbps":1.0000005})")),
            1000000);  // truncated
  // Works out to 200 * 11424 * 2 = 4569600 bits per second.
  EXPECT_EQ(Kinds::UdpEcho.BudgetBitsPerSecond(
                Resolved(Kinds::UdpEcho, R"({"rate_hz":200,"size":1400})")),
            200 * (8 * 1400 + 224) * 2);
  // Only max is supplied, so the rate stays at its default of 20 and the result is 464640.
  EXPECT_EQ(Kinds::TcpEcho.BudgetBitsPerSecond(Resolved(Kinds::TcpEcho, R"({"max":1400})")),
            20 * (8 * 1400 + 416) * 2);
  EXPECT_EQ(Kinds::Connect.BudgetBitsPerSecond(Resolved(Kinds::Connect, R"({"per_minute":1})")),
            66);
  // A budget given another kind's values misses a parameter.
  EXPECT_THROW(Kinds::UdpEcho.BudgetBitsPerSecond(Resolved(Kinds::Hold)), std::out_of_range);
}

}  // namespace
}  // namespace tessal::protocol
