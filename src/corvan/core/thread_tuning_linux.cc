#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "corvan/core/thread_tuning.h"

namespace corvan::core {

void NameCurrentThread(std::string_view name) noexcept {
  const std::string short_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

void SetCurrentThreadTimerSlack(std::chrono::nanoseconds slack) noexcept {
  ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count()), 0UL, 0UL, 0UL);
}

ThreadPriorityResult RequestRealtimePriority(int priority) noexcept {
  sched_param param{};
  param.sched_priority = priority;
  int error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  if (error == EPERM) {
    // An unprivileged process may go as high as its RLIMIT_RTPRIO, if that is above zero.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        static_cast<rlim_t>(priority) > limit.rlim_cur) {
      priority = static_cast<int>(limit.rlim_cur);
      param.sched_priority = priority;
      error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    }
  }
  ThreadPriorityResult result;
  result.realtime = error == 0;
  result.priority = error == 0 ? priority : 0;
  result.error = error;
  return result;
}

}  // namespace corvan::core
