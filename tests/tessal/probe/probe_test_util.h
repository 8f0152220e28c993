// Helpers of the probe's tests: a scratch configuration directory, file access, agents with
// well-formed pins, and a bounded wait for what another thread does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/base64.h"
#include "support/scratch_dir.h"
#include "tessal/probe/config_files.h"

namespace tessal::probe::testing {

// Polls `done` until it holds, for at most 30 s of real time, so a fault fails instead of hanging.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
