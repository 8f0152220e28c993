// Small helpers shared by the benchmark programs.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace tessal::bench {

// The CPU time a thread has used so far, in seconds.
inline double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Heap allocations of the whole program so far; counted only in programs that link
// bench/allocation_counter.cc, which replaces operator new.
std::uint64_t AllocationCount() noexcept;

}  // namespace tessal::bench
