#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string_view>

#include "corvan/hosting/stop_events.h"

namespace corvan::hosting {
namespace {

// Each console control event that asks the process to stop is named by the signal that means
// the same, so that the log names the same four results as on Linux.
TEST(StopEventsWindowsTest, ConsoleEventsAreNamedByTheirSignals) {
  const std::pair<DWORD, std::optional<std::string_view>> cases[] = {
      {CTRL_C_EVENT, "SIGINT"},      {CTRL_BREAK_EVENT, "SIGQUIT"},    {CTRL_CLOSE_EVENT, "SIGHUP"},
      {CTRL_LOGOFF_EVENT, "SIGHUP"}, {CTRL_SHUTDOWN_EVENT, "SIGTERM"}, {7, std::nullopt},
  };
  for (const auto& [event, name] : cases) {
    EXPECT_EQ(ConsoleEventSignalName(event), name) << event;
  }
  // With no StopEvents open, an event is left to the system's default action.
  EXPECT_FALSE(DeliverConsoleEvent(CTRL_C_EVENT));
  EXPECT_FALSE(DeliverConsoleEvent(7));
}

}  // namespace
}  // namespace corvan::hosting
