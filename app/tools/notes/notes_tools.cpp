/*
 * Implements the tools that list, read, write and search notes, and builds the digest of existing
 * notes for the system prompt. Each execute() checks its arguments with the helpers below, awaits
 * one NotesStore call and turns the outcome into text, or into an error result for bad input. The
 * tools hold no state except a shared pointer to the store, so a note written by one reaches the
 * others through the store alone. The permission methods of notes_write read the same scope
 * argument as its execute(), and both must agree on what counts as global.
 */
#include "tools/notes/notes_tools.h"

#include <QRegularExpression>

#include <algorithm>

namespace kv {

namespace {

const char *const kTopicDescription = "Topic name, e.g. architecture, conventions, decisions, todo";
// Characters allowed for all digest entries together. The "; " separators and the fixed sentences
// around them are not counted, so the finished digest is longer.
constexpr qsizetype kDigestBudget = 800;
// Characters kept of a note's first line in the digest, before the ellipsis is added.
constexpr qsizetype kDigestLine = 70;

ToolArgs stringProperty(const char *description)
{
    ToolArgs p = ToolArgs::object();
    p["type"] = "string";
    p["description"] = description;
    return p;
}

// The values go into an explicit JSON array, so the property lists them in the order given.
ToolArgs enumProperty(std::initializer_list<const char *> values, const char *description)
{
    ToolArgs p = ToolArgs::object();
    p["type"] = "string";
    ToolArgs list = ToolArgs::array();
    for (const char *v : values)
        list.push_back(v);
    p["enum"] = list;
    p["description"] = description;
    return p;
}

// A missing key, an explicit null and arguments that are not an object all give nullopt, so
// callers can apply their defaults with value_or. The order of the tests matters: at() is reached
// only once the key is known to exist.
std::optional<QString> optionalArg(const ToolArgs &args, const char *key)
{
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
        return std::nullopt;
    return jsonText(args.at(key));
}

// An absent scope means "project", while any other unknown value gives nullopt, which the callers
// answer with badScope(). The match is exact, so "Global" is refused rather than quietly treated
// as the default.
std::optional<QString> scopeOf(const ToolArgs &args)
{
    const QString scope = optionalArg(args, "scope").value_or(QStringLiteral("project"));
    if (scope != QLatin1String("project") && scope != QLatin1String("global"))
        return std::nullopt;
    return scope;
}

ToolResult textResult(QString text)
{
    ToolResult result;
    result.content = std::move(text);
    return result;
}

ToolResult badScope()
{
    return ToolResult::error(QStringLiteral("scope must be project or global"));
}

} // namespace

// --- notes_read

NotesReadTool::NotesReadTool(std::shared_ptr<const NotesStore> store) : m_store(std::move(store)) {}

QString NotesReadTool::name() const
{
    return QStringLiteral("notes_read");
}

QString NotesReadTool::description() const
{
    return QStringLiteral("Read the project notes kept between sessions. No topic: list topics with their first line "
                          "and size. With a topic: the full note.");
}

// No "required" list: both arguments may be left out, and a call without a topic gives the
// listing.
ToolArgs NotesReadTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["topic"] = stringProperty(kTopicDescription);
    props["scope"] = enumProperty({"project", "global"}, "project (default) or global");
    return ToolArgs{{"type", "object"}, {"properties", props}};
}

bool NotesReadTool::trimsOutput() const
{
    return false;
}

QStringList NotesReadTool::pathArguments() const
{
    return {QStringLiteral("topic")};
}

// The arguments are taken by value so that they live in the coroutine frame across co_await.
// Exceptions from the store are not caught here and reach the awaiting caller.
QCoro::Task<ToolResult> NotesReadTool::execute(ToolArgs arguments, ToolContext)
{
    const auto scope = scopeOf(arguments);
    if (!scope)
        co_return badScope();
    // Trimmed first, so a topic of blanks counts as no topic and leads to the listing instead of a
    // failed lookup.
    const QString topic = optionalArg(arguments, "topic").value_or(QString()).trimmed();
    if (!topic.isEmpty()) {
        const auto text = co_await m_store->read(*scope, topic);
        if (!text)
            co_return ToolResult::error(QStringLiteral("No note \"") + topic + QStringLiteral("\" in ") + *scope
                                        + QStringLiteral(" scope."));
        // The tag carries the normalised topic rather than the caller's spelling, so it shows the
        // name to use for later writes.
        co_return textResult(QStringLiteral("<note scope=\"") + *scope + QStringLiteral("\" topic=\"")
                             + NotesStore::normalizeTopic(topic).value_or(QString()) + QStringLiteral("\">\n") + *text
                             + QStringLiteral("</note>"));
    }
    // list() is called without a scope, so the listing covers project and global notes, and each
    // line names its own scope.
    const QList<NoteSummary> notes = co_await m_store->list();
    if (notes.isEmpty())
        co_return textResult(QStringLiteral("No notes yet."));
    QStringList lines;
    for (const NoteSummary &n : notes)
        lines.append(n.scope + u'/' + n.topic + QStringLiteral("  %1 B  ").arg(n.size) + n.firstLine);
    co_return textResult(lines.join(u'\n'));
}

