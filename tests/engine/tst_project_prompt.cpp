/*
 * Runs the system prompt assembly against real temporary folders: each test lays out files or a
 * git repository, then compares the prompt text, or the values GitInfo and ProjectProfile read
 * from disk. The asynchronous calls go through waitTask, so a test sees the finished value or the
 * exception. The prompt is a run of sections parted by blank lines, which is why several tests
 * split on a double newline and check sections by position. The home folder is isolated once,
 * before the first test starts git or reads settings.
 */
#include "core/platform/git_info.h"
#include "core/formats/project_profile.h"
#include "engine/request/project_prompt.h"
#include "tools/db/db_connection_config.h"

#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait_task.h"

#include <QDir>
#include <QProcess>
#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Blocks for up to 20 seconds. A failing command is only logged, and its output is still returned,
// so a broken setup shows up later as a failed comparison in the calling test.
QString git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    p.waitForFinished(20000);
    if (p.exitCode() != 0)
        qWarning() << "git" << args << p.readAllStandardError();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void makeRepo(const QString &dir, const QString &branch = QStringLiteral("main"))
{
    // Naming the branch here keeps the expected label independent of git's configured default
    // branch.
    git(dir, {"init", "-q", "-b", branch});
    // The identity is passed on the command line because the isolated home need not hold a git
    // configuration. The empty commit gives HEAD a hash, which rev-parse and the detached checkout
    // both need.
    git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"});
}

// Sets nothing but the folder and the tools flag, so the project line comes first in the result. A
// missing prompt becomes an empty string, while an exception from the task still reaches the
// caller.
QString onlyProject(const QString &path)
{
    ProjectPromptInput in;
    in.projectPath = path;
    in.toolsEnabled = true;
    return waitTask(systemPromptWithProject(in)).value_or(QString());
}

} // namespace

