#pragma once
#include "kv_export.h"
#include "core/client/tool_args.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// One line in words of what a tool call does, from its name and decoded arguments.
[[nodiscard]] KV_APP_EXPORT QString toolCallSummary(const QString &name, const ToolArgs &arguments);
// The summary as the lines the tile shows: a run_command of several lines shows each of them, so no
// part of the command hides; any other summary is one line.
[[nodiscard]] KV_APP_EXPORT QStringList toolCallSummaryLines(const QString &name, const ToolArgs &arguments);
// "Ran tests", then `for "<filter>"` and "(failed only)" when given.
[[nodiscard]] KV_APP_EXPORT QString describeTestCommand(const ToolArgs &arguments);
// 850ms, 2.5s, 12s.
[[nodiscard]] KV_APP_EXPORT QString toolCallDuration(qint64 ms);
// 999 chars, 1.0k chars.
[[nodiscard]] KV_APP_EXPORT QString toolCallSize(qint64 chars);
// The arguments decoded and written again with two-space indents; the text itself when not JSON.
[[nodiscard]] KV_APP_EXPORT QString prettyArguments(const QString &arguments);
// The icon name of a tool.
[[nodiscard]] KV_APP_EXPORT QString toolIconName(const QString &name);

} // namespace kv
