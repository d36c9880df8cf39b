#include "core/platform/free_heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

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

void returnUnusedStack()
{
#ifdef __linux__
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *lowest = nullptr;
    size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !lowest)
        return;
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    // The stack grows down: everything a page below this frame is unused. The page in between
    // covers the red zone and the frames of the call below.
    volatile char here = 0;
    const uintptr_t low = (uintptr_t(lowest) + page - 1) & ~(page - 1);
    const uintptr_t high = (uintptr_t(&here) & ~(page - 1)) - page;
    if (high > low)
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
#endif
}

} // namespace kv
