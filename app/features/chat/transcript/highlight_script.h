#pragma once
#include <QString>

#include <optional>

namespace kv {

// The highlighting script running in a script engine. The engine's library is large and only a code
// block needs it, so this lives in a module (see core/platform/module_loader.h) loaded on the first
// highlight; one instance per thread.
class HighlightScript {
public:
    virtual ~HighlightScript() = default;
    // The script's HTML for the code, or none when the script did not load or failed on this input.
    [[nodiscard]] virtual std::optional<QString> html(const QString &language, const QString &code) = 0;
};

// The module's entry point: an engine that has run `source` (read from fileName).
using HighlightScriptCreate = HighlightScript *(const QString &source, const QString &fileName);
inline constexpr char kHighlightScriptModule[] = "korvane-highlight-js";
inline constexpr char kHighlightScriptEntry[] = "kv_highlight_script_create";

} // namespace kv