// --- notes_write

NotesWriteTool::NotesWriteTool(std::shared_ptr<const NotesStore> store) : m_store(std::move(store)) {}

QString NotesWriteTool::name() const
{
    return QStringLiteral("notes_write");
}

QString NotesWriteTool::description() const
{
    return QStringLiteral("Write a note that survives between sessions: replace a topic or append a dated line. Keep "
                          "notes short (8 KB max per topic); condense rather than grow.");
}

// Only topic and content are required; execute() fills in "replace" and "project" for the other
// two.
ToolArgs NotesWriteTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["topic"] = stringProperty(kTopicDescription);
    props["content"] = stringProperty("Markdown to write");
    props["mode"] = enumProperty({"replace", "append"}, "replace (default) or append a dated line");
    props["scope"] = enumProperty({"project", "global"}, "project (default) or global");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"topic", "content"}}};
}

// A global note reaches the system prompt of every later chat in every project, so writing one is asked;
// project notes keep the tool's own tier.
QString NotesWriteTool::actionOf(const ToolArgs &arguments) const
{
    // Compares with the same exact string as scopeOf(). If scopeOf() were loosened to accept, say,
    // "Global", this would still return the empty action and the write would fall under the allow
    // tier, so change both together. Other invalid scopes also get the empty action, but execute()
    // rejects them before anything is written.
    return optionalArg(arguments, "scope") == QStringLiteral("global") ? QStringLiteral("global") : QString();
}

// The keys must stay equal to the strings actionOf() returns.
TierMap NotesWriteTool::defaultTiers() const
{
    return {{QString(), Tier::allow}, {QStringLiteral("global"), Tier::ask}};
}

QCoro::Task<QString> NotesWriteTool::permissionDetail(ToolArgs arguments) const
{
    co_return QStringLiteral("notes_write ") + optionalArg(arguments, "scope").value_or(QStringLiteral("project"))
        + u'/' + optionalArg(arguments, "topic").value_or(QString()) + QStringLiteral(" (")
        + optionalArg(arguments, "mode").value_or(QStringLiteral("replace")) + QStringLiteral(")\n\n")
        + optionalArg(arguments, "content").value_or(QString());
}

bool NotesWriteTool::trimsOutput() const
{
    return false;
}

QStringList NotesWriteTool::pathArguments() const
{
    return {QStringLiteral("topic")};
}

QCoro::Task<ToolResult> NotesWriteTool::execute(ToolArgs arguments, ToolContext)
{
    const auto scope = scopeOf(arguments);
    if (!scope)
        co_return badScope();
    const QString topic = optionalArg(arguments, "topic").value_or(QString());
    // Checked before the store is touched. The normalised form serves the success message only;
    // write() receives the topic as given.
    const auto normalised = NotesStore::normalizeTopic(topic);
    if (!normalised)
        co_return ToolResult::error(QStringLiteral("topic must be a short name like \"decisions\""));
    const QString content = optionalArg(arguments, "content").value_or(QString());
    // Content of blanks alone is refused in either mode, so a replace cannot blank out an existing
    // note. Otherwise the content is passed on untrimmed.
    if (content.trimmed().isEmpty())
        co_return ToolResult::error(QStringLiteral("content is empty"));
    const QString mode = optionalArg(arguments, "mode") == QStringLiteral("append") ? QStringLiteral("append")
                                                                                     : QStringLiteral("replace");
    std::optional<QString> failure;
    qsizetype count = 0;
    // These two exceptions describe input the caller can correct, so their messages become tool
    // errors. Other exceptions pass through to the awaiting caller.
    try {
        count = co_await m_store->write(*scope, topic, content, mode);
    } catch (const NoteTooLarge &e) {
        failure = e.message();
    } catch (const NoteArgumentError &e) {
        failure = e.message();
    }
    if (failure)
        co_return ToolResult::error(*failure);
    co_return textResult(QStringLiteral("Wrote ") + *scope + u'/' + *normalised
                         + QStringLiteral(" (%1 bytes).").arg(count));
}

