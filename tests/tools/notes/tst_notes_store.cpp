/*
 * Exercises the notes store directly, without the tool layer, and compares its results with the
 * exact bytes left on disk. Topics are normalised into file names, text gets one closing newline,
 * and appends become dated list lines. Failures arrive as typed exceptions that surface when the
 * returned task is waited for. The tests use temporary folders of their own, with real git
 * repositories where the ignore file matters, so they can seed files behind the store's back and
 * then see how it lists, searches or extends them.
 */
#include "temp_dir.h"
#include "test_env.h"
#include "tools/notes/notes_store.h"
#include "wait_task.h"

#include <QDate>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <vector>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

QString today()
{
    return QDate::currentDate().toString(Qt::ISODate);
}

// QVERIFY and QCOMPARE leave the function with a bare return on failure, so this helper has to
// return void.
void gitInit(const QString &folder)
{
    QProcess git;
    git.start("git", {"init", "-q", folder});
    QVERIFY(git.waitForFinished());
    QCOMPARE(git.exitCode(), 0);
}

} // namespace

class TestNotesStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void normalizeTopic_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("expected"); // "-" for none
        QTest::newRow("extension and blanks") << "  Architecture.MD " << "architecture";
        // The blank, slash and blank between 42 and API form one run and give a single dash.
        QTest::newRow("separators") << "ticket 42 / API" << "ticket-42-api";
        QTest::newRow("backslash") << "a\\b" << "a-b";
        // The accented letter is removed, neither turned into a plain e nor replaced by a dash.
        QTest::newRow("accent dropped") << "Décisions" << "dcisions";
        QTest::newRow("dashes only") << "---" << "-";
        QTest::newRow("punctuation only") << "!?*" << "-";
        QTest::newRow("inner dash runs") << "a -- b" << "a-b";
        QTest::newRow("edge dashes") << "-x_y-" << "x_y";
        QTest::newRow("64 chars") << QString(64, 'a') << QString(64, 'a');
        // A topic over 64 characters is rejected, not cut to fit.
        QTest::newRow("65 chars") << QString(65, 'a') << "-";
    }
    void normalizeTopic()
    {
        QFETCH(QString, topic);
        QFETCH(QString, expected);
        // "-" can stand for no result because dashes at the edges are stripped, so it cannot be a
        // normalised topic itself.
        QCOMPARE(NotesStore::normalizeTopic(topic).value_or("-"), expected);
    }

    void forAppUsesTheDataFolder()
    {
        const NotesStore store = waitTask(NotesStore::forApp(std::nullopt));
        QCOMPARE(store.globalDir(),
                 QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/notes");
        // Without a project the project scope has no folder. Scope names are case-sensitive, so
        // "Global" has none either.
        QVERIFY(!store.dirFor("project"));
        QVERIFY(!store.dirFor("Global"));
    }

    void writeReadAndAppend()
    {
        TempDir dir;
        const NotesStore store(std::nullopt, dir.filePath("notes"));
        // Trailing blanks and newlines are trimmed before one newline is added, so the count is 6
        // + 1 = 7. The topic loses its extension and capital.
        QCOMPARE(waitTask(store.write("global", "Decisions.md", "Use Qt  \n\n")), qsizetype(7));
        QCOMPARE(dir.read("notes/decisions.md"), QByteArray("Use Qt\n"));
        QCOMPARE(waitTask(store.read("global", "decisions")), std::optional<QString>("Use Qt\n"));
        QCOMPARE(waitTask(store.read("global", "missing")), std::optional<QString>());
        QCOMPARE(waitTask(store.read("global", "!!")), std::optional<QString>());

        // Appending to a note that does not exist yet creates it, with the same dated line as a
        // later append.
        waitTask(store.write("global", "style", "Use tabs", "append"));
        QCOMPARE(dir.read("notes/style.md"), ("- " + today() + ": Use tabs\n").toUtf8());
        waitTask(store.write("global", "style", "No macros ", "append"));
        QCOMPARE(dir.read("notes/style.md"),
                 ("- " + today() + ": Use tabs\n- " + today() + ": No macros\n").toUtf8());
        // Only the exact word appends.
        waitTask(store.write("global", "style", "fresh", "APPEND"));
        QCOMPARE(dir.read("notes/style.md"), QByteArray("fresh\n"));

        QVERIFY(waitTask(store.remove("global", "style")));
        QVERIFY(!waitTask(store.remove("global", "style")));
        QVERIFY(!waitTask(store.remove("elsewhere", "decisions")));
    }

    void badScopeOrTopic()
    {
        TempDir dir;
        const NotesStore store(std::nullopt, dir.path());
        // Only NoteArgumentError is turned into text; an exception of another type leaves the
        // lambda and fails the test.
        const auto messageOf = [&](const QString &scope, const QString &topic) {
            try {
                waitTask(store.write(scope, topic, "x"));
            } catch (const NoteArgumentError &e) {
                return e.message();
            }
            return QString("no failure");
        };
        QCOMPARE(messageOf("project", "a"), QString("No project folder is attached to this chat; use scope \"global\"."));
        QCOMPARE(messageOf("global", "!!"), QString("Bad scope or topic."));
        QCOMPARE(messageOf("other", "a"), QString("Bad scope or topic."));
    }

    void sizeLimit()
    {
        TempDir dir;
        const NotesStore store(std::nullopt, dir.path());
        // The limit includes the added newline: 8191 characters make exactly 8192 bytes and pass,
        // while 8192 make 8193 and fail.
        QCOMPARE(waitTask(store.write("global", "big", QString(8191, 'x'))), qsizetype(8192));
        try {
            waitTask(store.write("global", "big", QString(8192, 'y')));
            QFAIL("no failure");
        } catch (const NoteTooLarge &e) {
            QCOMPARE(e.length(), qsizetype(8193));
            QCOMPARE(e.message(), QString("Note would be 8193 bytes; the limit is 8192. Condense it and write again."));
        }
        // The limit applies to the whole note after the append, not to the added text. Both
        // refused writes leave the earlier x content intact.
        QVERIFY_THROWS_EXCEPTION(NoteTooLarge, waitTask(store.write("global", "big", "more", "append")));
        QCOMPARE(dir.read("big.md").size(), 8192);
        QVERIFY(dir.read("big.md").startsWith("xxx"));
    }

    void appendsInOneRoundBothSurvive()
    {
        TempDir dir;
        const NotesStore store(std::nullopt, dir.path());
        waitTask(store.write("global", "log", "start"));
        // All eight tasks are created before the first is waited for, so their work can overlap.
        // If two appends started from the same old text, the later one would erase the other's
        // line. The order of the entries is not checked.
        std::vector<QCoro::Task<qsizetype>> tasks;
        for (int i = 0; i < 8; ++i)
            tasks.push_back(store.write("global", "log", QString("entry %1").arg(i), "append"));
        for (auto &t : tasks)
            waitTask(std::move(t));
        const QString text = QString::fromUtf8(dir.read("log.md"));
        for (int i = 0; i < 8; ++i)
            QVERIFY2(text.contains(QString(": entry %1\n").arg(i)), qPrintable(text));
        // One line from "start" and eight entries make 9, so no entry was lost or doubled.
        QCOMPARE(text.count('\n'), 9);
    }

    void projectWriteKeepsNotesOutOfGit()
    {
        TempDir project;
        gitInit(project.path());
        // The last line has no newline on purpose. The store must end it first, or the new rule
        // would join it as "*.swp/.korvane/". The second write must not add the rule again.
        project.write(".git/info/exclude", "# mine\n*.swp");
        const NotesStore store(project.path(), project.filePath("global"));
        waitTask(store.write("project", "arch", "Layers"));
        QCOMPARE(project.read(".korvane/notes/arch.md"), QByteArray("Layers\n"));
        QCOMPARE(project.read(".git/info/exclude"), QByteArray("# mine\n*.swp\n/.korvane/\n"));
        waitTask(store.write("project", "arch", "Again", "append"));
        QCOMPARE(project.read(".git/info/exclude"), QByteArray("# mine\n*.swp\n/.korvane/\n"));

        // git itself now leaves the notes out.
        QProcess git;
        git.setWorkingDirectory(project.path());
        git.start("git", {"status", "--porcelain", "--untracked-files=all"});
        QVERIFY(git.waitForFinished());
        QVERIFY(!git.readAllStandardOutput().contains(".korvane"));

        TempDir listed;
        gitInit(listed.path());
        // An entry with leading blanks and no slashes already counts as listed, so the file stays
        // as it is.
        listed.write(".git/info/exclude", "  .korvane\n");
        waitTask(NotesStore(listed.path(), listed.filePath("g")).write("project", "a", "b"));
        QCOMPARE(listed.read(".git/info/exclude"), QByteArray("  .korvane\n"));

        TempDir plain;
        waitTask(NotesStore(plain.path(), plain.filePath("g")).write("project", "a", "b"));
        QVERIFY(!plain.exists(".git"));
        QVERIFY(plain.exists(".korvane/notes/a.md"));
    }

    void listAndSearch()
    {
        TempDir project;
        TempDir global;
        // The first line shown is the first non-blank one, trimmed. The size is that of the raw
        // file: 2 newlines, 11 bytes for the heading line and 16 for the last make 29.
        project.write(".korvane/notes/b.md", "\n\n  # Beta  \nsecond api line\n");
        project.write(".korvane/notes/a.md", "alpha\r\nRapid start\n");
        project.write(".korvane/notes/skip.txt", "api");
        project.write(".korvane/notes/sub/c.md", "api");
        // 0xff cannot occur in UTF-8. Listing still shows this note, with an empty first line,
        // whereas a search fails on it.
        project.write(".korvane/notes/bad.md", QByteArray("\xff\xfe api"));
        global.write("g.md", "Global API\n");
        const NotesStore store(project.path(), global.path());

        const QList<NoteSummary> notes = waitTask(store.list());
        QStringList seen;
        for (const NoteSummary &n : notes)
            seen.append(n.scope + "/" + n.topic + "=" + n.firstLine);
        QCOMPARE(seen, (QStringList{"project/a=alpha", "project/b=# Beta", "project/bad=", "global/g=Global API"}));
        QCOMPARE(notes.at(1).size, qint64(29));
        QCOMPARE(notes.at(1).path, project.filePath(".korvane/notes/b.md"));

        QCOMPARE(waitTask(NotesStore(std::nullopt, global.path()).list()).size(), 1);
        QCOMPARE(waitTask(store.list(QString("global"))).size(), 1);

        // The bad note breaks a search: its read error reaches the caller.
        QVERIFY_THROWS_EXCEPTION(NoteReadError, waitTask(store.search("api")));
        QFile::remove(project.filePath(".korvane/notes/bad.md"));
        const QList<NoteMatch> matches = waitTask(store.search("  API "));
        QStringList hits;
        for (const NoteMatch &m : matches)
            hits.append(QString("%1/%2:%3: %4").arg(m.scope, m.topic).arg(m.lineNumber).arg(m.text));
        QCOMPARE(hits, (QStringList{"project/a:2: Rapid start", "project/b:4: second api line",
                                    "global/g:1: Global API"}));
        QVERIFY(waitTask(store.search("   ")).isEmpty());
    }

    void searchStopsAtSixty()
    {
        TempDir dir;
        QByteArray many;
        for (int i = 0; i < 50; ++i)
            many += "todo item\n";
        dir.write("a.md", many);
        dir.write("b.md", many);
        const NotesStore store(std::nullopt, dir.path());
        const auto matches = waitTask(store.search("todo"));
        // The limit spans all notes together: 50 hits from a leave room for 10 from b.
        QCOMPARE(matches.size(), 60);
        QCOMPARE(matches.last().topic, QString("b"));
        QCOMPARE(matches.last().lineNumber, 10);
    }
};

QTEST_GUILESS_MAIN(TestNotesStore)
#include "tst_notes_store.moc"
