#pragma once
#include "kv_export.h"

namespace kv {

// Hands the allocator's free pages back to the system. A large release (a left chat's tiles,
// layouts and images, a script engine) frees many small blocks that glibc would otherwise keep.
KV_APP_EXPORT void returnFreedHeap();

// Hands back the pages of the calling thread's stack below the frame running now. A worker whose
// deep calls once touched hundreds of kilobytes of stack (a script engine's parser) keeps them
// resident for as long as the thread lives; the next deep call gets fresh zeroed pages.
KV_APP_EXPORT void returnUnusedStack();

} // namespace kv
