// One step of a busy wait: tells the core that this thread spins, so a sibling hyperthread gets
// the pipeline and the spin costs less power. The paced senders spin the last microseconds before
// a deadline with it.
#pragma once

#include <thread>

namespace tessal::measurement {

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::this_thread::yield();
#endif
}

}  // namespace tessal::measurement
