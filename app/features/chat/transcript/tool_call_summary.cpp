/*
 * Builds the short texts that describe a tool call: a summary line, the lines of a longer command,
 * a duration, a size, indented arguments and an icon name. The functions keep no state beyond
 * constant tables, and take arguments that may be missing, of another type or not an object at
 * all. Argument values are read through one helper that turns them into strings, so a malformed
 * call still yields a text. An unknown tool falls back to its name with its argument keys.
 */
#include "features/chat/transcript/tool_call_summary.h"

#include "tools/project/command_guard.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>

namespace kv {

namespace {

// A missing argument reads as empty; other values in their JSON text form.
QString arg(const ToolArgs &args, const char *key)
{
    if (!args.is_object())
        return {};
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // A number 5 reads as "5", true as "true" and a list as its JSON text.
    return QString::fromStdString(it->dump());
}

// An empty string counts as absent, like null, while false and 0 count as present because their
// JSON text is not empty.
bool has(const ToolArgs &args, const char *key) { return !arg(args, key).isEmpty(); }

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// Line breaks and tabs become single spaces, so a query over several lines fits on one. The ends
// are not trimmed: a leading line break leaves one leading space.
QString collapsed(const QString &text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return QString(text).replace(space, QStringLiteral(" "));
}

} // namespace

QString describeTestCommand(const ToolArgs &arguments)
{
    QStringList parts{QStringLiteral("Ran tests")};
    if (has(arguments, "filter"))
        parts << QStringLiteral("for ") + quoted(arg(arguments, "filter"));
    // Only the JSON value true counts, not the string "true". The key is checked first because
    // reading a missing key of a constant object with [] is not allowed.
    if (arguments.is_object() && arguments.contains("failed_only") && arguments["failed_only"] == true)
        parts << QStringLiteral("(failed only)");
    return parts.join(QLatin1Char(' '));
}

// Compares the name with each known tool in turn. Optional arguments add their words only when
// present, while a required one that is missing leaves its place empty, as in "Read ".
QString toolCallSummary(const QString &name, const ToolArgs &a)
{
    if (name == QLatin1String("web_search"))
        return QStringLiteral("Searched for ") + quoted(arg(a, "query"));
    if (name == QLatin1String("fetch_url"))
        return QStringLiteral("Fetched ") + arg(a, "url");
    if (name == QLatin1String("spawn_agent"))
        return QStringLiteral("Agent · ") + arg(a, "task");
    if (name == QLatin1String("create_file")) {
        const QString file = arg(a, "filename");
        return QStringLiteral("Created ") + (file.isEmpty() ? QStringLiteral("a file") : file);
    }
    if (name == QLatin1String("read_file"))
        return QStringLiteral("Read ") + arg(a, "path");
    if (name == QLatin1String("write_file"))
        return QStringLiteral("Wrote ") + arg(a, "path");
    if (name == QLatin1String("edit_file"))
        return QStringLiteral("Edited ") + arg(a, "path");
    if (name == QLatin1String("delete_path"))
        return QStringLiteral("Deleted ") + arg(a, "path");
    if (name == QLatin1String("run_command"))
        return QStringLiteral("$ ") + arg(a, "command");
    if (name == QLatin1String("list_files"))
        return QStringLiteral("Listed files") + (has(a, "path") ? QStringLiteral(" in ") + arg(a, "path") : QString());
    if (name == QLatin1String("search_files"))
        return QStringLiteral("Searched files for ") + quoted(arg(a, "query"));
    if (name == QLatin1String("git")) {
        // The parts keep this order whatever order the arguments came in: action "commit", path
        // "a.txt" and message "fix" give `git commit a.txt "fix"`.
        QString s = QStringLiteral("git ") + arg(a, "action");
        if (has(a, "path"))
            s += QLatin1Char(' ') + arg(a, "path");
        if (has(a, "ref"))
            s += QLatin1Char(' ') + arg(a, "ref");
        if (has(a, "message"))
            s += QLatin1Char(' ') + quoted(arg(a, "message"));
        return s;
    }
    if (name == QLatin1String("run_tests"))
        return describeTestCommand(a);
    if (name == QLatin1String("browser_snapshot"))
        return QStringLiteral("Opened ") + arg(a, "url");
    if (name == QLatin1String("docker")) {
        QString s = QStringLiteral("docker ") + arg(a, "action");
        if (has(a, "container"))
            s += QLatin1Char(' ') + arg(a, "container");
        if (has(a, "cmd"))
            s += QLatin1Char(' ') + quoted(arg(a, "cmd"));
        return s;
    }
    if (name == QLatin1String("db_query"))
        return QStringLiteral("Query: ") + collapsed(arg(a, "sql"));
    if (name == QLatin1String("db_schema"))
        return has(a, "table") ? QStringLiteral("Described table ") + arg(a, "table") : QStringLiteral("Listed tables");
    if (name == QLatin1String("db_execute"))
        return QStringLiteral("Execute: ") + collapsed(arg(a, "sql"));
    if (name == QLatin1String("notes_read"))
        return has(a, "topic") ? QStringLiteral("Read note ") + arg(a, "topic") : QStringLiteral("Listed notes");
    if (name == QLatin1String("notes_write"))
        return QStringLiteral("Wrote note ") + arg(a, "topic");
    if (name == QLatin1String("notes_search"))
        return QStringLiteral("Searched notes for ") + quoted(arg(a, "query"));
    // Only the keys are shown, not the values: a tool "foo" with arguments a and b reads "foo(a,
    // b)", and without arguments "foo()".
    QStringList keys;
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it)
            keys << QString::fromStdString(it.key());
    }
    return name + QLatin1Char('(') + keys.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QStringList toolCallSummaryLines(const QString &name, const ToolArgs &a)
{
    if (name == QLatin1String("run_command")) {
        // The lines of what runs (the command trimmed).
        QStringList lines = CommandGuard::lines(arg(a, "command").trimmed());
        // Only the first line gets the prompt: if the command splits into "make" and "make test",
        // the tile shows "$ make" and "make test". With a single line the usual summary below is
        // used, built from the untrimmed command.
        if (lines.size() > 1) {
            lines.first().prepend(QStringLiteral("$ "));
            return lines;
        }
    }
    return {toolCallSummary(name, a)};
}

