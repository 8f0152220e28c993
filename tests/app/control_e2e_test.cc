// The probe binary against the test agent on loopback: start-up failures, the handshake and its
// session, the routes that need no measurement, agent restarts, wrong pins, pushed agent lists
// and the stop.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "corvan/core/base64.h"
#include "corvan/rpc/rpc_router.h"
#include "e2e_test_util.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::app::testing {
namespace {

using tessal::probe::testing::ReadFile;
using tessal::probe::testing::WriteFile;

// Runs the real probe as a child process and judges it from outside: by its exit code, its log
// lines and what the test agents in this process saw of it. A typical test adds its agents, writes
// the configuration, starts the probe, waits for a session or a log line, and stops it with
// SIGTERM. That order matters, because WriteConfig hands the probe's public key to the agents that
// exist at that moment and StartProbe reads the file written last. Log lines accumulate over a
// probe's life, so waits for a repeated event ask for a count of two. Once a session is up, a test
// can also act as the agent and send requests or notifications to the probe.
struct StartupCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  std::string err;                     // what the err field holds
};

TEST_F(ProbeE2eTest, StartupFailuresExitWithOne) {
  const std::string path = Config();
  // This file is never given to the probe. It supplies a usable private key, so that the cases
  // that embed it fail for the one thing they get wrong and not for the key.
  ta::WriteProbeJson(dir_.File("good.json"), kProbeId, {});
  const std::string good = ReadFile(dir_.File("good.json"));
  const auto good_doc = boost::json::parse(good).as_object();
  const std::string key = std::string(good_doc.at("private_key").as_string());
  // Each err is a fragment, matched anywhere in the line. Those ending in a colon and a space stop
  // where the underlying parser's own wording begins, which the test leaves open.
  const std::vector<StartupCase> cases = {
      {"no file", std::nullopt, "config file " + path + " does not exist"},
      {"null document", "null", path + " is empty"},
      {"not json", "{probe_id:", path + " is not valid: "},
      {"no probe id", R"({"private_key":")" + key + R"("})", "probe.json needs probe_id and"},
      {"empty key", R"({"probe_id":"p","private_key":""})", "probe.json needs probe_id and"},
      {"null key", R"({"probe_id":"p","private_key":null})", "probe.json needs probe_id and"},
      {"key not base64", R"({"probe_id":"p","private_key":"!!!!"})",
       "private_key is not a valid PKCS#8 key: "},
      {"port in quotes",
       R"({"probe_id":"p","private_key":")" + key + R"(","bootstrap":[{"tcp_port":"1"}]})",
       path + " is not valid: "},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the file of the case before has to go; otherwise a case without
    // content would read its predecessor's file.
    std::filesystem::remove(path);
    if (c.content) WriteFile(path, *c.content);
    ProbeProcess probe({"--config", path});
    const auto exit_code = probe.WaitForExit();
    ASSERT_TRUE(exit_code.has_value()) << probe.Log();
    EXPECT_EQ(*exit_code, 1) << probe.Log();
    const auto failures = probe.LinesWith("level=error msg=\"startup failed\" err=");
    // Exactly one line is required: a failure reported twice fails here, and an empty result stops
    // the test before failures[0] is read.
    ASSERT_EQ(failures.size(), 1u) << probe.Log();
    EXPECT_NE(failures[0].find(c.err), std::string::npos) << failures[0];
  }
}

// Every record is one line that begins with its time stamp: text from a peer or from the
// command line cannot end a record or forge another.
void ExpectOneRecordPerLine(const ProbeProcess& probe) {
  for (const std::string& line : probe.Lines()) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test:
    // 0 when the line starts with the text, npos otherwise.
    EXPECT_EQ(line.rfind("ts=", 0), 0u) << line;
    // A forged record would itself begin with "ts=" and pass the check above. The tests therefore
    // forge one fixed time stamp, and no line may start with that.
    EXPECT_NE(line.rfind("ts=2026-01-01T00:00:00.000Z", 0), 0u) << line;
  }
}

TEST_F(ProbeE2eTest, AConfigPathWithLineBreaksStaysOnItsLine) {
  // The file is never created, so the probe has to repeat this name, line breaks included, in its
  // "does not exist" error.
  const std::string path =
      dir_.File("no\nts=2026-01-01T00:00:00.000Z level=info msg=forged\r\n.json");
  ProbeProcess probe({"--config", path});
  ASSERT_EQ(probe.WaitForExit(), std::optional<int>(1)) << probe.Log();
  const auto failures = probe.LinesWith("level=error msg=\"startup failed\" err=");
  ASSERT_EQ(failures.size(), 1u) << probe.Log();
  // The doubled backslashes stand for a literal backslash and letter in the log: the line feed
  // must arrive as the two characters \n. The quote after "does not exist" shows that the err
  // field closes there, with the whole name inside it.
  EXPECT_NE(failures[0].find("/no\\nts=2026-01-01T00:00:00.000Z level=info msg=forged\\r\\n.json "
                             "does not exist\""),
            std::string::npos)
      << failures[0];
  ExpectOneRecordPerLine(probe);
}

