/*
 * Sets a thread's name, timer slack and real-time priority, then asks the operating system what
 * took effect. Each test body runs on a short-lived thread that is joined before the test returns,
 * so the settings end with that thread. Where the system cannot report a name or refuses the
 * priority, the body skips instead of failing.
 */
#include "corvan/core/thread_tuning.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/prctl.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "corvan/core/os_error.h"

namespace corvan::core {
namespace {

// The calling thread's name as the system reports it; empty where it cannot say.
std::string CurrentThreadName() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, so a system without this function yields an empty name and the caller
  // skips.
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  if (get_description == nullptr || FAILED(get_description(::GetCurrentThread(), &wide))) return "";
  std::string name;
  for (PWSTR c = wide; *c != 0; ++c) name.push_back(static_cast<char>(*c));
  ::LocalFree(wide);
  return name;
#else
  // Holds the longest name Linux keeps: 15 bytes and the terminating zero.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
#endif
}

// Each request runs on a thread of its own, so that the test's threads keep their settings.
template <class Body>
void OnFreshThread(Body body) {
  // Joining at once means the body has finished, with its expectations recorded, before the test
  // function returns.
  std::thread(body).join();
}

TEST(ThreadTuningTest, ANameIsKeptToItsFirst15Bytes) {
  OnFreshThread([] {
    NameCurrentThread("dataplane");
    const std::string short_name = CurrentThreadName();
    if (short_name.empty()) GTEST_SKIP() << "the system does not report thread names";
    EXPECT_EQ(short_name, "dataplane");
    NameCurrentThread("a-name-longer-than-fifteen");
    EXPECT_EQ(CurrentThreadName(), "a-name-longer-t");
  });
}

TEST(ThreadTuningTest, TimerPrecisionIsAskedOfTheSystem) {
  OnFreshThread([] {
    SetCurrentThreadTimerSlack(std::chrono::microseconds(1));
#ifndef _WIN32
    // The system reports slack in nanoseconds, so 1 microsecond reads back as 1000.
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000);
#endif
  });
}

TEST(ThreadTuningTest, RealtimePriorityIsGrantedOrRefusedWithAReason) {
  OnFreshThread([] {
    const ThreadPriorityResult scheduling = RequestRealtimePriority(1);
    if (!scheduling.realtime) {
      // A refusal is accepted only with a nonzero error that has a known name.
      EXPECT_NE(scheduling.error, 0);
      EXPECT_NE(OsErrorName(scheduling.error), "EUNKNOWN");
      GTEST_SKIP() << "real-time priority refused here: " << OsErrorName(scheduling.error);
    }
    EXPECT_EQ(scheduling.error, 0);
#ifdef _WIN32
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), scheduling.priority);
#else
    int policy = 0;
    sched_param param{};
    ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_FIFO);
    // Compared with the priority the result reports, not with the 1 that was requested.
    EXPECT_EQ(param.sched_priority, scheduling.priority);
#endif
  });
}

}  // namespace
}  // namespace corvan::core
