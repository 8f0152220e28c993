/*
 * Asks the C runtime to give unused heap memory back.
 */
#include <malloc.h>

#include "corvan/hosting/heap_trim.h"

namespace corvan::hosting {

void TrimHeap() noexcept { ::_heapmin(); }

}  // namespace corvan::hosting