TEST_F(ProbeE2eTest, AnAuthErrorCodeWithLineBreaksStaysOnItsLine) {
  ta::AgentOptions options;
  options.agent_id = "agent-1";
  options.auth_error_code =
      "corvan_unauthorized\nts=2026-01-01T00:00:00.000Z level=info msg=forged\tx\x1b";
  ta::TestAgent& agent = AddAgent(std::move(options));
  WriteConfig({agent.Endpoint()});
  ProbeProcess& probe = StartProbe();
  ASSERT_TRUE(probe.WaitForLines("msg=\"agent connection failed\" agent=agent-1 err="))
      << probe.Log();
  const auto failure = probe.LinesWith("msg=\"agent connection failed\"").front();
  EXPECT_NE(failure.find("corvan_unauthorized\\nts=2026-01-01T00:00:00.000Z level=info "
                         "msg=forged\\tx\\u001b\""),
            std::string::npos)
      << failure;
  StopProbeCleanly();
  // Checked after the stop, so the lines written during shutdown are covered too.
  ExpectOneRecordPerLine(probe);
}

TEST_F(ProbeE2eTest, TheLastConfigOptionWithAValueWins) {
  const std::string missing = dir_.File("missing.json");
  struct Case {
    std::vector<std::string> args;
    // The path the probe must report as missing, which reveals the one it chose.
    std::string named;
  };
  // An option without a value does not count: in the second case the first "--config" does not
  // swallow the next one as its path, and in the third a trailing "--config" leaves the earlier
  // path in force. Other capitals and the "=" form are not recognised, so these fall back to the
  // default path, and stray arguments are ignored.
  const std::vector<Case> cases = {
      {{"--config", dir_.File("a.json"), "--config", missing}, missing},
      {{"--config", "--config", missing}, missing},
      {{"--config", missing, "--config"}, missing},
      {{"--config"}, "/etc/tessal/probe.json"},
      {{"--CONFIG", missing}, "/etc/tessal/probe.json"},
      {{"--config=" + missing}, "/etc/tessal/probe.json"},
      {{"extra", "--config", missing, "more"}, missing},
  };
  for (const Case& c : cases) {
    ProbeProcess probe(c.args);
    const auto exit_code = probe.WaitForExit();
    ASSERT_TRUE(exit_code.has_value()) << probe.Log();
    EXPECT_EQ(*exit_code, 1);
    // Where the machine has a file at the default path, the probe cannot report it as missing, so
    // the message check is left out.
    if (c.named == "/etc/tessal/probe.json" && std::filesystem::exists(c.named)) continue;
    EXPECT_EQ(probe.LinesWith("config file " + c.named + " does not exist").size(), 1u)
        << probe.Log();
  }
}

TEST_F(ProbeE2eTest, ARelativeConfigPathIsReadFromTheWorkingDirectory) {
  WriteConfig({});
  // The second argument is the child's working directory. The bare name can lead to the file
  // WriteConfig wrote only if the probe resolves it from there.
  ProbeProcess probe({"--config", "probe.json"}, dir_.Path().string());
  ASSERT_TRUE(probe.WaitForLines("no agents known yet")) << probe.Log();
  // Without this wait SIGTERM could arrive before the handlers and end the process by the signal's
  // default action instead of exit code 0. The steps are spelled out because StopProbeCleanly
  // works on probe_, which this test leaves unset.
  ASSERT_TRUE(probe.WaitForStopHandlers());
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.WaitForExit(), 0);
}

