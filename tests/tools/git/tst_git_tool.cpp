/*
 * Drives GitTool against real git repositories in temporary folders and checks both what it
 * answers and what it leaves behind. A test builds its state with Repo, which calls git directly,
 * then sends JSON arguments through run or runApproved and compares the text, the error flag and
 * the exit code. The tests about configured programs and hooks add a marker file: scripts append
 * to it when they run, so its presence or absence tells what git started. The environment set in
 * initTestCase must be in place before the first commit, because authors and dates in the expected
 * texts come from it.
 */
#include "fake_http_server.h"
#include "recording_resolver.h"
#include "test_env.h"
#include "tools/git/git_tool.h"
#include "tools/tier.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <stdexcept>

using namespace kv;
using kv::test::waitTask;

namespace {

// A real repository on "main" in a temporary folder; identity and dates come from the environment.
class Repo {
public:
    // The repository sits one level below the temporary folder, so that origins, scripts and
    // markers can lie beside it, outside the project, and still be removed with it. The branch
    // name is given outright because git's default for it depends on configuration.
    Repo() : m_path(m_dir.path() + QStringLiteral("/work"))
    {
        QDir().mkpath(m_path);
        git({"init", "-q", "-b", "main"});
    }

    [[nodiscard]] QString path() const { return m_path; }
    // Gives a path outside the repository but inside the same temporary folder; nothing is created
    // there. An empty name gives the folder itself with a slash at its end.
    [[nodiscard]] QString sibling(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

    // Runs git here; a failure throws with git's own text unless it may fail.
    QString git(const QStringList &arguments, bool mayFail = false) const
    {
        QProcess process;
        process.setWorkingDirectory(m_path);
        process.start(QStringLiteral("git"), arguments);
        // This is false both when git runs longer than a minute and when it cannot be started, so
        // a machine without git fails here. The mayFail flag does not cover this case.
        if (!process.waitForFinished(60000))
            throw std::runtime_error("git did not finish");
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // mayFail is for commands whose failure is the wanted state, such as a merge that stops at
        // a conflict and exits with a nonzero code.
        if (!mayFail && (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0))
            throw std::runtime_error(("git " + arguments.join(' ') + ": " + process.readAllStandardError()).toStdString());
        return out;
    }

    void write(const QString &relative, const QByteArray &bytes) const
    {
        // Missing parent folders are made first, so "src/a.txt" works in an empty repository.
        // Opening with WriteOnly empties an existing file, so the bytes given are the whole new
        // content.
        const QString file = m_path + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write " + relative.toStdString());
    }
    [[nodiscard]] QByteArray read(const QString &relative) const
    {
        QFile f(m_path + QLatin1Char('/') + relative);
        // A file that cannot be opened reads as empty, the same as an empty file, so a test should
        // compare against content that is not empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void commit(const QString &relative, const QByteArray &bytes, const QString &message = QStringLiteral("change"))
    {
        write(relative, bytes);
        // Only this path is added, but the commit takes the whole index: anything a test staged
        // earlier goes into the same commit.
        git({"add", "--", relative});
        git({"commit", "-q", "-m", message});
    }

private:
    // Must stay declared before m_path: members are initialised in this order and m_path is built
    // from the folder's path. When the Repo is destroyed the folder goes, with everything placed
    // beside the repository.
    QTemporaryDir m_dir;
    QString m_path;
};

// A program git may be configured to run (fsmonitor, external diff, textconv, hook): it only leaves
// a line in the marker file.
QString markerScript(const QString &folder, const QString &marker)
{
    const QString script = folder + QStringLiteral("/marker.sh");
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the marker script");
    // Appending keeps one line for each run, with the script's own path and its arguments.
    f.write(("#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n").toUtf8());
    // Closing writes out the buffered bytes, so the script is complete before git can start it.
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return script;
}

// With executable set to false the owner's execute bit is not added. The tests use that for a
// config file, which is only read, and for a hook that git must pass over.
void writeExecutable(const QString &path, const QByteArray &bytes, bool executable = true)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

void copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The part after the source root is appended to the target root: copying "/t/x/objects" to
        // "/p/objects" turns "/t/x/objects/ab/cd" into "/p/objects/ab/cd".
        const QString target = to + source.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else if (!QFile::copy(source, target))
            throw std::runtime_error("cannot copy " + source.toStdString());
    }
}

// Plain git in a folder, as a user's terminal would run it.
void plainGit(const QString &folder, const QStringList &arguments)
{
    // The exit code is not looked at; callers check the marker file instead, which shows whether a
    // configured program ran.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("git"), arguments);
    process.waitForFinished(60000);
}

// Uses a default context, without the approval flag that runApproved sets. An exception from the
// tool passes through to the test, which pathsAndNumbers relies on.
ToolResult run(GitTool &tool, const ToolArgs &arguments)
{
    return waitTask(tool.execute(arguments, ToolContext{}));
}

// As the user approved it on its permission sheet: unconfined, so the hooks the sheet names run.
ToolResult runApproved(GitTool &tool, const ToolArgs &arguments)
{
    ToolContext context;
    context.approvedOnSheet = true;
    return waitTask(tool.execute(arguments, context));
}

QString lines(int from, int to)
{
    // Both ends are included and each line ends in a newline, so splitting the text on newlines
    // gives one more, empty, piece.
    QString text;
    for (int i = from; i <= to; ++i)
        text += QStringLiteral("line %1\n").arg(i);
    return text;
}

} // namespace

class TestGitTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // QTest calls this slot once before the tests. Child processes inherit these variables, so
        // they reach the git started by Repo as well as the one started by the tool. Skipping the
        // system config keeps the machine's own settings out, and fixed names and dates make log
        // and blame lines predictable.
        kv::test::isolateHome();
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        qputenv("GIT_AUTHOR_NAME", "Test Person");
        qputenv("GIT_AUTHOR_EMAIL", "test@example.org");
        qputenv("GIT_COMMITTER_NAME", "Test Person");
        qputenv("GIT_COMMITTER_EMAIL", "test@example.org");
        qputenv("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z");
        qputenv("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z");
    }

    // Real porcelain from git itself, rendered for the model.
    void rendersRealStatus()
    {
        struct Case {
            const char *name;
            std::function<void(Repo &)> setup;
            QString expected;
        };
        // The usual tail for cases whose changes are all staged or committed.
        const QString nothingElse = QStringLiteral("Unstaged (0): none\nUntracked (0): none");
        const std::vector<Case> cases{
            {"blank in the name, staged and changed again",
             [](Repo &r) {
                 // Three versions of one file: HEAD has "one", the index "two" and the folder
                 // "three". The index differs from HEAD and the folder from the index, so the file
                 // must appear in both lists.
                 r.commit("my file.txt", "one\n");
                 r.write("my file.txt", "two\n");
                 r.git({"add", "my file.txt"});
                 r.write("my file.txt", "three\n");
             },
             "Branch: main\nStaged (1):\n  modified my file.txt\nUnstaged (1):\n  modified my file.txt\n"
             "Untracked (0): none"},
            {"staged rename",
             [](Repo &r) {
                 r.commit("old.txt", "content\n");
                 r.git({"mv", "old.txt", "new.txt"});
             },
             "Branch: main\nStaged (1):\n  renamed new.txt\n" + nothingElse},
            {"non-ASCII name keeps git's quoting",
             [](Repo &r) {
                 r.commit("a.txt", "a\n");
                 // The letter ü is two bytes in UTF-8, which git writes as the octal escapes \303
                 // and \274 inside quotes; the expected text keeps them as they are.
                 r.write("ü x.txt", "u\n");
             },
             "Branch: main\nStaged (0): none\nUnstaged (0): none\nUntracked (1):\n  \"\\303\\274 x.txt\""},
            {"merge conflict",
             [](Repo &r) {
                 // Both branches change the same line after a common base, so the merge cannot be
                 // resolved and git exits with an error, which the last call allows.
                 r.commit("c.txt", "base\n");
                 r.git({"checkout", "-q", "-b", "other"});
                 r.commit("c.txt", "theirs\n");
                 r.git({"checkout", "-q", "main"});
                 r.commit("c.txt", "ours\n");
                 r.git({"merge", "other"}, true);
             },
             "Branch: main\nStaged (0): none\nUnstaged (0): none\nUntracked (0): none\nConflicted (1):\n  c.txt"},
            {"detached HEAD",
             [](Repo &r) {
                 r.commit("a.txt", "a\n");
                 r.git({"checkout", "-q", "--detach"});
             },
             "Branch: HEAD (detached)\nStaged (0): none\n" + nothingElse},
            {"tracking, one ahead",
             [](Repo &r) {
                 r.commit("src/a.txt", "1\n");
                 // The order matters: the bare clone holds the first commit, the fetch creates
                 // origin/main, and only then can the branch track it. The second commit comes
                 // after that and is the one ahead; the third version is staged but not committed.
                 r.git({"clone", "-q", "--bare", ".", r.sibling("origin.git")});
                 r.git({"remote", "add", "origin", r.sibling("origin.git")});
                 r.git({"fetch", "-q", "origin"});
                 r.git({"branch", "-q", "-u", "origin/main"});
                 r.commit("src/a.txt", "2\n");
                 r.write("src/a.txt", "3\n");
                 r.git({"add", "src/a.txt"});
             },
             "Branch: main (tracking origin/main, ahead 1, behind 0)\nStaged (1):\n  modified src/a.txt\n"
                 + nothingElse},
        };
        // Each case gets a new repository, so no state carries over. The check macros return from
        // the function on failure, so the first failing case ends the loop; its name is in the
        // message because these are not separate data rows.
        for (const Case &c : cases) {
            Repo repo;
            c.setup(repo);
            GitTool tool(repo.path(), false, 400);
            const ToolResult r = run(tool, ToolArgs{{"action", "status"}});
            QVERIFY2(!r.isError, c.name);
            QVERIFY2(r.content == c.expected, qPrintable(QString(c.name) + ":\n" + r.content));
            QCOMPARE(r.meta.exitCode, std::optional<int>(0));
            QVERIFY(r.meta.durationMs.has_value());
        }
    }

    // Every one of these is answered before git runs: the result carries no exit code.
    void refusesArguments_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("expected");
        const QString outside = QStringLiteral("Error: path is outside the project folder");
        const QString badRef = QStringLiteral("Error: bad ref");
        QTest::newRow("diff outside") << false << R"({"action":"diff","path":"../other"})" << outside;
        // Inside the folder "-p" could be a file name, but git would read it as an option, so it
        // gets the same refusal.
        QTest::newRow("diff dash path") << false << R"({"action":"diff","path":"-p"})" << outside;
        QTest::newRow("diff empty path") << false << R"({"action":"diff","path":""})" << outside;
        QTest::newRow("log absolute outside") << false << R"({"action":"log","path":"/etc"})" << outside;
        QTest::newRow("log empty path") << false << R"({"action":"log","path":"  "})" << outside;
        QTest::newRow("blame without path")
            << false << R"({"action":"blame"})" << "Error: path is required and must be inside the project folder";
        QTest::newRow("diff ref ;") << false << R"({"action":"diff","ref":"a;rm"})" << badRef;
        QTest::newRow("diff ref blank") << false << R"({"action":"diff","ref":"a b"})" << badRef;
        // The raw string needs the extra delimiter j because the JSON itself contains a closing
        // parenthesis followed by a quote, which would end a plain raw string.
        QTest::newRow("show ref $") << false << R"j({"action":"show","ref":"$(id)"})j" << badRef;
        QTest::newRow("show ref dash") << false << R"({"action":"show","ref":"--output=/tmp/x"})" << badRef;
        QTest::newRow("show empty ref") << false << R"({"action":"show","ref":""})" << badRef;
        QTest::newRow("checkout no ref") << false << R"({"action":"checkout","force":true})" << "Error: ref is required";
        // Asking for all files does not switch off the check of the listed paths: one bad entry
        // refuses the whole call.
        QTest::newRow("stage all, one outside")
            << false << R"({"action":"stage","all":true,"paths":["a.txt","../out"]})"
            << R"(Error: "../out" is outside the project folder)";
        // The string "yes" is not the boolean true, so the call counts as giving neither paths nor
        // all.
        QTest::newRow("stage nothing") << false << R"({"action":"stage","all":"yes"})" << "Error: Give paths or all: true";
        QTest::newRow("commit blank message") << false << R"({"action":"commit","message":"   "})"
                                              << "Error: message is required";
        // The fixture's only file is committed and unchanged, so the index equals HEAD and there
        // is nothing to commit.
        QTest::newRow("commit nothing staged")
            << false << R"({"action":"commit","message":"m"})" << "Error: Nothing is staged. Stage files first.";
        QTest::newRow("read-only push") << true << R"({"action":"push"})"
                                        << R"(Error: This agent has read-only git; "push" is not available.)";
        // The mode is checked before the name: an action that does not exist gets the read-only
        // answer here and the list of actions in the next row.
        QTest::newRow("read-only unknown") << true << R"({"action":"rebase"})"
                                           << R"(Error: This agent has read-only git; "rebase" is not available.)";
        QTest::newRow("unknown") << false << R"({"action":"rebase"})"
                                 << R"(Error: Unknown action "rebase". Use one of: status, diff, log, blame, show, )"
                                    R"(branch, stage, commit, checkout, stash, push.)";
    }
    void refusesArguments()
    {
        QFETCH(bool, readOnly);
        QFETCH(QString, arguments);
        QFETCH(QString, expected);
        Repo repo;
        repo.commit("a.txt", "a\n");
        GitTool tool(repo.path(), readOnly, 400);
        // The arguments are parsed from JSON text, so a row can hold the wrong types a model might
        // send.
        const ToolResult r = run(tool, ToolArgs::parse(arguments.toStdString()));
        QCOMPARE(r.content, expected);
        QVERIFY(r.isError);
        QVERIFY(!r.meta.exitCode);
    }

    void schemaFollowsTheMode()
    {
        // Keeps the order in which the properties are stored, so the comparisons below also fix
        // the order of the schema, not only its content.
        const auto keys = [](const ToolArgs &props) {
            QStringList out;
            for (const auto &[key, value] : props.items())
                out << QString::fromStdString(key);
            return out;
        };
        const ToolArgs full = GitTool("/tmp", false, 400).parameters();
        QCOMPARE(keys(full["properties"]), (QStringList{"action", "path", "ref", "staged", "n", "start", "end", "paths",
                                                        "all", "message", "create", "force", "pop"}));
        QCOMPARE(QString::fromStdString(full["properties"]["paths"].dump()),
                 QString(R"({"type":"array","items":{"type":"string"},"description":"stage: files to add"})"));
        // The same eleven actions as in the error text for an unknown action; a new action has to
        // be added to both expectations.
        QCOMPARE(full["properties"]["action"]["enum"].size(), std::size_t(11));
        QCOMPARE(QString::fromStdString(full["required"].dump()), QString(R"(["action"])"));
        // Read-only mode drops the six properties that only changing actions use: paths, all,
        // message, create, force and pop.
        QCOMPARE(keys(GitTool("/tmp", true, 400).parameters()["properties"]),
                 (QStringList{"action", "path", "ref", "staged", "n", "start", "end"}));
    }

    void pathsAndNumbers()
    {
        Repo repo;
        repo.commit("a.txt", "a\n");
        // The project path is given with a slash at its end on purpose; the results below must be
        // the same as without it.
        GitTool tool(repo.path() + "/", false, 400);
        QCOMPARE(tool.safePath("."), std::optional<QString>("."));
        // Blanks around the path are cut and ".." is folded by text alone: neither "src" nor "x/y"
        // exists in this repository.
        QCOMPARE(tool.safePath(" src/../a.txt "), std::optional<QString>("a.txt"));
        QCOMPARE(tool.safePath(repo.path() + "/x/y"), std::optional<QString>("x/y"));
        // Starts with the same characters as the project path but names a folder beside it, so
        // comparing string prefixes without the separator would let it in.
        QVERIFY(!tool.safePath(repo.path() + "x"));
        // The path "." followed by the full stop of the sentence gives the two dots.
        QCOMPARE(run(tool, ToolArgs{{"action", "diff"}, {"path", "."}}).content, QString("No changes in .."));
        QCOMPARE(run(tool, ToolArgs{{"action", "diff"}, {"staged", true}}).content, QString("No staged changes."));
        QCOMPARE(run(tool, ToolArgs{{"action", "diff"}, {"path", "src"}}).content, QString("No changes in src."));
        // A number sent as a string is neither converted nor turned into an error result: the
        // exception leaves the tool.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run(tool, ToolArgs{{"action", "log"}, {"n", "5"}}));
    }

    void logAndBlameRanges()
    {
        Repo repo;
        // One commit adds the 500 lines and 249 empty ones follow, which is enough history to go
        // past the limit of 200 log entries. Only the first commit touches the file.
        repo.commit("big.txt", lines(1, 500).toUtf8(), "add big");
        for (int i = 2; i <= 250; ++i)
            repo.git({"commit", "-q", "--allow-empty", "-m", QStringLiteral("commit %1").arg(i)});
        GitTool tool(repo.path(), true, 400);
        // Turns an error result into an exception, so that an error text is not counted as log
        // lines.
        const auto logLines = [&tool](const ToolArgs &extra) {
            ToolArgs args{{"action", "log"}};
            args.update(extra);
            const ToolResult r = run(tool, args);
            if (r.isError)
                throw std::runtime_error(r.content.toStdString());
            return r.content.split('\n');
        };
        const QString head = repo.git({"rev-parse", "--short", "HEAD"}).trimmed();
        // The count is held between 1 and 200: 0 becomes 1 and 5000 becomes 200. A fraction is
        // cut, 7.9 to 7, and without a count there are 20 entries.
        QCOMPARE(logLines({{"n", 0}}), QStringList{head + " · 2026-01-02 · Test Person · commit 250"});
        QCOMPARE(logLines({{"n", 5000}}).size(), 200);
        QCOMPARE(logLines({{"n", 7.9}}).size(), 7);
        QCOMPARE(logLines(ToolArgs::object()).size(), 20);
        QCOMPARE(logLines({{"path", "big.txt"}, {"n", 50}}).size(), 1);

        // The commit without parents is the one that added the file, so each blamed line must name
        // it. Blame shows seven characters of the hash.
        const QString first = repo.git({"rev-list", "--max-parents=0", "HEAD"}).left(7);
        struct Range {
            ToolArgs args;
            int from;
            int to;
        };
        // Without an end the range runs 60 lines past the start, 10 to 70, which is 61 rows. An
        // end of 2000 is cut to 400 past the start, 410, well before the file's 500 lines run out.
        // An end before the start is raised to it and gives one row.
        for (const Range &range : {Range{{{"start", 10}}, 10, 70}, Range{{{"start", 10}, {"end", 2000}}, 10, 410},
                                   Range{{{"start", 10}, {"end", 5}}, 10, 10}}) {
            ToolArgs args{{"action", "blame"}, {"path", "big.txt"}};
            args.update(range.args);
            const QStringList rows = run(tool, args).content.split('\n');
            QCOMPARE(rows.size(), range.to - range.from + 1);
            // The line number is right-aligned to five characters, and the eleven letters of the
            // name are padded to twelve before the two separating blanks. The text of each line
            // repeats its number, so a shifted range would show.
            QCOMPARE(rows.first(), QStringLiteral("%1  %2  Test Person   2026-01-02  line %3")
                                       .arg(range.from, 5)
                                       .arg(first)
                                       .arg(range.from));
            QVERIFY(rows.last().startsWith(QStringLiteral("%1  ").arg(range.to, 5)));
        }
    }

    // A real diff of exactly the budget stays whole; one line more leaves the file out.
    void capsRealDiffs_data()
    {
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("expectedTail");
        // Header (diff, index, ---, +++, @@) + added lines + the final empty piece.
        QTest::newRow("400 pieces") << 394 << "+line 394";
        QTest::newRow("401 pieces")
            << 395
            << "\n[Diff truncated at 400 lines: 0 of 1 files shown. Not shown:\n  f.txt  +395 -0\n"
               "Call git diff with a path for one file.]";
    }
    void capsRealDiffs()
    {
        QFETCH(int, added);
        QFETCH(QString, expectedTail);
        Repo repo;
        // The file is committed empty first. A file new to git would add a mode line to the diff
        // header, and the count of five header lines would no longer hold.
        repo.commit("f.txt", "");
        repo.write("f.txt", lines(1, added).toUtf8());
        GitTool tool(repo.path(), false, 400);
        const ToolResult r = run(tool, ToolArgs{{"action", "diff"}});
        QVERIFY(!r.isError);
        QVERIFY2(r.content.endsWith(expectedTail), qPrintable(r.content.right(300)));
        // The five header lines and 394 added ones remain; the empty piece after the last newline
        // counted towards the budget but is not in the result. In the other row no file is shown,
        // so the notice is the whole answer.
        if (added == 394)
            QCOMPARE(r.content.split('\n').size(), 399);
        else
            QCOMPARE(r.content, expectedTail);
    }

    void changesTheRepository()
    {
        Repo repo;
        repo.commit("a.txt", "a\n");
        // The branch is made before anything else is committed, so it lacks new.txt and the
        // checkout below really changes the folder.
        repo.git({"branch", "feature"});
        GitTool tool(repo.path(), false, 400);

        repo.write("new.txt", "n\n");
        QCOMPARE(run(tool, ToolArgs{{"action", "stage"}, {"paths", {"new.txt"}}}).content,
                 QString("Staged (1):\n  added new.txt"));
        // The sheet shows the message as it was sent, blanks included, while the commit itself
        // trims it.
        QCOMPARE(waitTask(tool.permissionDetail(ToolArgs{{"action", "commit"}, {"message", "  Add new "}})),
                 QString("git commit -m \"  Add new \"\n\nStaged files:\n  added new.txt"));
        const ToolResult committed = run(tool, ToolArgs{{"action", "commit"}, {"message", "  Add new "}});
        const QString hash = repo.git({"rev-parse", "--short", "HEAD"}).trimmed();
        // The tool's own line with the short hash and subject comes first, then git's output.
        QVERIFY2(committed.content.startsWith("Committed " + hash + " Add new\n[main " + hash + "] Add new"),
                 qPrintable(committed.content));
        QCOMPARE(repo.git({"log", "-1", "--format=%s"}).trimmed(), QString("Add new"));

        // An untracked file alone is enough to make the tree count as dirty. It stays there
        // through both checkouts, so the second one has to be forced as well.
        repo.write("untracked.txt", "u\n");
        QCOMPARE(run(tool, ToolArgs{{"action", "checkout"}, {"ref", "feature"}}).content,
                 QString("Error: Working tree is dirty (0 staged, 0 unstaged, 1 untracked). Commit or stash first, "
                         "or pass force: true."));
        QCOMPARE(run(tool, ToolArgs{{"action", "checkout"}, {"ref", "feature"}, {"force", true}}).content,
                 QString("Now on feature"));
        QCOMPARE(run(tool, ToolArgs{{"action", "checkout"}, {"ref", "nb"}, {"create", true}, {"force", true}}).content,
                 QString("Now on nb"));

        // "." is a ref that passes the check; as a ref it must not throw away the change.
        repo.write("a.txt", "changed\n");
        const ToolResult dot = run(tool, ToolArgs{{"action", "checkout"}, {"ref", "."}, {"force", true}});
        QVERIFY(dot.isError);
        QVERIFY2(dot.content.contains("invalid reference: ."), qPrintable(dot.content));
        QCOMPARE(dot.meta.exitCode, std::optional<int>(128));
        QCOMPARE(repo.read("a.txt"), QByteArray("changed\n"));

        // The edit left by the refused checkout is what gets stashed: a.txt goes back to its
        // committed text and the pop brings the edit back. These steps depend on that earlier
        // check having kept the file.
        const ToolResult stashed = run(tool, ToolArgs{{"action", "stash"}, {"message", "wip"}});
        QVERIFY2(stashed.content.contains("wip"), qPrintable(stashed.content));
        QCOMPARE(repo.read("a.txt"), QByteArray("a\n"));
        QVERIFY(!run(tool, ToolArgs{{"action", "stash"}, {"pop", true}}).isError);
        QCOMPARE(repo.read("a.txt"), QByteArray("changed\n"));

        QCOMPARE(run(tool, ToolArgs{{"action", "branch"}}).content, QString("  feature\n  main\n* nb"));
        // Main is shown while nb is checked out, so the ref must be used and not the current
        // commit, whose message differs.
        const ToolResult shown = run(tool, ToolArgs{{"action", "show"}, {"ref", "main"}});
        QVERIFY2(shown.content.startsWith(
                     "commit " + repo.git({"rev-parse", "main"}).trimmed()
                     + "\nAuthor: Test Person <test@example.org>\nDate: 2026-01-02\n\nAdd new\n"),
                 qPrintable(shown.content));
    }

    void permissionDetails_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("detail");
        QTest::newRow("commit, nothing staged") << R"({"action":"commit"})"
                                                << "git commit -m \"\"\n\nStaged files:\n  (nothing staged)";
        // With all set the listed paths do not appear, since the command adds everything.
        QTest::newRow("stage all") << R"({"action":"stage","all":true,"paths":["x"]})" << "git add -A";
        // The sheet text repeats the paths as given, even one outside the project; refusing such a
        // path is left to execute, as refusesArguments shows for "../out".
        QTest::newRow("stage paths") << R"({"action":"stage","paths":["a b","../c"]})" << "git add -- a b ../c";
        QTest::newRow("checkout") << R"({"action":"checkout","ref":"dev","create":true,"force":true})"
                                  << "git checkout -b dev  (working tree is dirty; forced)";
        QTest::newRow("stash pop") << R"({"action":"stash","pop":true})" << "git stash pop";
        QTest::newRow("stash push") << R"({"action":"stash","message":"w i p"})" << "git stash push -m \"w i p\"";
        QTest::newRow("push") << R"({"action":"push"})" << "git push";
        QTest::newRow("other") << R"({"action":"rebase"})" << "git rebase";
    }
    void permissionDetails()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, detail);
        // The repository has no commit yet, so the sheet must also work before HEAD points to
        // anything.
        Repo repo;
        GitTool tool(repo.path(), false, 400);
        QCOMPARE(waitTask(tool.permissionDetail(ToolArgs::parse(arguments.toStdString()))), detail);
    }

    // Push is off until enabled; enabled, it reaches a local origin; an origin that wants a password
    // fails at once with git's own words instead of waiting for one.
    void pushes()
    {
        Repo repo;
        repo.commit("a.txt", "a\n");
        repo.git({"init", "-q", "--bare", "-b", "main", repo.sibling("origin.git")});
        repo.git({"remote", "add", "origin", repo.sibling("origin.git")});
        // The upstream is written straight into the config because an initial push with -u would
        // already fill the origin, and the check that the confined push left it empty would mean
        // nothing.
        repo.git({"config", "branch.main.remote", "origin"});
        repo.git({"config", "branch.main.merge", "refs/heads/main"});
        auto tool = std::make_shared<GitTool>(repo.path(), false, 400);
        // Push gets twice the time that status gets.
        QCOMPARE(tool->timeout(ToolArgs{{"action", "push"}}), std::chrono::milliseconds(120000));
        QCOMPARE(tool->timeout(ToolArgs{{"action", "status"}}), std::chrono::milliseconds(60000));
        const ToolCall push{QStringLiteral("c1"), QStringLiteral("git"), QStringLiteral(R"({"action":"push"})")};

        // The registry is built without a permission entry, so this is the default for push.
        const ToolResult denied = waitTask(ToolRegistry({tool}).dispatch(push, ToolContext{}));
        QCOMPARE(denied.content, QString("Error: git push is turned off in Settings → Tools. Ask the user to run it by "
                                         "hand or enable it."));

        // Run without a question, the push is confined to the project: a remote beside it stays untouched.
        const ToolRegistry allowed({tool}, {{ToolPermissionKeys::tier("git", "push"), "allow"}});
        const ToolResult confined = waitTask(allowed.dispatch(push, ToolContext{}));
        QVERIFY2(confined.isError, qPrintable(confined.content));
        // An empty branch list proves that nothing arrived, which the error result alone would
        // not.
        QVERIFY(repo.git({"--git-dir", repo.sibling("origin.git"), "branch", "--list"}).trimmed().isEmpty());
        // Approved on the permission sheet, it runs as the user would.
        const ToolRegistry asked({tool}, {{ToolPermissionKeys::tier("git", "push"), "ask"}});
        ToolContext approving;
        // With the tier set to "ask" the registry needs someone to answer; the resolver in the
        // context takes that part and approves.
        approving.resolver = std::make_shared<kv::test::RecordingResolver>(true);
        const ToolResult pushed = waitTask(asked.dispatch(push, approving));
        QVERIFY2(!pushed.isError, qPrintable(pushed.content));
        QVERIFY2(pushed.content.contains("main -> main"), qPrintable(pushed.content));
        // Comparing the commit ids shows that the origin's main is exactly the local HEAD; success
        // in the output would not prove it.
        QCOMPARE(repo.git({"--git-dir", repo.sibling("origin.git"), "rev-parse", "main"}),
                 repo.git({"rev-parse", "HEAD"}));

        kv::test::FakeHttpServer server;
        // Each request is answered with 401, which makes git look for a user name and password.
        server.setFallback(kv::test::FakeReply::bytes(401, "Unauthorized"));
        repo.git({"remote", "set-url", "origin", server.url("/repo.git").toString()});
        repo.commit("a.txt", "b\n");
        const ToolResult refused = waitTask(allowed.dispatch(push, ToolContext{}));
        QVERIFY(refused.isError);
        // The failure must be git's own and not the end of the two-minute limit. The request count
        // below shows that git did reach the server, so the error does not come from a blocked
        // connection.
        QVERIFY(!refused.meta.timedOut);
        QVERIFY2(refused.content.contains("could not read Username") && refused.content.contains("terminal prompts disabled"),
                 qPrintable(refused.content));
        QVERIFY(server.requestCount() >= 1);
    }

    // A project folder inside a larger repository, turned by written files into a repository of its own
    // whose config names a program: no reading action runs it.
    void plantedRepositoryRunsNothing()
    {
        Repo repo;
        // Two commits are needed so that HEAD~1 exists in the ranges used below.
        repo.commit("proj/a.txt", "a\n");
        repo.commit("proj/a.txt", "b\n");
        const QString project = repo.path() + "/proj";
        // A bare clone has the entries by which git recognises a repository: HEAD, objects and
        // refs. They are copied straight into the project folder, packed-refs with them because a
        // clone keeps its branches there; the config is written separately to name the script.
        repo.git({"clone", "-q", "--bare", ".", repo.sibling("planted.git")});
        for (const char *entry : {"HEAD", "packed-refs"})
            QVERIFY(QFile::copy(repo.sibling("planted.git/") + entry, project + "/" + entry));
        copyTree(repo.sibling("planted.git/objects"), project + "/objects");
        copyTree(repo.sibling("planted.git/refs"), project + "/refs");
        const QString marker = repo.sibling("ran");
        const QString script = markerScript(repo.sibling(""), marker);
        writeExecutable(project + "/config",
                        ("[core]\n\tbare = true\n\tfsmonitor = " + script + "\n[diff]\n\texternal = " + script + "\n")
                            .toUtf8(),
                        false);
        // The fixture shows the fault: plain git takes the folder for that repository and runs the program.
        plainGit(project, {"diff", "HEAD~1", "HEAD"});
        QVERIFY(QFile::exists(marker));
        // Without this the marker left by plain git would fail the check for the first call.
        QFile::remove(marker);

        GitTool tool(project, false, 400);
        const ToolArgs calls[] = {
            {{"action", "status"}},
            {{"action", "diff"}, {"ref", "HEAD~1..HEAD"}},
            {{"action", "diff"}, {"staged", true}},
            {{"action", "log"}, {"path", "a.txt"}},
            {{"action", "show"}},
            {{"action", "blame"}, {"path", "a.txt"}},
            {{"action", "branch"}},
        };
        for (const ToolArgs &call : calls) {
            const ToolResult r = run(tool, call);
            // The calls must fail outright: any normal answer would mean that the tool had read
            // from one of the two repositories.
            QVERIFY2(r.isError, qPrintable(r.content));
            QVERIFY2(!QFile::exists(marker), call.dump().c_str());
        }
    }

    // Programs the repository's config names run for none of the reading actions.
    void readsRunNoConfiguredPrograms()
    {
        Repo repo;
        repo.commit("a.txt", "one\n");
        const QString marker = repo.sibling("ran");
        const QString script = markerScript(repo.sibling(""), marker);
        // Three ways for the config to start a program: while looking for changed files, in place
        // of the built-in diff, and to convert a file before comparing it. The last works only
        // through the attributes file committed below, which ties *.txt to the driver x.
        for (const QString &setting : {"core.fsmonitor", "diff.external", "diff.x.textconv"})
            repo.git({"config", setting, script});
        repo.commit(".gitattributes", "*.txt diff=x\n");
        writeExecutable(repo.path() + "/.git/hooks/post-index-change", ("#!/bin/sh\nexec " + script + "\n").toUtf8());
        repo.write("a.txt", "two\n");
        plainGit(repo.path(), {"status"});
        // Plain git has started at least one of the programs by now, so a marker missing later
        // means that the tool kept them from running.
        QVERIFY(QFile::exists(marker));
        QFile::remove(marker);

        GitTool tool(repo.path(), false, 400);
        const ToolArgs calls[] = {
            {{"action", "status"}},
            {{"action", "diff"}},
            {{"action", "diff"}, {"ref", "HEAD"}, {"path", "a.txt"}},
            {{"action", "log"}, {"path", "a.txt"}},
            {{"action", "show"}, {"ref", "HEAD~1"}},
            {{"action", "blame"}, {"path", "a.txt"}},
            {{"action", "branch"}},
        };
        for (const ToolArgs &call : calls) {
            const ToolResult r = run(tool, call);
            // Unlike the planted repository this is the project's own, so the reads have to
            // succeed and not merely avoid the programs.
            QVERIFY2(!r.isError, qPrintable(r.content));
            QVERIFY2(!QFile::exists(marker), call.dump().c_str());
        }
        // The change itself, not a converted text.
        QVERIFY(run(tool, ToolArgs{{"action", "diff"}}).content.contains("-one\n+two"));
    }

    // With core.hooksPath (husky style) the sheet of a commit names the hooks it will run, and reads run none.
    void commitSheetNamesItsHooks()
    {
        Repo repo;
        repo.commit("a.txt", "a\n");
        repo.git({"config", "core.hooksPath", ".githooks"});
        const QString marker = repo.sibling("ran");
        const QByteArray hook = ("#!/bin/sh\necho \"$0\" >> '" + marker + "'\n").toUtf8();
        // These hooks can run. The commit-msg hook written next lacks the execute bit, so git
        // ignores it and the sheet must leave it out.
        for (const char *name : {"pre-commit", "post-commit", "post-index-change"})
            writeExecutable(repo.path() + "/.githooks/" + name, hook);
        writeExecutable(repo.path() + "/.githooks/commit-msg", hook, false);
        repo.write("n.txt", "n\n");
        repo.git({"add", "n.txt"});
        // The git add above writes the index and so runs post-index-change; its line must go
        // before the tool is tested.
        QFile::remove(marker);

        GitTool tool(repo.path(), false, 400);
        // The relative hooks folder is shown as a full path, and the order of the names is part of
        // the comparison.
        QCOMPARE(waitTask(tool.permissionDetail(ToolArgs{{"action", "commit"}, {"message", "m"}})),
                 "git commit -m \"m\"\n\nStaged files:\n  added n.txt\n\nHooks that will run (" + repo.path()
                     + "/.githooks): post-index-change, pre-commit, post-commit");
        QVERIFY(!run(tool, ToolArgs{{"action", "status"}}).isError);
        QVERIFY(!QFile::exists(marker));

        // What the sheet named is what ran.
        QVERIFY(!runApproved(tool, ToolArgs{{"action", "commit"}, {"message", "m"}}).isError);
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        const QString lines = QString::fromUtf8(ran.readAll());
        // Each hook wrote the path it was started by, which may be relative or absolute, so only
        // its end is searched for.
        QVERIFY2(lines.contains(".githooks/pre-commit") && lines.contains(".githooks/post-commit")
                     && !lines.contains("commit-msg"),
                 qPrintable(lines));

        // Without hooks the sheet stays as it was.
        Repo plain;
        plain.commit("a.txt", "a\n");
        plain.write("b.txt", "b\n");
        plain.git({"add", "b.txt"});
        GitTool plainTool(plain.path(), false, 400);
        QCOMPARE(waitTask(plainTool.permissionDetail(ToolArgs{{"action", "commit"}, {"message", "m"}})),
                 QString("git commit -m \"m\"\n\nStaged files:\n  added b.txt"));
    }

    // The project is one folder of a larger repository: refs and paths that name files beside it are
    // refused or find nothing; those inside it work.
    void refsAndPathsStayInTheProject_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("expected"); // the whole error, or a text the answer contains
        const QString outside = QStringLiteral("Error: ref names a path outside the project folder");
        QTest::newRow("show parent path") << R"({"action":"show","ref":"HEAD:../other/secret.txt"})" << outside;
        QTest::newRow("show dot parent") << R"({"action":"show","ref":"HEAD:./../other/secret.txt"})" << outside;
        // Without a leading "./" a path after the colon counts from the top of the repository, not
        // from the project folder, so this names the folder beside it.
        QTest::newRow("show from the top") << R"({"action":"show","ref":"HEAD:other/secret.txt"})" << outside;
        // Starts with the project's own folder but folds to "other/secret.txt", so the check must
        // look at the folded path.
        QTest::newRow("show folded") << R"({"action":"show","ref":"HEAD~0:proj/../other/secret.txt"})" << outside;
        // An empty path names the whole top tree, which includes the folders beside the project.
        QTest::newRow("show top tree") << R"({"action":"show","ref":"HEAD:"})" << outside;
        QTest::newRow("show index path") << R"({"action":"show","ref":":../other/secret.txt"})" << outside;
        QTest::newRow("show index stage") << R"({"action":"show","ref":":0:../other/secret.txt"})" << outside;
        QTest::newRow("show absolute") << R"({"action":"show","ref":"HEAD:/other/secret.txt"})" << outside;
        // The left side lies inside the project and the right side does not, so both ends of a
        // range must be checked.
        QTest::newRow("diff range side") << R"({"action":"diff","ref":"HEAD~1:proj/a.txt..HEAD:../other/secret.txt"})"
                                         << outside;
        QTest::newRow("show own file") << R"({"action":"show","ref":"HEAD:./a.txt"})" << "a1";
        QTest::newRow("show own file from the top") << R"({"action":"show","ref":"HEAD:proj/a.txt"})" << "a1";
        // Here the colon starts a search in commit messages, not a path; it finds the third
        // commit, which adds b.txt.
        QTest::newRow("show message search") << R"({"action":"show","ref":":/third"})" << "+b";
        // The colon inside the braces belongs to the search text, so the ref is passed on and git
        // itself answers that nothing matches.
        QTest::newRow("show braces") << R"({"action":"show","ref":"HEAD^{/thi:rd}"})" << "unknown revision";
        QTest::newRow("diff range") << R"({"action":"diff","ref":"HEAD~1..HEAD","path":"a.txt"})" << "No changes in a.txt.";
        // Pathspec magic that starts from the top is no path inside the project.
        const QString pathOutside = QStringLiteral("Error: path is outside the project folder");
        QTest::newRow("log top pathspec") << R"({"action":"log","path":":(top)other"})" << pathOutside;
        QTest::newRow("diff root pathspec") << R"({"action":"diff","ref":"HEAD~2","path":":/other"})" << pathOutside;
    }
    void refsAndPathsStayInTheProject()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, expected);
        Repo repo;
        repo.write("other/secret.txt", "hidden 1\n");
        // Staged but not committed here, so the file goes into the commit named "first" together
        // with a.txt. The later commits leave a.txt alone, which is why the range HEAD~1..HEAD
        // shows no change in it.
        repo.git({"add", "other/secret.txt"});
        repo.commit("proj/a.txt", "a1\n", "first");
        repo.commit("other/secret.txt", "hidden 2\n", "second");
        repo.commit("proj/b.txt", "b\n", "third");
        GitTool tool(repo.path() + "/proj", false, 400);
        const ToolResult r = run(tool, ToolArgs::parse(arguments.toStdString()));
        // Both versions of the file beside the project contain this word, so a leak from either
        // commit or from the index would show.
        QVERIFY2(!r.content.contains("hidden"), qPrintable(r.content));
        // Rows with a full error text are compared whole; the others hold only a piece that the
        // answer must contain.
        if (expected.startsWith("Error: ") && expected.size() > 7)
            QCOMPARE(r.content, expected);
        else
            QVERIFY2(r.content.contains(expected), qPrintable(r.content));
    }

    // Every changing action runs no hook its sheet does not name.
    void changesRunOnlyTheHooksTheirSheetNames()
    {
        Repo repo;
        repo.commit("a.txt", "a\n");
        repo.git({"init", "-q", "--bare", "-b", "main", repo.sibling("origin.git")});
        repo.git({"remote", "add", "origin", repo.sibling("origin.git")});
        // Pushed before the hooks folder is configured, so the origin and the upstream are set up
        // without running a hook.
        repo.git({"push", "-q", "-u", "origin", "main"});
        repo.git({"branch", "feature"});
        // The folder must be called "hooks": the list of names is later cut from the sheet at the
        // text "/hooks): ".
        repo.git({"config", "core.hooksPath", repo.sibling("hooks")});
        const QString marker = repo.sibling("ran");
        const QStringList all{"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
                              "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout",
                              "post-merge", "pre-push", "pre-auto-gc", "post-rewrite", "reference-transaction",
                              "post-index-change", "push-to-checkout"};
        // Each hook writes its own name, so the marker lists exactly those that ran.
        for (const QString &name : all)
            writeExecutable(repo.sibling("hooks/") + name, ("#!/bin/sh\necho " + name + " >> '" + marker + "'\n").toUtf8());

        GitTool tool(repo.path(), false, 400);
        // The steps share one repository and build on each other: the staged file is committed on
        // main, the stash round trip happens on feature, and the push needs the new commit on
        // main. Reordering them changes what they test.
        const struct {
            std::function<void()> setup;
            ToolArgs args;
        } steps[] = {
            {[&repo] { repo.write("n.txt", "n\n"); }, {{"action", "stage"}, {"paths", {"n.txt"}}}},
            {[] {}, {{"action", "commit"}, {"message", "m"}}},
            {[] {}, {{"action", "checkout"}, {"ref", "feature"}}},
            {[&repo] { repo.write("a.txt", "changed\n"); }, {{"action", "stash"}, {"message", "w"}}},
            {[] {}, {{"action", "stash"}, {"pop", true}}},
            {[&repo] { repo.git({"checkout", "-q", "-f", "main"}); }, {{"action", "push"}}},
        };
        for (const auto &step : steps) {
            // The setup comes before the marker is removed because its own git commands run hooks
            // too. The sheet is built after the removal, so a hook started while building it would
            // be caught as well.
            step.setup();
            QFile::remove(marker);
            const QString sheet = waitTask(tool.permissionDetail(step.args));
            const ToolResult r = runApproved(tool, step.args);
            QVERIFY2(!r.isError, qPrintable(r.content));
            QFile ran(marker);
            // The marker must exist: a step that ran no hook would pass the comparison below
            // without testing anything.
            QVERIFY2(ran.open(QIODevice::ReadOnly), step.args.dump().c_str());
            const QString named = sheet.section(QStringLiteral("/hooks): "), 1);
            QVERIFY2(!named.isEmpty(), qPrintable(sheet));
            // The check goes one way: a hook that ran must be named, but a named hook need not
            // have run. The names are split and compared whole, because "commit-msg" is also part
            // of "prepare-commit-msg".
            for (const QString &hook : QString::fromUtf8(ran.readAll()).split('\n', Qt::SkipEmptyParts))
                QVERIFY2(named.split(QStringLiteral(", ")).contains(hook), qPrintable(hook + " ran; sheet: " + sheet));
        }
    }
};

QTEST_GUILESS_MAIN(TestGitTool)
#include "tst_git_tool.moc"
