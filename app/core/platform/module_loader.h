#pragma once
#include "kv_export.h"

#include <QString>

namespace kv {

// What a module's entry point resolved to: its address, or why there is none.
struct KV_APP_EXPORT ModuleEntry {
    void *address = nullptr;
    QString error; // the loader's words when address is null
};

// Libraries that only some work needs (a database client, the PDF reader, the script engine) sit in
// modules of their own that are loaded on first use instead of with the program. A module is
// lib<name>.so in the folder of the program's own libraries; it is loaded once and never unloaded.
// Looks up the extern "C" symbol `entry` in it. Thread-safe; blocks on disk, so not for the UI thread
// when the module may not be loaded yet.
[[nodiscard]] KV_APP_EXPORT ModuleEntry loadModuleEntry(const char *module, const char *entry);

// The folder the program's libraries (and so its modules) sit in.
[[nodiscard]] KV_APP_EXPORT QString moduleFolder();

} // namespace kv
