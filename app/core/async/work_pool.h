#pragma once
#include "kv_export.h"

class QThreadPool;

namespace kv {

// The application's own bounded pool for blocking work: tool runs, searches, file reads and writes,
// process waits, decoding. Qt's raster painting and image conversion wait on
// QThreadPool::globalInstance(), so long work placed there freezes the window; it goes here instead.
// Created on first use, lives until exit.
[[nodiscard]] KV_APP_EXPORT QThreadPool *toolPool();

// A second, smaller bounded pool for CPU-heavy work on content from outside (web pages): a burst
// of such work queues here and never delays the tool pool's file reads, project tools and log
// writes. Work placed here polls its cancellation token. Created on first use, lives until exit.
[[nodiscard]] KV_APP_EXPORT QThreadPool *contentPool();

} // namespace kv
