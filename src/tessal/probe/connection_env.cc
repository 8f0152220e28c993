/*
 * Renders the shared environment as a single line of text; a null pointer member leaves the place
 * after its equals sign empty, while the time source, being a reference, is named unconditionally.
 */
#include "tessal/probe/connection_env.h"

#include "corvan/core/number_format.h"

namespace tessal::probe {

std::string ConnectionEnv::ToString() const {
  std::string out = "ConnectionEnv { Identity = ";
  out += identity ? "NodeIdentity" : "";
  out += ", ProbeId = " + probe_id;
  out += ", Limits = ProbeLimits { MaxTestMbps = ";
  corvan::core::AppendNumber(out, limits.max_test_mbps);
  out += ", MaxTotalPps = " + std::to_string(limits.max_total_pps) + " }";
  out += ", Directory = ";
  out += directory ? "AgentDirectory" : "";
  out += ", Clock = ";
  out += clock ? "MonoClock" : "";
  out += ", Time = ITimeSource, Log = ";
  out += log ? "INodeLog" : "";
  out += " }";
  return out;
}

}  // namespace tessal::probe
