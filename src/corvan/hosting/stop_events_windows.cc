#include <windows.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "corvan/core/async_queue.h"
#include "corvan/core/errors.h"
#include "corvan/hosting/stop_events.h"

namespace corvan::hosting {

namespace asio = boost::asio;

namespace {

using RequestQueue = core::AsyncQueue<std::string_view>;

// The console handler is one per process; it hands each event to every open StopEvents.
std::mutex registry_mutex;
std::vector<RequestQueue*> registry;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (!DeliverConsoleEvent(event)) return FALSE;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    // For close, logoff and shutdown the system ends the process as soon as the handler
    // returns: hold it here, so that the stop runs its course; the process's own exit (or the
    // system's time limit) ends this thread.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

bool DeliverConsoleEvent(unsigned long event) noexcept {
  const std::optional<std::string_view> name = ConsoleEventSignalName(event);
  if (!name) return false;
  std::lock_guard lock(registry_mutex);
  for (RequestQueue* queue : registry) {
    std::string_view request = *name;
    queue->TryWrite(request);  // a full queue already holds a stop request
  }
  return !registry.empty();
}

std::optional<std::string_view> ConsoleEventSignalName(unsigned long event) noexcept {
  switch (event) {
    case CTRL_C_EVENT:
      return "SIGINT";
    case CTRL_BREAK_EVENT:
      return "SIGQUIT";
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
      return "SIGHUP";
    case CTRL_SHUTDOWN_EVENT:
      return "SIGTERM";
    default:
      return std::nullopt;
  }
}

struct StopEvents::State {
  RequestQueue requests{16};
  bool closed = false;
};

StopEvents::StopEvents(asio::any_io_executor /*executor*/) : state_(std::make_unique<State>()) {
  std::lock_guard lock(registry_mutex);
  if (registry.empty()) {
    if (::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) == 0) {
      const auto error = static_cast<int>(::GetLastError());
      throw core::InvalidOperation("cannot register a handler for console control events: " +
                                   boost::system::system_category().message(error));
    }
    // A process started in a new process group has Ctrl-C switched off; a probe takes it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
  }
  registry.push_back(&state_->requests);
}

StopEvents::~StopEvents() { Close(); }

asio::awaitable<std::optional<std::string_view>> StopEvents::NextAsync() {
  if (state_->closed) co_return std::nullopt;
  std::optional<std::string_view> request = co_await state_->requests.ReadAsync();
  if (state_->closed) co_return std::nullopt;
  co_return request;
}

void StopEvents::Close() noexcept {
  if (state_->closed) return;
  state_->closed = true;
  {
    std::lock_guard lock(registry_mutex);
    registry.erase(std::find(registry.begin(), registry.end(), &state_->requests));
    if (registry.empty()) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  }
  state_->requests.Close();
}

}  // namespace corvan::hosting
