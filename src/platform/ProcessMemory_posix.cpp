#include "platform/ProcessMemory.h"

#include <cstdlib>  // defines what tells which C library this is
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ReturnFreedMemory() noexcept {
#if defined(__GLIBC__)
    // Every thread that allocated has an arena of its own, and the allocator gives back
    // only what lies at the top of one: the rest of a burst's memory stays resident
    // until asked for here.
    malloc_trim(0);
#endif
}