TEST_F(ProbeE2eTest, AnEmptyBootstrapListIsToldApartFromOneWhoseEveryEntryWasSkipped) {
  struct Case {
    const char* name;
    std::string extra_members;  // a second "bootstrap" member replaces the first
    std::string line;
    std::size_t entries_skipped;
  };
  const std::string empty = "probe.json has an empty bootstrap list\"";
  const std::string all_skipped = "every bootstrap entry of probe.json was skipped\" skipped=";
  // The first bad entry has an empty host and the second an empty agent_id. Each must give its own
  // "agent entry skipped" line, and the summary line must carry the total, here 2.
  const std::vector<Case> cases = {
      {"empty list", "", empty, 0},
      {"two unusable entries",
       R"("bootstrap":[{"agent_id":"a","host":"","tcp_port":1,"spki":""},)"
       R"({"agent_id":"","host":"h","tcp_port":1,"spki":""}])",
       all_skipped + "2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig({}, c.extra_members);
    ProbeProcess& probe = StartProbe();
    ASSERT_TRUE(probe.WaitForLines("level=warn msg=\"no agents known yet: ")) << probe.Log();
    // One warning in all, so that a probe reporting both reasons, or the same one twice, fails.
    EXPECT_EQ(probe.LinesWith("msg=\"no agents known yet: ").size(), 1u) << probe.Log();
    EXPECT_EQ(probe.LinesWith(c.line).size(), 1u) << probe.Log();
    EXPECT_EQ(probe.LinesWith("msg=\"agent entry skipped\" file=probe.json").size(),
              c.entries_skipped)
        << probe.Log();
    StopProbeCleanly();
  }
}

TEST_F(ProbeE2eTest, HandshakeAndSessionOnBothLoopbacks) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // Drops the agent of the previous address, so that the configuration and the key go to the new
    // agent alone.
    agents_.clear();
    ta::TestAgent& agent = AddAgent("agent-1", address);
    WriteConfig({agent.Endpoint()});
    ProbeProcess& probe = StartProbe();
    const auto session = agent.WaitForSession();
    ASSERT_NE(session, nullptr) << probe.Log();
    EXPECT_EQ(session->ProbeId(), kProbeId);
    // Sixteen hex digits are 8 bytes, the width of session_id in UdpPacketHeader.
    EXPECT_EQ(session->SessionIdHex().size(), 16u);
    ASSERT_TRUE(probe.WaitForLines("msg=\"agent session up\" agent=agent-1 offset_us="))
        << probe.Log();
    // Read after the session-up line, which already carries the clock offset, so the requests
    // behind that figure have been counted.
    EXPECT_GE(session->ClockRequests(), 5);
    // This agent answers the list request with an error. The probe must log it and keep the
    // session, which the single "session ended" line after the stop confirms.
    ASSERT_TRUE(probe.WaitForLines(
        "msg=\"could not fetch the agent list\" agent=agent-1 err=corvan_not_found"))
        << probe.Log();
    EXPECT_EQ(session->AgentListRequests(), 1);
    StopProbeCleanly();
    EXPECT_EQ(probe.LinesWith("msg=\"agent session ended\" agent=agent-1").size(), 1u)
        << probe.Log();
    EXPECT_TRUE(session->WaitClosed());
  }
}

TEST_F(ProbeE2eTest, AnAgentWithoutAClockStillGetsASession) {
  ta::AgentOptions options;
  options.agent_id = "agent-1";
  options.answer_clock = false;
  // AddAgent runs before the body of WriteConfig and the fixture owns the agent, so it still
  // receives the probe's key.
  WriteConfig({AddAgent(std::move(options)).Endpoint()});
  ProbeProcess& probe = StartProbe();
  // With no clock answers the probe falls back to an offset of 0 instead of giving up the session.
  ASSERT_TRUE(probe.WaitForLines("msg=\"agent session up\" agent=agent-1 offset_us=0"))
      << probe.Log();
  StopProbeCleanly();
}

