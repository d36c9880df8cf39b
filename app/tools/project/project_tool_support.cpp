/*
 * Builds the schema entries, path filters, argument texts and results that the project tools have
 * in common.
 */
#include "tools/project/project_tool_support.h"

#include <memory>

namespace kv::projecttools {

ToolArgs property(const char *type, const char *description)
{
    ToolArgs p = ToolArgs::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

ProjectRoot::Filter globFilter(const QString &glob)
{
    const QString trimmed = glob.trimmed();
    if (trimmed.isEmpty())
        return {};
    auto rules = std::make_shared<const GitIgnore>(QStringList{u'/' + trimmed});
    return [rules](const QString &relativePath) { return rules->isIgnored(relativePath, false); };
}

QString shownArgument(const ToolArgs &args, const char *key)
{
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
        return QStringLiteral("null");
    return jsonText(args.at(key));
}

ToolResult textResult(QString text)
{
    ToolResult result;
    result.content = std::move(text);
    return result;
}

} // namespace kv::projecttools
