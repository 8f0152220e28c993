// Helpers of the probe's tests: a scratch configuration directory, file access, and agents with
// well-formed pins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvan/core/base64.h"
#include "support/scratch_dir.h"
#include "tessal/probe/config_files.h"

namespace tessal::probe::testing {

using corvan::testing::ScratchDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A well-formed pin: base64 of 32 bytes derived from `seed`.
inline std::string PinOf(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  return corvan::core::Base64::Encode(bytes);
}

// An agent that passes every check.
inline BootstrapAgent AgentOf(const std::string& id, std::int32_t port = 7443,
                              const std::string& host = "agent.example") {
  return BootstrapAgent{id, host, port, PinOf(static_cast<std::uint8_t>(id.size() + port))};
}

}  // namespace tessal::probe::testing