// Below ten seconds one decimal is kept, above it whole seconds, with halves rounded up: 999 gives
// "999ms", 2500 "2.5s", 9999 "10.0s" and 12500 "13s".
QString toolCallDuration(qint64 ms)
{
    if (ms < 1000)
        return QString::number(ms) + QStringLiteral("ms");
    if (ms < 10000)
        return QString::number(ms / 1000.0, 'f', 1) + QStringLiteral("s");
    return QString::number(std::llround(ms / 1000.0)) + QStringLiteral("s");
}

// There is no step above thousands: 2,300,000 reads "2300.0k chars".
QString toolCallSize(qint64 chars)
{
    if (chars < 1000)
        return QString::number(chars) + QStringLiteral(" chars");
    return QString::number(chars / 1000.0, 'f', 1) + QStringLiteral("k chars");
}

QString prettyArguments(const QString &arguments)
{
    // Covers both parsing and writing, since either may throw. Empty text is not valid JSON, so it
    // comes back empty.
    try {
        const ToolArgs json = ToolArgs::parse(arguments.toStdString());
        return QString::fromStdString(json.dump(2));
    } catch (...) {
        return arguments;
    }
}

// The names returned here are the keys of the tile's glyph table in glyphFor, so a new icon needs
// an entry in both. Tools of one kind share an icon, and an unknown tool gets "build".
QString toolIconName(const QString &name)
{
    static const QHash<QString, QString> icons{
        {QStringLiteral("web_search"), QStringLiteral("travel_explore")},
        {QStringLiteral("fetch_url"), QStringLiteral("link")},
        {QStringLiteral("spawn_agent"), QStringLiteral("smart_toy")},
        {QStringLiteral("create_file"), QStringLiteral("note_add")},
        {QStringLiteral("read_file"), QStringLiteral("folder_open")},
        {QStringLiteral("list_files"), QStringLiteral("folder_open")},
        {QStringLiteral("search_files"), QStringLiteral("folder_open")},
        {QStringLiteral("write_file"), QStringLiteral("edit_note")},
        {QStringLiteral("edit_file"), QStringLiteral("edit_note")},
        {QStringLiteral("delete_path"), QStringLiteral("delete_outline")},
        {QStringLiteral("run_command"), QStringLiteral("play_arrow")},
        {QStringLiteral("git"), QStringLiteral("commit")},
        {QStringLiteral("run_tests"), QStringLiteral("checklist")},
        {QStringLiteral("db_query"), QStringLiteral("storage")},
        {QStringLiteral("db_schema"), QStringLiteral("storage")},
        {QStringLiteral("db_execute"), QStringLiteral("storage")},
        {QStringLiteral("docker"), QStringLiteral("directions_boat")},
        {QStringLiteral("browser_snapshot"), QStringLiteral("web")},
        {QStringLiteral("notes_read"), QStringLiteral("notes")},
        {QStringLiteral("notes_write"), QStringLiteral("notes")},
        {QStringLiteral("notes_search"), QStringLiteral("notes")},
    };
    return icons.value(name, QStringLiteral("build"));
}

} // namespace kv
