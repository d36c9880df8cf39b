#include "core/platform/free_heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kv {

void returnFreedHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace kv
