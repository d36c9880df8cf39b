#pragma once
#include "kv_export.h"

namespace kv {

// Hands the allocator's free pages back to the system. A large release (a left chat's tiles,
// layouts and images, a script engine) frees many small blocks that glibc would otherwise keep.
KV_APP_EXPORT void returnFreedHeap();

} // namespace kv
