// What every agent connection of the process shares: the probe's identity and id, its local
// limits, the agent directory, the one monotonic clock, the time source and the log. The
// supervisor builds it once, after the key import, and hands the same instance to every
// connection; the sessions, the clock rounds and the fragment shipper read from it. Immutable
// and read from every connection at once without a lock: each member is safe for that itself.
//
//   auto env = std::make_shared<const ConnectionEnv>(ConnectionEnv{
//       identity, file.probe_id, file.limits, directory, clock, time, log});
#pragma once

#include <memory>
#include <string>

#include "corvan/core/log.h"
#include "corvan/core/time_source.h"
#include "corvan/identity/node_identity.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/probe/agent_directory.h"
#include "tessal/probe/config_files.h"

namespace tessal::probe {

struct ConnectionEnv {
  // The probe's signing key, imported from probe.json's private_key. Shared so that a connection
  // that outlives its stop bound never signs with a released key.
  const std::shared_ptr<const corvan::identity::NodeIdentity> identity;
  // The probe's id from probe.json.
  const std::string probe_id;
  // The local limits from probe.json.
  const ProbeLimits limits;
  const std::shared_ptr<AgentDirectory> directory;
  // The monotonic microsecond clock over `time`, as the blocks take it.
  const std::shared_ptr<const measurement::MonoClock> clock;
  // Wall-clock time, timers and delays (the system's in the probe).
  corvan::core::ITimeSource& time;
  // The process log, as the blocks take it.
  const std::shared_ptr<corvan::core::INodeLog> log;

  // The object members by identity, probe_id byte by byte, the limits by value.
  friend bool operator==(const ConnectionEnv& a, const ConnectionEnv& b) noexcept {
    return a.identity == b.identity && a.probe_id == b.probe_id &&
           a.limits.max_test_mbps == b.limits.max_test_mbps &&
           a.limits.max_total_pps == b.limits.max_total_pps && a.directory == b.directory &&
           a.clock == b.clock && &a.time == &b.time && a.log == b.log;
  }

  // "ConnectionEnv { Identity = NodeIdentity, ProbeId = p1, Limits = ProbeLimits { MaxTestMbps =
  // 100, MaxTotalPps = 20000 }, Directory = AgentDirectory, Clock = MonoClock, Time =
  // ITimeSource, Log = INodeLog }": the object members by their type names, never the key.
  std::string ToString() const;
};

}  // namespace tessal::probe
