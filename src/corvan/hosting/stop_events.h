// The process's stop requests, as the service shell waits for them. On Linux they are the four
// stop signals SIGTERM, SIGINT, SIGQUIT and SIGHUP. On Windows they are the console control
// events, each named by the signal that means the same, so the log names the same four results:
// Ctrl-C is SIGINT, Ctrl-Break SIGQUIT, closing the console or logging off SIGHUP, a shutdown of
// the system SIGTERM.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

namespace corvan::hosting {

class StopEvents {
 public:
  // Registers the handlers (on Linux one per signal, in the order above), so that a stop request
  // no longer ends the process. `executor` must be a strand: NextAsync and Close run on it. A
  // registration that fails removes those made and throws InvalidOperation
  // "cannot register a handler for <signal>: <reason>".
  explicit StopEvents(boost::asio::any_io_executor executor);
  StopEvents(const StopEvents&) = delete;
  StopEvents& operator=(const StopEvents&) = delete;
  ~StopEvents();

  // The name of the next stop request ("SIGTERM"); nothing once Close has been called. Every
  // request is reported, also one that repeats an earlier.
  boost::asio::awaitable<std::optional<std::string_view>> NextAsync();

  // Removes the handlers in reverse order, so that a later request gets the platform's default
  // action again, and ends a pending NextAsync. Idempotent.
  void Close() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#ifdef _WIN32
// The signal name a console control event stands for; nothing for an event that is no stop.
std::optional<std::string_view> ConsoleEventSignalName(unsigned long event) noexcept;
// Hands a console control event to every open StopEvents, as the console handler does (which,
// for close, logoff and shutdown, then holds the system's thread until the process exits). False
// when none is open or the event is no stop: the system's default action would then run.
bool DeliverConsoleEvent(unsigned long event) noexcept;
#endif

}  // namespace corvan::hosting
