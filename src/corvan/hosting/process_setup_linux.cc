#if !defined(_WIN32)

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <initializer_list>

#include "corvan/hosting/process_setup.h"

namespace corvan::hosting {

void PrepareProcess() noexcept {
  // A closed standard error or a peer that went away must surface as a failed write, never as a
  // signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A parent may have blocked signals for itself; the stop signals must reach the probe.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    sigaddset(&stop_signals, signal_number);
  }
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  // Few heaps for all threads: the probe allocates little, and idle arenas only hold memory.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace corvan::hosting

#endif