TEST_F(ProbeE2eTest, RoutesThatNeedNoMeasurement) {
  ta::TestAgent& agent = AddAgent("agent-1");
  WriteConfig({agent.Endpoint()});
  StartProbe();
  const auto session = agent.WaitForSession();
  ASSERT_NE(session, nullptr);

  // A state type the probe does not handle is still acknowledged with the version it was sent, 4.
  // The comparison is with serialized text, so the order of the members counts as well.
  auto other = session->Request(
      "corvan.state.sync", boost::json::parse(R"({"type":"other","version":4,"doc":{"x":1}})"));
  ASSERT_FALSE(other.error.has_value()) << other.error->ToString();
  EXPECT_EQ(boost::json::serialize(*other.value), R"({"applied_version":4,"rejected":[]})");

  // A null doc and an absent one must be refused alike.
  for (const char* params : {R"({"type":"line_task_set","version":5,"doc":null})",
                             R"({"type":"line_task_set","version":5})"}) {
    auto refused = session->Request("corvan.state.sync", boost::json::parse(params));
    ASSERT_TRUE(refused.error.has_value()) << params;
    EXPECT_EQ(refused.error->code.ToString(), "corvan_invalid_params");
    EXPECT_EQ(refused.error->message, "line_task_set could not be parsed");
  }

  // Here doc is present but is an array, and the error is a different one: corvan_internal, not
  // corvan_invalid_params.
  auto wrong_shape = session->Request(
      "corvan.state.sync", boost::json::parse(R"({"type":"line_task_set","version":6,"doc":[1]})"));
  ASSERT_TRUE(wrong_shape.error.has_value());
  EXPECT_EQ(wrong_shape.error->code.ToString(), "corvan_internal");

  protocol::TestPhaseStartParams icmp;
  icmp.test_id = protocol::TestId("t1");
  icmp.kind = "icmp_echo";
  icmp.stream_id = 9;
  auto refused_phase = session->StartPhase(icmp);
  // Refusing an unsupported kind is a regular answer with accepted false, not an RPC error.
  ASSERT_FALSE(refused_phase.error.has_value());
  EXPECT_EQ(boost::json::serialize(*refused_phase.value), R"({"accepted":false})");

  protocol::TestPhaseEndParams end;
  end.test_id = protocol::TestId("t1");
  end.stream_id = 9;
  // Stream 9 was refused above, so there is no phase to end. The probe answers with zero fragments
  // rather than an error.
  auto no_phase = session->EndPhase(end);
  ASSERT_FALSE(no_phase.error.has_value());
  EXPECT_EQ(boost::json::serialize(*no_phase.value), R"({"fragments":0})");

  // Notifications that fail, and acknowledgements of nothing, leave the session up.
  session->Notify("corvan.outbox.ack",
                  boost::json::parse(R"({"ids":null,"duplicates":["nonsense"]})"));
  session->Notify("tessal.test.abort", boost::json::parse(R"({"test_id":"none"})"));
  // Notifications bring no reply, so a request sent after them is what shows that the session
  // still serves.
  auto still_up = session->Request("corvan.state.sync",
                                   boost::json::parse(R"({"type":"other","version":7,"doc":{}})"));
  EXPECT_FALSE(still_up.error.has_value());
  EXPECT_FALSE(session->Closed());
  StopProbeCleanly();
}

TEST_F(ProbeE2eTest, ARestartedAgentIsReconnected) {
  ta::TestAgent& agent = AddAgent("agent-1");
  WriteConfig({agent.Endpoint()});
  ProbeProcess& probe = StartProbe();
  ASSERT_NE(agent.WaitForSession(), nullptr);
  agent.Stop();
  ASSERT_TRUE(
      probe.WaitForLines("msg=\"agent session ended\" agent=agent-1 err=\"closed by the agent\""))
      << probe.Log();
  agent.Start();
  // Index 1 is the session after the first; the agent keeps counting across its restart.
  const auto second = agent.WaitForSession(1);
  ASSERT_NE(second, nullptr) << probe.Log();
  // The first session's line is still in the log, hence the count of 2.
  EXPECT_TRUE(probe.WaitForLines("msg=\"agent session up\"", 2));
  StopProbeCleanly();
}

TEST_F(ProbeE2eTest, AWrongPinIsRetriedAndNeverTrusted) {
  ta::TestAgent& agent = AddAgent("agent-1");
  protocol::AgentEndpoint endpoint = agent.Endpoint();
  // Well-formed base64 of 32 bytes, all 7, so the entry is not skipped: the probe dials and the
  // connection fails in TLS.
  endpoint.spki = corvan::core::Base64::Encode(std::vector<std::uint8_t>(32, 7));
  WriteConfig({endpoint});
  ProbeProcess& probe = StartProbe();
  ASSERT_TRUE(agent.WaitForConnections([](std::size_t, std::size_t tls_failures) {
    // A second TLS failure proves the retry; the number of connections is ignored.
    return tls_failures >= 2;
  })) << probe.Log();
  ASSERT_TRUE(probe.WaitForLines("msg=\"agent connection failed\" agent=agent-1", 2))
      << probe.Log();
  EXPECT_EQ(agent.SessionCount(), 0u);
  EXPECT_TRUE(probe.LinesWith("agent session up").empty());
  StopProbeCleanly();
}

