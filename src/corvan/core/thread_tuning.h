// What a timing-critical thread asks of the system for itself: a name that tools show, a small
// timer slack, and real-time priority where the operator grants it. Linux: pthread names (15
// characters), PR_SET_TIMERSLACK, SCHED_FIFO up to RLIMIT_RTPRIO. Windows: thread names, no slack
// to set (its waits keep the system timer's resolution), THREAD_PRIORITY_TIME_CRITICAL.
#pragma once

#include <chrono>
#include <string>

namespace corvan::core {

// Names the calling thread; a name the system cannot take is cut to what it can.
void NameCurrentThread(const std::string& name) noexcept;

// Sets the calling thread's timer slack, where the platform has one.
void SetCurrentThreadTimerSlack(std::chrono::nanoseconds slack) noexcept;

struct ThreadPriorityResult {
  bool realtime = false;
  // The real-time priority the thread got, else 0.
  int priority = 0;
  // Why the system refused (its own error code: errno, or GetLastError), else 0.
  int error = 0;
};

// Asks real-time priority `priority` (1..99 on Linux) for the calling thread; an unprivileged
// Linux process gets as much as its RLIMIT_RTPRIO allows.
ThreadPriorityResult RequestRealtimePriority(int priority) noexcept;

}  // namespace corvan::core
