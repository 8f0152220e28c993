// One reclaim of free heap memory, handed back to the operating system where the C library can:
// malloc_trim(0) with glibc (nothing with another Linux C library), _heapmin() on Windows, which
// releases the C runtime heap's unused regions. It blocks its thread and moves no live data.
#pragma once

namespace corvan::hosting {

void TrimHeap() noexcept;

}  // namespace corvan::hosting
