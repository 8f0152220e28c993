/*
 * Delivers the four stop signals through one asio signal set. The constructor adds them in table
 * order, NextAsync waits on the set and maps the number back to its name, and Close removes them
 * and cancels the wait. The closed flag makes later calls return at once.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string>

#include "corvan/core/errors.h"
#include "corvan/hosting/stop_events.h"

namespace corvan::hosting {

namespace asio = boost::asio;

namespace {

struct StopSignal {
  int number;
  std::string_view name;
};
constexpr std::array<StopSignal, 4> kStopSignals = {{
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGHUP, "SIGHUP"},
}};

std::string_view SignalName(int number) {
  for (const StopSignal& s : kStopSignals) {
    if (s.number == number) return s.name;
  }
  return "unknown";
}

}  // namespace

struct StopEvents::State {
  explicit State(asio::any_io_executor executor) : signals(std::move(executor)) {}

  // registered counts the leading table entries that were added. If SIGQUIT fails, it is 2, and
  // SIGINT and then SIGTERM are removed.
  void RemoveInReverse() noexcept {
    while (registered > 0) {
      --registered;
      boost::system::error_code ignored;
      signals.remove(kStopSignals[registered].number, ignored);
    }
  }

  asio::signal_set signals;
  std::size_t registered = 0;
  bool closed = false;
};

StopEvents::StopEvents(asio::any_io_executor executor)
    : state_(std::make_unique<State>(std::move(executor))) {
  for (const StopSignal& s : kStopSignals) {
    boost::system::error_code error;
    state_->signals.add(s.number, error);
    if (error) {
      state_->RemoveInReverse();
      throw core::InvalidOperation("cannot register a handler for " + std::string(s.name) + ": " +
                                   error.message());
    }
    ++state_->registered;
  }
}

StopEvents::~StopEvents() { Close(); }

asio::awaitable<std::optional<std::string_view>> StopEvents::NextAsync() {
  if (state_->closed) co_return std::nullopt;
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so Close ends
  // this call with an empty result.
  auto [error, number] = co_await state_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return SignalName(number);
}

void StopEvents::Close() noexcept {
  if (state_->closed) return;
  state_->closed = true;
  state_->RemoveInReverse();
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

}  // namespace corvan::hosting
