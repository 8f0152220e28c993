/*
 * Decides which agent entries and UDP train rates the probe accepts, and removes nulls from JSON
 * before it is mapped to records. Both list functions rely on CheckAgent: CheckAgentList rejects a
 * list at its first bad entry, while SelectUsableAgents keeps the good entries and records a
 * reason for each one it leaves out. Text is decoded to code points first, so length limits count
 * characters and not bytes. The rate calculation ends in a saturating conversion.
 */
#include "tessal/probe/config_files.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace tessal::probe {
namespace {

// The code points of a UTF-8 text, or none when it is not valid UTF-8. Texts read from JSON are
// always valid; a record built in code may not be.
std::optional<std::vector<char32_t>> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length and its low bits start the code
    // point. For the bytes C3 A9 the length is 2 and cp starts as 3; the second byte then makes it
    // (3 << 6) | 0x29 = 0xE9.
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // Must precede the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length; index 0 is not used. It
    // refuses overlong forms: C0 AF decodes to 0x2F in two bytes, which is below 0x80. Surrogates
    // and values above 0x10FFFF are refused with them.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool IsControl(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The Unicode white space characters that are not control characters.
bool IsSpace(char32_t cp) noexcept {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

int Base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// 32 bytes in canonical base64: 43 characters of the alphabet, the last of which leaves its two
// unused bits clear, and one "=".
bool IsPin(std::string_view text) noexcept {
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    if (Base64Value(text[i]) < 0) return false;
  }
  // 43 characters carry 258 bits, two more than 32 bytes need. A final 'E' (4) passes and a final
  // 'B' (1) fails. This leaves one spelling per pin, which matters because AgentDirectory::Same
  // compares pins as text.
  return (Base64Value(text[42]) & 0x3) == 0;
}

std::optional<std::string> CheckText(std::string_view text, std::string_view member,
                                     std::size_t max_chars, bool refuse_spaces) {
  const std::string name(member);
  if (text.empty()) return name + " is empty";
  const std::optional<std::vector<char32_t>> cps = CodePoints(text);
  if (!cps) return name + " is not valid UTF-8";
  if (cps->size() > max_chars) {
    return name + " is longer than " + std::to_string(max_chars) + " characters";
  }
  for (const char32_t cp : *cps) {
    if (IsControl(cp)) return name + " holds a control character";
    if (refuse_spaces && IsSpace(cp)) return name + " holds a space";
  }
  return std::nullopt;
}

void StripNulls(boost::json::value& value) {
  if (value.is_object()) {
    boost::json::object& object = value.get_object();
    for (auto it = object.begin(); it != object.end();) {
      if (it->value().is_null()) {
        // erase returns the position to continue from, so only the other branch advances; doing
        // both would step over a member. A nested object that loses all its members stays as an
        // empty object.
        it = object.erase(it);
      } else {
        StripNulls(it->value());
        ++it;
      }
    }
  } else if (value.is_array()) {
    boost::json::array& array = value.get_array();
    for (auto it = array.begin(); it != array.end();) {
      if (it->is_null()) {
        // Later elements move up, so positions reported for a list read from a file count its
        // entries without the nulls.
        it = array.erase(it);
      } else {
        StripNulls(*it);
        ++it;
      }
    }
  }
}

}  // namespace

boost::json::value ProbeConfigContext::WithoutNulls(const boost::json::value& document) {
  boost::json::value copy = document;
  // The parser bounds the nesting, so the recursion is bounded too.
  StripNulls(copy);
  return copy;
}

std::optional<std::string> CheckAgent(const BootstrapAgent& agent) {
  if (auto reason = CheckText(agent.agent_id, "agent_id", AgentListLimits::kMaxAgentIdChars,
                              /*refuse_spaces=*/false)) {
    return reason;
  }
  if (auto reason =
          CheckText(agent.host, "host", AgentListLimits::kMaxHostChars, /*refuse_spaces=*/true)) {
    return reason;
  }
  if (agent.tcp_port < 1 || agent.tcp_port > 65535) return "tcp_port is not in 1..65535";
  if (!IsPin(agent.spki)) return "spki is not base64 of 32 bytes";
  return std::nullopt;
}

std::optional<std::string> CheckAgentList(std::span<const BootstrapAgent> agents) {
  if (agents.size() > AgentListLimits::kMaxAgents) {
    return "the list holds more than " + std::to_string(AgentListLimits::kMaxAgents) + " agents";
  }
  // The views point into the caller's strings, which must stay unchanged during the call.
  std::unordered_set<std::string_view> ids;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (auto reason = CheckAgent(agents[i])) return "agent " + std::to_string(i) + ": " + *reason;
    if (!ids.insert(agents[i].agent_id).second) {
      return "agent " + std::to_string(i) + ": agent_id repeats an earlier agent";
    }
  }
  return std::nullopt;
}

UsableAgents SelectUsableAgents(std::span<const BootstrapAgent> agents) {
  UsableAgents out;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::optional<std::string> reason = CheckAgent(agents[i]);
    if (!reason && ids.contains(agents[i].agent_id)) {
      reason = "agent_id repeats an earlier agent";
    }
    if (!reason && out.agents.size() >= AgentListLimits::kMaxAgents) {
      reason = "the list already holds " + std::to_string(AgentListLimits::kMaxAgents) + " agents";
    }
    if (reason) {
      out.skipped.push_back({i, "agent " + std::to_string(i) + ": " + *reason});
      continue;
    }
    // Only kept entries claim their id: if the first entry named "a" has a bad port, a later valid
    // "a" is still used.
    ids.insert(agents[i].agent_id);
    out.agents.push_back(agents[i]);
  }
  return out;
}

std::int64_t ClampToInt64(double value) noexcept {
  // NaN compares false with both bounds below, so without this test it would reach the cast, where
  // the result is undefined.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  // Strict, unlike the upper test, because -2^63 itself fits in 64 bits while 2^63 does not.
  if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int32_t ClampToInt32(std::int64_t value) noexcept {
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::int64_t UdpTrainPacketRate(double mbps, std::int64_t size) noexcept {
  const double divisor = static_cast<double>(size > 1 ? size : 1);
  // The factor 0.125 turns bits into bytes: 100 Mbit/s is 12,500,000 bytes/s, which in 1250-byte
  // packets gives 10,000 packets/s.
  return ClampToInt64(std::trunc(mbps * 1e6 * 0.125 / divisor));
}

bool AllowsUdpTrain(const ProbeLimits& limits, double mbps, std::int64_t size) noexcept {
  if (mbps > limits.max_test_mbps) return false;
  // Small packets can exceed this limit at an allowed bit rate. With the default limits, 100
  // Mbit/s in 625-byte packets is exactly 20,000 packets/s and passes, while 500-byte packets need
  // 25,000 and are refused.
  return UdpTrainPacketRate(mbps, size) <= limits.max_total_pps;
}

}  // namespace tessal::probe
