/*
 * Gives Windows an empty PrepareProcess, so callers need no platform check.
 */
#if defined(_WIN32)

#include "corvan/hosting/process_setup.h"

namespace corvan::hosting {

void PrepareProcess() noexcept {}

}  // namespace corvan::hosting

#endif
