#include <windows.h>
// timeapi.h after windows.h, which it needs.
#include <timeapi.h>

#include <mutex>
#include <string>

#include "corvan/core/thread_tuning.h"

namespace corvan::core {

void NameCurrentThread(std::string_view name) noexcept {
  // SetThreadDescription came with Windows 10 1607 and is missing from the mingw-w64 headers
  // and import library: looked up at run time, and left out where the system lacks it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::string short_name(name.substr(0, 15));
  // Names are ASCII here; each byte widens to its own UTF-16 unit.
  const std::wstring wide(short_name.begin(), short_name.end());
  set_description(::GetCurrentThread(), wide.c_str());
}

void SetCurrentThreadTimerSlack(std::chrono::nanoseconds /*slack*/) noexcept {
  // The system timer's period is process-wide: raised once, for as long as the process runs.
  static std::once_flag raised;
  std::call_once(raised, [] { ::timeBeginPeriod(1); });
}

ThreadPriorityResult RequestRealtimePriority(int /*priority*/) noexcept {
  ThreadPriorityResult result;
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0) {
    result.realtime = true;
    result.priority = THREAD_PRIORITY_TIME_CRITICAL;
  } else {
    result.error = static_cast<int>(::GetLastError());
  }
  return result;
}

}  // namespace corvan::core
