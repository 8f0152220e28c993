#if defined(_WIN32)

#include <pthread.h>
#include <windows.h>

#include "corvan/core/thread_tuning.h"

namespace corvan::core {

void NameCurrentThread(const std::string& name) noexcept {
  try {
    ::pthread_setname_np(::pthread_self(), name.c_str());
  } catch (...) {
    // No name is no fault.
  }
}

void SetCurrentThreadTimerSlack(std::chrono::nanoseconds) noexcept {}

ThreadPriorityResult RequestRealtimePriority(int) noexcept {
  ThreadPriorityResult result;
  // The highest priority within the process's class; the class itself stays the operator's.
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    result.realtime = true;
    result.priority = THREAD_PRIORITY_TIME_CRITICAL;
  } else {
    result.error = static_cast<int>(::GetLastError());
  }
  return result;
}

}  // namespace corvan::core

#endif