// --- notes_search

NotesSearchTool::NotesSearchTool(std::shared_ptr<const NotesStore> store) : m_store(std::move(store)) {}

QString NotesSearchTool::name() const
{
    return QStringLiteral("notes_search");
}

QString NotesSearchTool::description() const
{
    return QStringLiteral("Search all notes (project and global) for a word or phrase, case-insensitive. Returns topic "
                          "and matching lines.");
}

ToolArgs NotesSearchTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["query"] = stringProperty("Text to look for");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"query"}}};
}

QCoro::Task<ToolResult> NotesSearchTool::execute(ToolArgs arguments, ToolContext)
{
    const QString query = optionalArg(arguments, "query").value_or(QString());
    // Trimming serves only this test. The search gets the query with its blanks, so " id " looks
    // for the word with a space on both sides.
    if (query.trimmed().isEmpty())
        co_return ToolResult::error(QStringLiteral("query is required"));
    const QList<NoteMatch> matches = co_await m_store->search(query);
    if (matches.isEmpty())
        co_return textResult(QStringLiteral("No notes mention \"") + query + QStringLiteral("\"."));
    QStringList lines;
    for (const NoteMatch &m : matches)
        lines.append(m.scope + u'/' + m.topic + QStringLiteral(":%1: ").arg(m.lineNumber) + m.text);
    co_return textResult(lines.join(u'\n'));
}

// --- assembly and digest

std::vector<std::shared_ptr<Tool>> notesTools(std::shared_ptr<const NotesStore> store)
{
    // Each tool holds its own reference, so the store lives until the last of them is gone.
    return {std::make_shared<NotesReadTool>(store), std::make_shared<NotesWriteTool>(store),
            std::make_shared<NotesSearchTool>(store)};
}

// Both paths return text, even when there are no notes. The store pointer is taken by value, which
// keeps the store alive while the coroutine is suspended.
QCoro::Task<std::optional<QString>> notesBootstrap(std::shared_ptr<const NotesStore> store)
{
    const QList<NoteSummary> notes = co_await store->list();
    if (notes.isEmpty())
        co_return QStringLiteral(
            "Notes: none yet. Use notes_write to record project facts, conventions and decisions worth keeping between "
            "sessions (topics like architecture, conventions, decisions, todo).");

    // Summaries come first because the budget below cuts from the end, so they are the last to be
    // dropped.
    QList<NoteSummary> ordered;
    for (const NoteSummary &n : notes)
        if (n.topic.startsWith(QLatin1String("summary-")))
            ordered.append(n);
    // Must run before the other notes are appended, while the list holds summaries alone; later it
    // would mix everything by date. Newest come first, and equal times keep the store's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const NoteSummary &a, const NoteSummary &b) { return a.modified > b.modified; });
    for (const NoteSummary &n : notes)
        if (!n.topic.startsWith(QLatin1String("summary-")))
            ordered.append(n);

    // Strips leading Markdown heading marks, so "## Build steps" becomes "Build steps". Built once
    // and reused by later calls.
    static const QRegularExpression heading(QStringLiteral(R"(^#+\s*)"));
    QStringList entries;
    qsizetype budget = kDigestBudget;
    for (const NoteSummary &n : ordered) {
        QString line = n.firstLine;
        line.remove(heading);
        // A line of 75 characters becomes its first 70 plus the ellipsis, 71 in all; one of
        // exactly 70 is kept whole.
        if (line.size() > kDigestLine)
            line = line.left(kDigestLine) + QStringLiteral("…");
        QString entry = n.scope + u'/' + n.topic;
        // An empty first line, or one of heading marks only, leaves just the scope and topic,
        // without empty brackets.
        if (!line.isEmpty())
            entry += QStringLiteral(" (") + line + u')';
        budget -= entry.size();
        if (budget < 0) {
            entries.append(QStringLiteral("…"));
            break;
        }
        entries.append(entry);
    }
    co_return QStringLiteral("Notes from earlier sessions: ") + entries.join(QStringLiteral("; "))
        + QStringLiteral(". Before starting work, notes_read the summary-* note for the ticket or area in question and "
                         "the decisions note; build on them instead of rediscovering. Record durable findings with "
                         "notes_write.");
}

} // namespace kv
