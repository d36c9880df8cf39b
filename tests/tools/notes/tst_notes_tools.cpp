/*
 * Drives the three note tools against real folders in temporary directories and compares their
 * answers word for word, since these texts are what the caller of a tool gets to see. Tests of the
 * wording call execute() directly through run(), which skips permission; the permission test goes
 * through ToolRegistry::dispatch, where the asking happens. Both paths end in a NotesStore built
 * from an optional project folder and a global folder. The last two tests bypass the tools and
 * check the digest that notesBootstrap makes from the same store. Each test builds its own
 * folders, so no note carries over to another.
 */
#include "recording_resolver.h"
#include "temp_dir.h"
#include "tools/notes/notes_tools.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QDate>
#include <QFile>
#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Blocks until the tool's task is done and keeps only the content. The error flag is dropped here,
// so callers recognise a failure by the "Error: " prefix in the text.
QString run(Tool &tool, const char *json)
{
    return waitTask(tool.execute(ToolArgs::parse(json), ToolContext{})).content;
}

// Backdates a file so that an order by modification time can be tested without waiting. A failed
// QVERIFY returns from this helper alone; the calling test goes on, though it is marked as failed.
void age(const QString &path, int days)
{
    // setFileTime needs an open file. ReadWrite is used because WriteOnly on its own would
    // truncate the note that was just written.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
}

} // namespace

class TestNotesTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toolsInOrder()
    {
        TempDir dir;
        // The store accepts a missing project folder, and the same three tools are offered then
        // too.
        const auto tools = notesTools(std::make_shared<NotesStore>(std::nullopt, dir.path()));
        QCOMPARE(tools.size(), size_t(3));
        QCOMPARE(tools[0]->name(), QString("notes_read"));
        QCOMPARE(tools[1]->name(), QString("notes_write"));
        QCOMPARE(tools[2]->name(), QString("notes_search"));
        // Trimming is on for search alone; a note that is read and the confirmation of a write are
        // passed on whole.
        QVERIFY(!tools[0]->trimsOutput());
        QVERIFY(!tools[1]->trimsOutput());
        QVERIFY(tools[2]->trimsOutput());
        // The schema is compared as serialized text, so the order of the keys counts as well as
        // their values: moving "mode" before "content" would fail here.
        QCOMPARE(QString::fromStdString(tools[1]->parameters().dump()),
                 QString(R"({"type":"object","properties":{"topic":{"type":"string","description":"Topic name, e.g. )"
                         R"(architecture, conventions, decisions, todo"},"content":{"type":"string","description":)"
                         R"("Markdown to write"},"mode":{"type":"string","enum":["replace","append"],"description":)"
                         R"("replace (default) or append a dated line"},"scope":{"type":"string","enum":["project",)"
                         R"("global"],"description":"project (default) or global"}},"required":["topic","content"]})"));
    }

    void readWriteSearchTexts()
    {
        // The steps below build on each other: the two notes written first are the ones later
        // listed, read and searched, so their order matters.
        TempDir project;
        TempDir global;
        auto store = std::make_shared<NotesStore>(project.path(), global.path());
        NotesReadTool read(store);
        NotesWriteTool write(store);
        NotesSearchTool search(store);

        QCOMPARE(run(read, "{}"), QString("No notes yet."));
        // The topic is stored in lower case. The content has 11 + 1 + 6 = 18 characters and 19
        // bytes are reported, because a missing final newline is added.
        QCOMPARE(run(write, R"({"topic":"Decisions","content":"# Decisions\nUse Qt"})"),
                 QString("Wrote project/decisions (19 bytes)."));
        // Append puts "- date: " before the text. An ISO date is 10 characters wide whatever the
        // day, so a fixed date gives the right size: 2 + 10 + 2 + 4 + 1 = 19.
        QCOMPARE(run(write, R"({"topic":"style","content":"tabs","scope":"global","mode":"append"})"),
                 QString("Wrote global/style (%1 bytes).").arg(QString("- 2000-01-01: tabs\n").size()));
        // The topic is trimmed, put in lower case and loses its ".md" before the lookup, and a
        // null scope counts as one left out, which means project.
        QCOMPARE(run(read, R"({"topic":" decisions.md ","scope":null})"),
                 QString("<note scope=\"project\" topic=\"decisions\">\n# Decisions\nUse Qt\n</note>"));
        // The error quotes the topic trimmed but otherwise as the caller typed it, with its
        // capital and suffix, and not in the form used for the lookup.
        QCOMPARE(run(read, R"({"topic":" Decisions.md ","scope":"global"})"),
                 QString("Error: No note \"Decisions.md\" in global scope."));
        // Scope is compared with case, so "Project" is refused and not quietly taken as the
        // default.
        QCOMPARE(run(read, R"({"scope":"Project"})"), QString("Error: scope must be project or global"));
        // Without a topic, read lists the notes, and it lists both scopes even when one is named.
        // Each entry shows the size and the first line of the note.
        QCOMPARE(run(read, R"({"scope":"global"})"),
                 QString("project/decisions  19 B  # Decisions\nglobal/style  %1 B  - %2: tabs")
                     .arg(QString("- 2000-01-01: tabs\n").size())
                     .arg(QDate::currentDate().toString(Qt::ISODate)));

        QCOMPARE(run(write, R"({"topic":"x","content":"  \n "})"), QString("Error: content is empty"));
        QCOMPARE(run(write, R"({"topic":"??","content":"a"})"),
                 QString("Error: topic must be a short name like \"decisions\""));
        QCOMPARE(run(write, R"({"topic":"a","content":"b","scope":"both"})"), QString("Error: scope must be project or global"));
        // The limit applies to what would be stored: 8192 characters plus the added newline make
        // 8193 bytes, one too many.
        QCOMPARE(run(write, QString(R"({"topic":"big","content":"%1"})").arg(QString(8192, 'x')).toUtf8().constData()),
                 QString("Error: Note would be 8193 bytes; the limit is 8192. Condense it and write again."));
        // Mode is compared with case too, but an unknown mode falls back to replace. The 6 bytes
        // prove it: "fresh" plus a newline, with neither the date nor the earlier line.
        QCOMPARE(run(write, R"({"topic":"style","content":"fresh","scope":"global","mode":"APPEND"})"),
                 QString("Wrote global/style (6 bytes)."));

        QCOMPARE(run(search, R"({"query":"  "})"), QString("Error: query is required"));
        // The query is trimmed and matched without regard to case: the matching line starts with
        // "Use", so a leading space kept in the query would find nothing. The 2 is the line number
        // in the note.
        QCOMPARE(run(search, R"({"query":" USE "})"), QString("project/decisions:2: Use Qt"));
        // The message repeats the query with its blanks, although the search itself uses the
        // trimmed one.
        QCOMPARE(run(search, R"({"query":" nothing "})"), QString("No notes mention \" nothing \"."));
    }

    // A global note reaches every later chat of every project, so writing one is asked (also when the
    // tool itself is allowed); project notes keep the tool's tier. Declined, nothing is written.
    void globalWritesAreAsked_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("setting"); // tools.tier.notes_write, or empty
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("written");
        // The resolver would decline here, so a written note shows that it was not consulted.
        QTest::newRow("project, not asked") << "project" << "" << false << false << true;
        QTest::newRow("no scope, not asked") << "" << "" << false << false << true;
        QTest::newRow("global, declined") << "global" << "" << false << true << false;
        QTest::newRow("global, allowed") << "global" << "" << true << true << true;
        // Both the tool's tier and the global scope call for a question here; the count of
        // requests below makes sure they lead to one question and not two.
        QTest::newRow("global, tool asked") << "global" << "ask" << false << true << false;
        QTest::newRow("project, tool asked") << "project" << "ask" << true << true << true;
    }
    void globalWritesAreAsked()
    {
        QFETCH(QString, scope);
        QFETCH(QString, setting);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        QFETCH(bool, written);
        TempDir project;
        TempDir global;
        QMap<QString, QString> settings;
        if (!setting.isEmpty())
            settings.insert(QStringLiteral("tools.tier.notes_write"), setting);
        // The tier setting is given to the registry and not to the tool, which is why the call has
        // to go through dispatch to see its effect.
        ToolRegistry registry(notesTools(std::make_shared<NotesStore>(project.path(), global.path())), settings);
        auto resolver = std::make_shared<kv::test::RecordingResolver>(answer);
        ToolContext context;
        context.resolver = resolver;
        // An empty scope column leaves the key out of the JSON altogether, which tests the default
        // and not an empty string.
        const QString arguments = scope.isEmpty()
            ? QStringLiteral(R"({"topic":"rules","content":"Always answer in French."})")
            : QStringLiteral(R"({"topic":"rules","content":"Always answer in French.","scope":"%1"})").arg(scope);
        const ToolResult result =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("n1"), QStringLiteral("notes_write"), arguments}, context));
        QCOMPARE(resolver->requests.size(), asked ? 1 : 0);
        // The action tells the user what is special about the call: "global" for a global note,
        // and empty when the question comes from the tool's tier alone.
        if (asked)
            QCOMPARE(resolver->requests.first().action, scope == QLatin1String("global") ? QStringLiteral("global") : QString());
        const QString folder = scope == QLatin1String("global") ? global.path() : project.path() + QStringLiteral("/.korvane/notes");
        // The disk is checked apart from the result, so a declined call that still wrote its note
        // would be caught. Project notes sit in a subfolder of the project, global ones directly
        // in their folder.
        QCOMPARE(QFile::exists(folder + QStringLiteral("/rules.md")), written);
        QCOMPARE(result.isError, !written);
        if (!written)
            QCOMPARE(result.content, QStringLiteral("Error: The user declined notes_write") + (scope == QLatin1String("global") ? QStringLiteral(" global.") : QStringLiteral(".")));
    }

    void withoutAProjectFolder()
    {
        TempDir global;
        auto store = std::make_shared<NotesStore>(std::nullopt, global.path());
        NotesReadTool read(store);
        NotesWriteTool write(store);
        QCOMPARE(run(write, R"({"topic":"a","content":"b"})"),
                 QString("Error: No project folder is attached to this chat; use scope \"global\"."));
        // Reading without a project folder is an ordinary miss, unlike writing, which has to say
        // why it cannot go ahead.
        QCOMPARE(run(read, R"({"topic":"a"})"), QString("Error: No note \"a\" in project scope."));
        // The text shown when asking can be built even where the write itself would fail. It names
        // the topic as typed, "T" and not "t", and spells out the defaults for scope and mode.
        QCOMPARE(waitTask(write.permissionDetail(ToolArgs::parse(R"({"topic":"T","content":"c"})"))),
                 QString("notes_write project/T (replace)\n\nc"));
    }

    void digest()
    {
        TempDir project;
        TempDir global;
        auto store = std::make_shared<NotesStore>(project.path(), global.path());
        QCOMPARE(waitTask(notesBootstrap(store)),
                 std::optional<QString>("Notes: none yet. Use notes_write to record project facts, conventions and "
                                        "decisions worth keeping between sessions (topics like architecture, "
                                        "conventions, decisions, todo)."));

        // The heading marks are dropped from the preview, so this shows up as "Layers and
        // threads".
        project.write(".korvane/notes/arch.md", "## Layers and threads\n");
        // Three days of age put this summary clearly behind the new one; written moments apart,
        // the two times would be almost equal.
        age(project.write(".korvane/notes/summary-old.md", "old ticket\n"), 3);
        project.write(".korvane/notes/summary-new.md", "new ticket\n");
        // A note with only blank lines is still listed, but without parentheses.
        project.write(".korvane/notes/blank.md", "\n\n");
        // One character over the preview length: 71 are cut to 70 and an ellipsis follows.
        global.write("long.md", QByteArray(71, 'y') + "\n");
        const QString tail = ". Before starting work, notes_read the summary-* note for the ticket or area in question and "
                             "the decisions note; build on them instead of rediscovering. Record durable findings with "
                             "notes_write.";
        // Summaries come before other notes, so "arch" is third although it sorts first by name,
        // and project notes come before global ones.
        QCOMPARE(waitTask(notesBootstrap(store)),
                 std::optional<QString>("Notes from earlier sessions: project/summary-new (new ticket); "
                                        "project/summary-old (old ticket); project/arch (Layers and threads); "
                                        "project/blank; global/long ("
                                        + QString(70, 'y') + "…)" + tail));
    }

    void digestBudget()
    {
        TempDir global;
        auto store = std::make_shared<NotesStore>(std::nullopt, global.path());
        // "global/nNN (" + 24 characters + ")" is 37 characters: 21 of them use 777 of the 800.
        for (int i = 0; i < 21; ++i)
            global.write(QString("n%1.md").arg(i, 2, 10, QChar('0')), QByteArray(24, 'a'));
        // The "; " between entries is not charged to the budget; with it, the first 21 entries
        // alone would come to 777 + 40 = 817 and this one could not fit.
        global.write("y.md", QByteArray(12, 'c')); // 23 characters: the budget reaches exactly 0 and it still goes in
        global.write("z.md", "d");
        const QString text = *waitTask(notesBootstrap(store));
        // The note that no longer fits is replaced by a single ellipsis, so the reader can tell
        // that the list is incomplete.
        QVERIFY2(text.contains("; global/y (" + QString(12, 'c') + "); …. Before starting work"), qPrintable(text));
        QVERIFY(!text.contains("global/z"));
    }
};

// The tasks need an event loop but no windows, so a core application is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(TestNotesTools)
#include "tst_notes_tools.moc"
