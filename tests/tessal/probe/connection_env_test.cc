/*
 * Checks the bundle of shared objects that a connection works with: how two bundles compare, what
 * their text form shows, and that the members lead to working services. The fixture imports a
 * generated key and opens an agent directory over a scratch folder, then Make puts the same shared
 * pointers into each bundle it returns. That sharing is what lets two separately built bundles be
 * equal.
 */
#include "tessal/probe/connection_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "probe_test_util.h"
#include "support/identity/test_keys.h"
#include "support/manual_time_source.h"
#include "support/recording_log.h"
#include "tessal/probe/probe_key.h"

namespace tessal::probe {
namespace {

using corvan::testing::ManualTimeSource;
using corvan::testing::RecordingLog;

class ConnectionEnvTest : public ::testing::Test {
 protected:
  ConnectionEnvTest() {
    // A named, non-const string is needed, because ImportProbeKey takes it by reference and
    // empties it.
    std::string key = corvan::core::Base64::Encode(
        corvan::identity::testing::Pkcs8(corvan::identity::testing::GenerateEc("P-256").get()));
    identity_ = std::make_shared<const corvan::identity::NodeIdentity>(ImportProbeKey(key));
    ProbeFile file;
    file.probe_id = "p1";
    file.bootstrap = {testing::AgentOf("a1")};
    directory_ = std::make_shared<AgentDirectory>(
        corvan::hosting::ConfigStore(dir_.Path().string()), dir_.Path().string(), file, *log_);
  }

  ConnectionEnv Make(std::string probe_id = "p1") {
    return ConnectionEnv{identity_, std::move(probe_id), ProbeLimits{}, directory_, clock_, time_,
                         log_};
  }

  // Order matters here: clock_ is built from time_ and so must be declared after it, and the
  // constructor body needs dir_ and log_ ready for the directory. Being first, dir_ is destroyed
  // last.
  testing::ScratchDir dir_;
  ManualTimeSource time_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<const corvan::identity::NodeIdentity> identity_;
  std::shared_ptr<AgentDirectory> directory_;
  std::shared_ptr<const measurement::MonoClock> clock_ =
      std::make_shared<const measurement::MonoClock>(time_);
};

// Shared objects compare by pointer, while the probe id and the limits compare by value.
TEST_F(ConnectionEnvTest, EqualityIsByIdentityOfTheSharedObjects) {
  EXPECT_EQ(Make(), Make());
  EXPECT_FALSE(Make() == Make("p2"));
  ConnectionEnv other_clock{identity_,
                            "p1",
                            ProbeLimits{},
                            directory_,
                            std::make_shared<const measurement::MonoClock>(time_),
                            time_,
                            log_};
  // Both clocks run on the same time source and would read the same, yet the bundles differ
  // because the clock objects do.
  EXPECT_FALSE(Make() == other_clock);
  ConnectionEnv other_limits{identity_, "p1", ProbeLimits{1.0, 2}, directory_, clock_, time_, log_};
  EXPECT_FALSE(Make() == other_limits);
}

// Shared members print as a bare type name, so no key, agent or log content enters the text. The
// id and the limits are shown with their values.
TEST_F(ConnectionEnvTest, TextFormNamesTheMembersAndNeverTheKey) {
  EXPECT_EQ(Make().ToString(),
            "ConnectionEnv { Identity = NodeIdentity, ProbeId = p1, Limits = ProbeLimits { "
            "MaxTestMbps = 100, MaxTotalPps = 20000 }, Directory = AgentDirectory, Clock = "
            "MonoClock, Time = ITimeSource, Log = INodeLog }");
}

TEST_F(ConnectionEnvTest, MembersReachTheSharedServices) {
  const auto env = std::make_shared<const ConnectionEnv>(Make());
  EXPECT_EQ(env->directory->Agents().size(), 1u);
  // The manual time source does not move between the two calls, so a second clock over it must
  // give the same reading.
  EXPECT_EQ(env->clock->NowUs(), measurement::MonoClock(env->time).NowUs());
  // A P-256 public key in DER form is 91 bytes: a 26-byte header and the 65-byte uncompressed
  // point.
  EXPECT_EQ(env->identity->PublicKeySpki().size(), 91u);
  EXPECT_EQ(env->limits.max_test_mbps, 100.0);
}

}  // namespace
}  // namespace tessal::probe
