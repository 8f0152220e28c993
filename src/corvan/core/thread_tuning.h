// What a thread asks of the operating system for itself: a name that ps, top and debuggers
// show, timers that fire close to their time, and a priority above every ordinary thread. One
// implementation per platform; the callers (the blocking and data-plane threads, the link
// threads, the train sender) stay free of OS headers.
#pragma once

#include <chrono>
#include <string_view>

namespace corvan::core {

// Names the calling thread; Linux keeps the first 15 bytes, so a name should say what it is in
// those. A name the system refuses is left out silently: the thread works the same.
void NameCurrentThread(std::string_view name) noexcept;

// Asks that the calling thread's timed waits end within `slack` of their time: the thread's
// timer slack on Linux (PR_SET_TIMERSLACK; the default of 50 us would be most of a paced send's
// error budget); on Windows, whose timer slack is the system's timer period, a 1 ms period for
// the process (timeBeginPeriod) while it runs. The system timer waits are then precise to the
// period, and SystemTimeSource's waits use high-resolution waitable timers where the system has
// them.
void SetCurrentThreadTimerSlack(std::chrono::nanoseconds slack) noexcept;

// How a request for real-time priority ended.
struct ThreadPriorityResult {
  bool realtime = false;
  // The priority the thread runs with when `realtime`: the SCHED_FIFO priority on Linux,
  // THREAD_PRIORITY_TIME_CRITICAL on Windows.
  int priority = 0;
  // The refusal's operating-system code (OsErrorName names it); 0 when granted.
  int error = 0;
};

// Asks for real-time priority on the calling thread: SCHED_FIFO at `priority` on Linux, or the
// lower priority RLIMIT_RTPRIO allows an unprivileged process; THREAD_PRIORITY_TIME_CRITICAL on
// Windows (the highest of an ordinary process's priority class, above every ordinary thread).
// Refused, the thread keeps its ordinary policy.
ThreadPriorityResult RequestRealtimePriority(int priority) noexcept;

}  // namespace corvan::core