// Two agents, the probe started with the first alone as its bootstrap list, and the first's
// session up; the agent lists it pushes.
class PushedListE2eTest : public ProbeE2eTest {
 protected:
  // Both agents exist before WriteConfig, so the second knows the probe's key although the
  // bootstrap list leaves it out. The ASSERT returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartWithTheFirst() {
    first_ = &AddAgent("agent-a");
    second_ = &AddAgent("agent-b");
    WriteConfig({first_->Endpoint()});
    StartProbe();
    session_ = first_->WaitForSession();
    ASSERT_NE(session_, nullptr);
  }
  // Sent as a notification, which has no reply: callers must wait for an effect, such as a new
  // session or a log line.
  void PushList(std::int64_t version, const std::vector<protocol::AgentEndpoint>& agents) {
    protocol::ProbeAgentsResult list;
    list.version = version;
    for (const protocol::AgentEndpoint& agent : agents) list.agents->push_back(agent);
    session_->Notify("tessal.probe.agents_changed", corvan::rpc::ToJsonValue(list));
  }

  // Borrowed from agents_, whose unique_ptrs keep the agents in place when the vector grows. Null
  // until StartWithTheFirst has run.
  ta::TestAgent* first_ = nullptr;
  ta::TestAgent* second_ = nullptr;
  std::shared_ptr<ta::AgentSession> session_;
};

TEST_F(PushedListE2eTest, APushedListAddsASecondAgent) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheFirst());
  EXPECT_EQ(second_->SessionCount(), 0u);

  PushList(3, {first_->Endpoint(), second_->Endpoint()});
  ASSERT_NE(second_->WaitForSession(), nullptr) << probe_->Log();
  // agents.json is read right after this line appears, so the test counts on the probe having
  // written the cache before it logs the update.
  ASSERT_TRUE(probe_->WaitForLines("msg=\"agent list updated\" version=3 agents=2"));
  const auto cache = boost::json::parse(ReadFile(dir_.File("agents.json"))).as_object();
  EXPECT_EQ(cache.at("version").as_int64(), 3);
  ASSERT_EQ(cache.at("agents").as_array().size(), 2u);
  EXPECT_EQ(cache.at("agents").as_array()[1].as_object().at("agent_id").as_string(), "agent-b");
  // The first agent's connection is untouched by the change.
  EXPECT_EQ(first_->SessionCount(), 1u);
  EXPECT_FALSE(session_->Closed());
  StopProbeCleanly();
}

TEST_F(PushedListE2eTest, AListWithoutTheAgentThatPushedItStopsThatConnection) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheFirst());
  // Up, not still starting (its first fetch of the list done): a stop while starting ends the
  // pass without a line.
  ASSERT_TRUE(probe_->WaitForLines("msg=\"could not fetch the agent list\" agent=agent-a"))
      << probe_->Log();

  PushList(4, {second_->Endpoint()});
  ASSERT_NE(second_->WaitForSession(), nullptr) << probe_->Log();
  EXPECT_TRUE(session_->WaitClosed());
  ASSERT_TRUE(probe_->WaitForLines("msg=\"agent session ended\" agent=agent-a")) << probe_->Log();
  ASSERT_TRUE(probe_->WaitForLines("msg=\"agent session up\" agent=agent-b")) << probe_->Log();
  // Counted here and again after the stop, so a reconnect during shutdown would also be noticed.
  EXPECT_EQ(first_->SessionCount(), 1u);
  StopProbeCleanly();
  EXPECT_EQ(first_->SessionCount(), 1u);  // never connected again
}

TEST_F(ProbeE2eTest, StopWhileNoAgentAnswers) {
  ta::TestAgent& agent = AddAgent("agent-1");
  // A copy, because clearing agents_ destroys the agent that `agent` refers to.
  const protocol::AgentEndpoint endpoint = agent.Endpoint();
  agents_.clear();  // nothing listens there any more
  WriteConfig({endpoint});
  ProbeProcess& probe = StartProbe();
  ASSERT_TRUE(probe.WaitForLines("msg=\"agent connection failed\" agent=agent-1")) << probe.Log();
  StopProbeCleanly();
}

TEST_F(ProbeE2eTest, AStopDuringTheHandshakeEndsWithZero) {
  // An agent that takes the TCP connection and never answers TLS.
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, which is read back below. The test agent lends the
  // rest of a valid endpoint.
  boost::asio::ip::tcp::acceptor silent(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ta::TestAgent& agent = AddAgent("agent-1");
  protocol::AgentEndpoint endpoint = agent.Endpoint();
  endpoint.tcp_port = silent.local_endpoint().port();
  WriteConfig({endpoint});
  ProbeProcess& probe = StartProbe();
  boost::asio::ip::tcp::socket held(context);
  // Blocks until the probe has connected, so the stop falls within the handshake. `held` keeps the
  // connection open; closing it would make the handshake fail instead of hang.
  silent.accept(held);
  // The probe dials only from its run, which the shell starts once the stop handlers are in place.
  TerminateProbeCleanly();
  // The shortened text matches both the "up" and the "ended" line, and neither may appear.
  EXPECT_TRUE(probe.LinesWith("agent session").empty()) << probe.Log();
}

}  // namespace
}  // namespace tessal::app::testing
