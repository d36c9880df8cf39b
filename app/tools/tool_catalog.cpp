/*
 * Holds the fixed table of tools that the settings can show, each with its texts, its starting
 * tiers and a read-only flag. The table is built on the first call of toolCatalog() and shared by
 * reference from then on. A tool's actions are not stored apart: they are derived from the keys of
 * its tier map, so a new action needs only a new entry there. The empty key stands for the tool as
 * a whole and is left out of that list.
 */
#include "tools/tool_catalog.h"

namespace kv {

// Git's map, for example, has twelve entries and gives eleven names, "status" to "push";
// web_search has only the empty key and gives an empty list, which makes hasActions() false.
QStringList ToolInfo::actions() const
{
    QStringList out;
    for (const auto &[action, tier] : defaultTiers) {
        if (!action.isEmpty())
            out << action;
    }
    return out;
}

namespace {

// Decodes as UTF-8 because titles and blurbs hold characters beyond ASCII, such as "·" and "…",
// which a Latin-1 conversion would garble.
QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// For tools without separate actions: one tier, under the empty key.
TierMap only(Tier tier)
{
    return {{QString(), tier}};
}

// Shared by write_file and edit_file so that their action names and starting tiers stay the same.
TierMap fileWriteTiers()
{
    return {{QString(), Tier::allow}, {s("create"), Tier::allow}, {s("overwrite"), Tier::allow},
            {s("sensitive"), Tier::ask}};
}

// Rows are filled by position: name, title, blurb, tiers, read-only. The first three are all
// strings, so swapping two of them still compiles. The read-only flag is set apart from the tiers:
// browser_snapshot is read-only although "remote" asks, while create_file starts at allow and is
// not read-only.
std::vector<ToolInfo> buildCatalog()
{
    // One-letter names keep the long action lists readable; deny is used once, for git's "push".
    const Tier A = Tier::allow, Q = Tier::ask, D = Tier::deny;
    return {
        {s("web_search"), s("Web search"), s("Search the web through SearXNG, Brave or Tavily."), only(A), true},
        {s("fetch_url"), s("Fetch URL"),
         s("Download a public page as readable text. Private and Tailscale addresses are blocked."), only(A), true},
        {s("list_files"), s("List files"), s("List files in the project folder."), only(A), true},
        {s("read_file"), s("Read file"), s("Read a text file from the project folder or a tool log."), only(A), true},
        {s("search_files"), s("Search files"), s("Search the project folder for text."), only(A), true},
        {s("git"), s("Git"),
         s("Status, diff, log, blame, show and branches read freely; stage, commit, checkout and stash ask; "
           "push is off until enabled."),
         {{QString(), A}, {s("status"), A}, {s("diff"), A}, {s("log"), A}, {s("blame"), A}, {s("show"), A},
          {s("branch"), A}, {s("stage"), Q}, {s("commit"), Q}, {s("checkout"), Q}, {s("stash"), Q}, {s("push"), D}},
         false},
        {s("run_tests"), s("Test runner"),
         s("Runs Pest, PHPUnit, flutter test, Jest, Vitest or pytest in the project and returns a pass/fail "
           "summary with failures only."),
         only(Q), false},
        {s("db_query"), s("Database · query"),
         s("Read-only SQL against a configured dev database (SELECT, SHOW, EXPLAIN, DESCRIBE, WITH), rows limited."),
         only(A), true},
        {s("db_schema"), s("Database · schema"), s("List tables with row estimates, or describe one table."), only(A),
         true},
        {s("db_execute"), s("Database · execute"),
         s("Writes inside a transaction; the statement is shown for confirmation. DROP DATABASE / TRUNCATE stay "
           "blocked."),
         only(Q), false},
        {s("docker"), s("Docker"),
         s("ps, logs, inspect and compose_ps read freely; exec, start, stop, restart, compose_up and compose_down "
           "ask. rm / prune / rmi are not exposed."),
         {{QString(), A}, {s("ps"), A}, {s("logs"), A}, {s("inspect"), A}, {s("compose_ps"), A}, {s("exec"), Q},
          {s("start"), Q}, {s("stop"), Q}, {s("restart"), Q}, {s("compose_up"), Q}, {s("compose_down"), Q}},
         false},
        {s("browser_snapshot"), s("Browser snapshot"),
         s("Loads a URL in headless Chromium: status, console errors, failed requests, page text and a screenshot. "
           "Pages on this computer (localhost, *.localhost, 127.x.x.x, ::1) are allowed; other hosts ask."),
         {{QString(), A}, {s("local"), A}, {s("remote"), Q}}, true},
        {s("notes_read"), s("Notes · read"), s("List or read notes kept between sessions (project and global)."),
         only(A), true},
        {s("notes_write"), s("Notes · write"),
         s("Replace or append a note topic; 8 KB per topic."),
         {{QString(), A}, {s("global"), Q}}, false},
        {s("notes_search"), s("Notes · search"), s("Search all notes for a phrase."), only(A), true},
        {s("write_file"), s("Write file"),
         s("Create or overwrite a text file in the project folder. Secrets, keys and anything under .git ask first."),
         fileWriteTiers(), false},
        {s("edit_file"), s("Edit file"), s("Replace one exact snippet in a project file."), fileWriteTiers(), false},
        {s("delete_path"), s("Delete path"), s("Delete a file or folder in the project; always confirmed."), only(Q),
         false},
        {s("run_command"), s("Run command"),
         s("Run a shell command in the project folder (npm install, builds, artisan…); always confirmed, 5 min "
           "default timeout."),
         only(Q), false},
        {s("create_file"), s("Create file"),
         s("Write a downloadable file (csv, html, docx, xlsx, pdf…) under the reply."), only(A), false},
        {s("spawn_agent"), s("Spawn agent"), s("Delegate a research task to a sub-agent with read-only tools."),
         only(A), false},
    };
}

} // namespace

const std::vector<ToolInfo> &toolCatalog()
{
    // A local static is initialised once, even when threads arrive together, and the returned
    // reference stays valid until the program's static objects are destroyed.
    static const std::vector<ToolInfo> catalog = buildCatalog();
    return catalog;
}

} // namespace kv
