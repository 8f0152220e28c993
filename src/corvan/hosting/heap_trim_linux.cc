/*
 * Returns free glibc heap memory to the system; a no-op elsewhere.
 */
#include "corvan/hosting/heap_trim.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace corvan::hosting {

void TrimHeap() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace corvan::hosting
