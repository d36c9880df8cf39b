#include "core/platform/free_heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kv {

namespace {

// Every thread that allocates would get a heap of its own (up to eight per core), and the spare
// pages of a worker's heap outlive what was freed there: a screen's rows read by the database
// worker kept megabytes after the screen was gone. Threads share two heaps instead.
[[maybe_unused]] const bool g_sharedHeaps = [] {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 2);
#endif
    return true;
}();

} // namespace

void returnFreedHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace kv
