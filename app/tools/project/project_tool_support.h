#pragma once
#include "tools/project/project_root.h"
#include "core/client/tool_args.h"
#include "core/client/tool_records.h"

#include <QString>

namespace kv {

// Small helpers the project tools share.
namespace projecttools {

inline constexpr qint64 kMaxReadBytes = 524288;

// A JSON-schema property {"type": type, "description": description}.
[[nodiscard]] ToolArgs property(const char *type, const char *description);

// The glob filter of list_files and search_files: anchored at the project folder; none for a blank glob.
[[nodiscard]] ProjectRoot::Filter globFilter(const QString &glob);

// The argument's text form, or "null" when it is missing or null (permission sheets show it so).
[[nodiscard]] QString shownArgument(const ToolArgs &args, const char *key);

// A plain (not error) result with this text.
[[nodiscard]] ToolResult textResult(QString text);

} // namespace projecttools

} // namespace kv
