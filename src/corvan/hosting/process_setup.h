// What the process sets up for itself before anything else runs. Linux: a broken pipe surfaces
// as a failed write instead of a killing signal, the stop signals are unblocked whatever the
// parent blocked, and the allocator keeps few arenas. Windows has none of these to set: no
// SIGPIPE, console control events that no parent can block, one C runtime heap.
#pragma once

namespace corvan::hosting {

void PrepareProcess() noexcept;

}  // namespace corvan::hosting