class TestProjectPrompt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void branchAndDetachedLabels()
    {
        TempDir dir;
        makeRepo(dir.path());
        QVERIFY(onlyProject(dir.path()).startsWith(QStringLiteral("Project folder for this chat: ") + dir.path()
                                                   + QStringLiteral(" (git main). Read it with list_files")));

        const QString hash = git(dir.path(), {"rev-parse", "HEAD"});
        // Detaching stays on the same commit, so the hash read just before is still the one
        // expected in the label, cut to seven characters.
        git(dir.path(), {"checkout", "-q", "--detach"});
        const GitInfo info = waitTask(GitInfo::read(dir.path()));
        QCOMPARE(info.label(), QStringLiteral("detached @ ") + hash.left(7));
        QVERIFY(onlyProject(dir.path()).contains(QStringLiteral(" (git detached @ ") + hash.left(7) + QStringLiteral(").")));

        // HEAD now holds neither a ref nor a hash. The folder still counts as a repository, but
        // the prompt falls back to the plain word instead of a branch.
        dir.write(QStringLiteral(".git/HEAD"), "something else\n");
        QVERIFY(onlyProject(dir.path()).contains(QStringLiteral(" (git repository). ")));
    }

    void subfolderAndWorktreeFile()
    {
        TempDir dir;
        makeRepo(dir.path(), QStringLiteral("feature/x"));
        // Nothing in a/b/c is a repository itself, so the branch has to come from the .git folder
        // three levels up. The slash in the branch name must survive too.
        const QString deep = dir.mkdir(QStringLiteral("a/b/c"));
        QCOMPARE(waitTask(GitInfo::read(deep)).branch, QStringLiteral("feature/x"));

        // A linked worktree's ".git" file naming its git folder relative to itself.
        dir.write(QStringLiteral("meta/wt/HEAD"), "ref: refs/heads/topic\n");
        // The pointer resolves against the folder holding the .git file: linked/../meta/wt, whose
        // HEAD names topic. Resolved against the repository root it would lead outside the
        // temporary folder.
        dir.write(QStringLiteral("linked/.git"), "gitdir: ../meta/wt\n");
        QCOMPARE(waitTask(GitInfo::read(dir.filePath(QStringLiteral("linked")))).branch, QStringLiteral("topic"));

        // A ".git" file without the prefix is ignored and the parents are searched.
        dir.write(QStringLiteral("odd/.git"), "not a pointer");
        QCOMPARE(waitTask(GitInfo::read(dir.filePath(QStringLiteral("odd")))).branch, QStringLiteral("feature/x"));
    }

    void searchStopsAfterFortyFolders()
    {
        TempDir dir;
        makeRepo(dir.path());
        QString rel;
        // With 39 levels the search looks at the start folder, then 38 folders between, then the
        // root: 40 in all, and the root is found. One level deeper makes the root the 41st folder,
        // which is past the limit.
        for (int i = 0; i < 39; ++i)
            rel += QStringLiteral("d/");
        const QString at39 = dir.mkdir(rel);
        QVERIFY(waitTask(GitInfo::read(at39)).isRepository);
        const QString at40 = dir.mkdir(rel + QStringLiteral("d"));
        QVERIFY(!waitTask(GitInfo::read(at40)).isRepository);
    }

    void unreadableGitFileFailsThePrompt()
    {
        TempDir dir;
        // The length of 12 covers the eight-character prefix, three bytes that are not valid UTF-8
        // and the literal's closing zero. Unlike a .git file without the prefix, this one raises
        // an error instead of being skipped.
        dir.write(QStringLiteral(".git"), QByteArray("gitdir: \xff\xfe\x80", 12));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(GitInfo::read(dir.path())));
        // The same error passes through the prompt builder unchanged, so no prompt without git
        // details is produced in its place.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, onlyProject(dir.path()));
    }

    void laravelProfile_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("guidanceTail");
        QTest::newRow("no connection") << false
                                       << QStringLiteral("no database connection is configured in Korvane for this "
                                                         "project yet: tell the user to add it under Settings");
        QTest::newRow("connection") << true
                                    << QStringLiteral("then confirm with db_schema and query with db_query. SQL must "
                                                      "match what the migrations define.");
    }
    void laravelProfile()
    {
        QFETCH(bool, connected);
        QFETCH(QString, guidanceTail);
        TempDir dir;
        dir.write(QStringLiteral("composer.json"),
                  R"({"require": {"php": "^8.2", "laravel/framework": "^11.0"}, "require-dev": {"pestphp/pest": "^2"}})");
        // The subfolder created after these 42 files must not be counted, since the profile line
        // expects exactly 42 migrations.
        for (int i = 0; i < 42; ++i)
            dir.write(QStringLiteral("database/migrations/m%1.php").arg(i), "<?php");
        dir.mkdir(QStringLiteral("database/migrations/sub"));
        dir.mkdir(QStringLiteral("app/Models"));
        dir.write(QStringLiteral("docker-compose.yml"), "services: {}");
        // Covers four parsing rules at once: the commented line is ignored, the later
        // DB_CONNECTION replaces pgsql, blanks around an assignment are dropped, and the double
        // quotes around shop are removed. The result is mysql 'shop'.
        dir.write(QStringLiteral(".env"), "APP=x\n# DB_CONNECTION=sqlite\nDB_CONNECTION=pgsql\n  DB_CONNECTION=mysql \nDB_DATABASE=\"shop\"\n");

        ProjectPromptInput in;
        in.projectPath = dir.path();
        // A connection of this folder counts; one bound to another folder does not.
        const QString boundTo = connected ? dir.path() + QStringLiteral("/") : QStringLiteral("/elsewhere");
        in.settings.insert(DbKeys::connections,
                           DbConnectionConfig::encodeList({DbConnectionConfig{
                               QStringLiteral("c1"), QStringLiteral("shop"), QStringLiteral("mysql"),
                               QStringLiteral("127.0.0.1"), std::nullopt, QStringLiteral("shop"), QStringLiteral("u"),
                               boundTo, std::nullopt}}));
        in.connectionConfigured = &DbConnectionConfig::anyFor;
        const QString prompt = waitTask(systemPromptWithProject(in)).value();
        // Expected order is project line, profile line, guidance. Only the end of the guidance
        // depends on the connection.
        const QStringList sections = prompt.split(QStringLiteral("\n\n"));
        QCOMPARE(sections.size(), 3);
        QCOMPARE(sections[1], QStringLiteral("Project profile: Laravel 11.0; 42 migrations in database/migrations; models "
                                             "in app/Models; docker-compose.yml; .env database: mysql 'shop'; tests: Pest."));
        QVERIFY(sections[2].startsWith(QStringLiteral(
            "For anything involving the database, start from the project's own definitions: search_files / read_file in "
            "database/migrations and app/Models for the table or model in question, so table and column names come "
            "from the code rather than guesses; ")));
        QVERIFY2(sections[2].contains(guidanceTail), qPrintable(sections[2]));
    }

    void profileEdgeCases()
    {
        TempDir dir;
        // An empty migrations folder is reported without a count. The nextra dependency must not
        // be mistaken for a framework whose name it merely begins with, so the stack stays plain
        // Node.
        dir.mkdir(QStringLiteral("prisma/migrations"));
        dir.write(QStringLiteral("package.json"), R"({"dependencies": {"nextra": "1"}, "devDependencies": {"jest": "29"}})");
        const ProjectProfile p = waitTask(ProjectProfile::detect(dir.path()));
        QCOMPARE(p.summaryLine(), QStringLiteral("Project profile: Node; migrations in prisma/migrations; tests: Jest."));

        // A models folder and a test runner alone are not enough for a summary line.
        ProjectProfile onlyModels;
        onlyModels.modelsDir = QStringLiteral("models");
        onlyModels.testRunner = QStringLiteral("pytest");
        QCOMPARE(onlyModels.summaryLine(), std::nullopt);
        QCOMPARE(ProjectProfile{}.guidanceLine(true),
                 QStringLiteral("then confirm with db_schema and query with db_query. SQL must match what the "
                                "migrations define."));
        // With neither a connection nor any migrations there is nothing to advise, so the whole
        // line is absent.
        QCOMPARE(ProjectProfile{}.guidanceLine(false), std::nullopt);

        // A folder that does not exist gives the default profile instead of an exception.
        const ProjectProfile missing = waitTask(ProjectProfile::detect(dir.filePath(QStringLiteral("nope"))));
        QCOMPARE(missing, ProjectProfile{});
    }

    void sectionsWithoutProject()
    {
        ProjectPromptInput none;
        none.toolsEnabled = false;
        none.notesDigest = [](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral("digest");
        };
        // With tools off and no project, even an available digest is not used, and the result is
        // no prompt at all instead of an empty string.
        QCOMPARE(waitTask(systemPromptWithProject(none)), std::nullopt);

        ProjectPromptInput notes = none;
        notes.toolsEnabled = true;
        notes.systemPrompt = QStringLiteral("  Be brief.  ");
        notes.settings.insert(QStringLiteral("tools.approval"), QStringLiteral("auto"));
        const QString prompt = waitTask(systemPromptWithProject(notes)).value();
        const QStringList sections = prompt.split(QStringLiteral("\n\n"));
        QCOMPARE(sections.size(), 3);
        QCOMPARE(sections[0], QStringLiteral("Be brief."));
        QVERIFY(sections[1].startsWith(QStringLiteral("Approval mode is Auto: ")));
        QCOMPARE(sections[2], QStringLiteral("digest"));

        // A failing digest is left out.
        notes.notesDigest = [](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            // The co_return after the throw is unreachable but makes the lambda a coroutine, so
            // the exception is held in the task and surfaces when it is awaited.
            throw std::runtime_error("no notes");
            co_return std::nullopt;
        };
        QCOMPARE(waitTask(systemPromptWithProject(notes)).value().split(QStringLiteral("\n\n")).size(), 2);
    }

    void toolsOffProjectLine()
    {
        TempDir dir;
        // The folder has a project file, but with tools off the prompt is exactly one line, with
        // no profile or guidance after it.
        dir.write(QStringLiteral("go.mod"), "module x");
        ProjectPromptInput in;
        in.projectPath = dir.path();
        in.toolsEnabled = false;
        QCOMPARE(waitTask(systemPromptWithProject(in)),
                 QStringLiteral("Project folder for this chat: ") + dir.path()
                     + QStringLiteral(". Tools are off for this chat, so ask the user to paste or attach what you need."));
    }
};

QTEST_GUILESS_MAIN(TestProjectPrompt)
#include "tst_project_prompt.moc"
