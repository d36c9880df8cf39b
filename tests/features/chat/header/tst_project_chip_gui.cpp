/*
 * Drives the project chip in a real window against a temporary data folder's store and
 * repositories built with the git command line. init gives every test, and every data row, a fresh
 * store holding one conversation. A test then writes a project path to that row, mounts the chip,
 * which listens to the row, and changes the row or the repository from outside. Label and tooltip
 * are mostly polled, because the git state arrives after the row does. The members are shared
 * between the helpers and the tests, and cleanup releases them in a fixed order.
 */
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "data_folder.h"
#include "profile_rows.h"
#include "data/app_database.h"
#include "features/chat/header/project_chip.h"
#include "screenshots.h"
#include "temp_dir.h"
#include "test_env.h"
#include "ui/theme.h"
#include "database_settled.h"

#include <QHBoxLayout>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Runs git in folder; fails the test on a non-zero exit. Returns the trimmed output.
QString git(const QString &folder, QStringList args)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    // Git reports errors on stderr, so merging the channels puts the reason into the qFatal
    // message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Passed on every call so that commits work without any git configuration and the first branch
    // is always main, the name the expected labels use. Git takes -c options only before the
    // subcommand, hence identity + args.
    const QStringList identity{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                               QStringLiteral("user.email=test@example.invalid"), QStringLiteral("-c"),
                               QStringLiteral("init.defaultBranch=main")};
    p.start(QStringLiteral("git"), identity + args);
    // waitForFinished also returns false when git could not be started. qFatal aborts the whole
    // test program, not only the current test.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("git %s failed: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAll().constData());
    return QString::fromUtf8(p.readAll()).trimmed();
}

// A repository with one commit on main.
QString makeRepository(const TempDir &dir, const QString &name)
{
    const QString path = dir.mkdir(name);
    git(path, {QStringLiteral("init"), QStringLiteral("-q")});
    // Git refuses a commit with nothing in it, so one file is written and added first. The commit
    // is needed later: detaching HEAD, adding a worktree and rev-parse all need one to point at.
    dir.write(name + QStringLiteral("/README"), "hello\n");
    git(path, {QStringLiteral("add"), QStringLiteral("README")});
    git(path, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    return path;
}

} // namespace

// The project chip over a real store and real git repositories.
class TestProjectChip : public QObject {
    Q_OBJECT
private:
    // Holds the provider scope that databaseProvider is read from, so it is created first and
    // released last.
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QWidget> m_window;
    std::shared_ptr<AppDatabase> m_db;
    // Owned by m_window through the Qt parent, so it is valid only between mountChip and the
    // window's end.
    ProjectChip *m_chip = nullptr;
    QString m_conversation;
    // Repositories of the tests that do not build their own TempDir. It outlives the window, so
    // those folders exist as long as the chip does.
    std::unique_ptr<TempDir> m_repos;

    // Reads the stored row afresh rather than the provider's value, so a test compares what was
    // really written. The row must exist, since the result is dereferenced unchecked.
    Conversation row() { return *waitTask(m_db->getConversation(m_conversation)); }

    // Waits for the write to finish, so a chip mounted afterwards starts from a row that already
    // has the path.
    void setProject(std::optional<QString> path)
    {
        ConversationPatch c;
        c.projectPath = path;
        waitTask(m_db->updateConversation(m_conversation, c));
    }

    // The chip follows the live row, as the chat header does.
    void mountChip()
    {
        m_window = std::make_unique<QWidget>();
        auto *layout = new QHBoxLayout(m_window.get());
        m_chip = new ProjectChip(m_window.get());
        layout->addWidget(m_chip);
        layout->addStretch(1);
        conversationProvider(m_conversation)
            .listen(
                m_chip,
                [chip = m_chip](const AsyncValue<std::optional<Conversation>> &v) {
                    // A value still loading, an error or a missing row is skipped, and the chip
                    // keeps the last conversation it got. One star reaches the optional row, the
                    // second the row itself.
                    if (v.hasValue() && *v.valueOrNull())
                        chip->setConversation(**v.valueOrNull());
                },
                true);
        m_window->resize(520, 48);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void shoot(const QString &name, Brightness brightness)
    {
        applyKvTheme(kvThemeData(brightness));
        // Copied after the theme is applied, so the window's background changes with it and the
        // corner pixel below can be compared with the theme's colour.
        m_window->setPalette(QApplication::palette());
        m_window->setAutoFillBackground(true);
        const QImage shot = kv::test::screenshot(m_window.get(), name + QStringLiteral(".png"));
        QVERIFY(!shot.isNull());
        // The window in the theme's background, and each chip drawn on it with its label.
        const KvColors &colors = brightness == Brightness::Dark ? KvColors::dark() : KvColors::light();
        QCOMPARE(shot.pixelColor(1, 1), colors.bg);
        for (ProjectChip *chip : m_window->findChildren<ProjectChip *>()) {
            const QRect area(chip->mapTo(m_window.get(), QPoint(0, 0)), chip->size());
            // Ink is every pixel of the chip that is not background. A chip of 100 by 24 has 2400
            // pixels; if 2300 match the background, 100 are ink and the check passes. A chip that
            // painted nothing gives 0.
            const int ink = area.width() * area.height() - kv::test::countPixels(shot, colors.bg, area);
            QVERIFY2(ink > 20, qPrintable(chip->label()));
        }
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_repos = std::make_unique<TempDir>();
        applyKvTheme(kvThemeData(Brightness::Dark));
        // Read only once the data folder exists, so the store is opened inside it.
        m_db = databaseProvider.read();
        const QString profile =
            addProfile(*m_db, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("openAi"));
        m_conversation = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(m_db->insertConversation(ConversationPatch::insert(m_conversation, profile, now, now)));
    }

    // The window goes first, so the chip and its listener end while the store is still there. Then
    // the pending database work is drained, the handle dropped, and the folder removed last.
    void cleanup()
    {
        m_window.reset();
        m_chip = nullptr;
        m_repos.reset();
        waitTask(m_db->drain());
        m_db.reset();
        m_data.reset();
    }

    void labelsOfRealRepositories_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("label");   // %1: the folder's name, %2: the short commit
        QTest::addColumn<QString>("gitLine"); // the tooltip's second line
        QTest::newRow("branch") << "branch" << "Project · %1 · main" << "git: main";
        QTest::newRow("detached head") << "detached" << "Project · %1 · detached @ %2" << "git: detached @ %2";
        QTest::newRow("worktree .git file") << "worktree" << "Project · %1 · feature" << "git: feature";
        QTest::newRow("inside a repository") << "subfolder" << "Project · %1 · main" << "git: main";
        // This row and the plain folder expect the same form of label; only the tooltip's git line
        // tells them apart.
        QTest::newRow("unreadable HEAD") << "badHead" << "Project · %1" << "git: unknown HEAD";
        QTest::newRow("plain folder") << "plain" << "Project · %1" << "git: not a git repository";
    }

    void labelsOfRealRepositories()
    {
        QFETCH(QString, setup);
        QFETCH(QString, label);
        QFETCH(QString, gitLine);
        TempDir dir;
        QString folder;
        QString commit;
        if (setup == QLatin1String("plain")) {
            folder = dir.mkdir(QStringLiteral("plain"));
        } else {
            const QString repo = makeRepository(dir, QStringLiteral("repo"));
            // Taken while HEAD is still readable. Detaching stays on the same commit, so the hash
            // holds for that case too.
            commit = git(repo, {QStringLiteral("rev-parse"), QStringLiteral("--short=7"), QStringLiteral("HEAD")});
            folder = repo;
            if (setup == QLatin1String("detached")) {
                git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
            } else if (setup == QLatin1String("worktree")) {
                // Only names the folder; git worktree add creates it.
                folder = dir.filePath(QStringLiteral("side"));
                git(repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
                           QStringLiteral("feature"), folder});
                // Makes sure the case really covers a .git file that points elsewhere, not a .git
                // directory.
                QVERIFY(QFileInfo(folder + QStringLiteral("/.git")).isFile());
            } else if (setup == QLatin1String("subfolder")) {
                // The label names the attached folder, not the repository's root: here "Project ·
                // deep · main".
                folder = dir.mkdir(QStringLiteral("repo/src/deep"));
            } else if (setup == QLatin1String("badHead")) {
                // Written last, because git commands in this repository need a valid HEAD.
                dir.write(QStringLiteral("repo/.git/HEAD"), "not a ref\n");
            }
        }
        setProject(folder);
        mountChip();
        const QString name = QFileInfo(folder).fileName();
        // With folder repo and commit 1a2b3c4, the detached row becomes "Project · repo · detached
        // @ 1a2b3c4". Rows without %2 pass through the second replace unchanged.
        const QString expected = label.replace(QStringLiteral("%1"), name).replace(QStringLiteral("%2"), commit);
        QTRY_COMPARE(m_chip->label(), expected);
        const QString tip = folder + QLatin1Char('\n') + gitLine.replace(QStringLiteral("%2"), commit)
                            + QStringLiteral("\nClick to change · right-click to clear");
        QTRY_COMPARE(m_chip->toolTip(), tip);
        // Checked again once the tooltip shows the git result. A label without a branch could
        // already match before git was read, so this proves the result did not alter it.
        QCOMPARE(m_chip->label(), expected);
        QCOMPARE(m_chip->labelColor(), KvTheme::kv().textFaint);
    }

    void withoutFolder()
    {
        mountChip();
        QCOMPARE(m_chip->label(), QStringLiteral("Project"));
        QCOMPARE(m_chip->toolTip(), QStringLiteral("Attach a project folder to this chat"));
        QCOMPARE(m_chip->labelColor(), KvTheme::kv().textDim);
        // The whole row is compared afterwards, so a write that touched any compared field would
        // show, not just one to the path.
        const Conversation before = row();
        QSignalSpy written(m_chip, &ProjectChip::projectWritten);
        QTest::mouseClick(m_chip, Qt::RightButton);
        kv::test::settleDatabase(*m_db); // a write it started would have landed by now
        QCOMPARE(written.count(), 0);
        QCOMPARE(row(), before);
    }

    void branchSwitchShowsWhileOnScreen()
    {
        const QString repo = makeRepository(*m_repos, QStringLiteral("live"));
        setProject(repo);
        mountChip();
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · live · main"));
        git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("x")});
        // The row does not change here, so the chip has to notice the switch by reading git again.
        // The limit leaves room for its interval.
        QTRY_COMPARE_WITH_TIMEOUT(m_chip->label(), QStringLiteral("Project · live · x"), 7000);
    }

    void followsOnlyWhileShown()
    {
        const QString repo = makeRepository(*m_repos, QStringLiteral("shown"));
        setProject(repo);
        mountChip();
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · shown · main"));
        QVERIFY(m_data->scope().container().contains(projectGitProvider(m_conversation)));

        m_window->hide();
        // Nothing waits between hide() and these checks: the chip must drop its git provider
        // during the hide itself, and the container must let go of it at once.
        QVERIFY(!m_chip->isFollowingGit());
        QVERIFY(!m_data->scope().container().contains(projectGitProvider(m_conversation)));

        // Back on screen it reads at once rather than after a full interval.
        git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("later")});
        // The branch was switched while nothing followed it, so "later" can only come from a read
        // made after this call.
        m_window->show();
        QVERIFY(m_chip->isFollowingGit());
        QTRY_COMPARE_WITH_TIMEOUT(m_chip->label(), QStringLiteral("Project · shown · later"), 2500);
    }

    void rowChangeRestartsTheLabel()
    {
        const QString first = makeRepository(*m_repos, QStringLiteral("first"));
        const QString second = makeRepository(*m_repos, QStringLiteral("second"));
        // The repositories differ in both name and branch, so a label mixing the new folder with
        // the old branch would not match.
        git(second, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("dev")});
        setProject(first);
        mountChip();
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · first · main"));
        setProject(second);
        QTRY_COMPARE_WITH_TIMEOUT(m_chip->label(), QStringLiteral("Project · second · dev"), 2500);
    }

    void rightClickDetaches()
    {
        const QString repo = makeRepository(*m_repos, QStringLiteral("detach"));
        setProject(repo);
        mountChip();
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · detach · main"));
        QSignalSpy written(m_chip, &ProjectChip::projectWritten);
        QTest::mouseClick(m_chip, Qt::RightButton);
        // The signal marks the end of the write, so the row can be read right after it.
        QTRY_COMPARE(written.count(), 1);
        QCOMPARE(row().projectPath, std::optional<QString>());
        QCOMPARE(row().projectBookmark, std::optional<QString>());
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project"));
        QCOMPARE(m_chip->toolTip(), QStringLiteral("Attach a project folder to this chat"));
    }

    void pickingAFolder_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("chosen") << false;
        QTest::newRow("cancelled") << true;
    }

    void pickingAFolder()
    {
        QFETCH(bool, cancel);
        const QString repo = makeRepository(*m_repos, QStringLiteral("picked"));
        mountChip();
        const Conversation before = row();
        QString askedTitle;
        // Stands in for the folder dialog. askedTitle is captured by reference and must outlive
        // the call, which the wait for projectWritten ensures.
        m_chip->setFolderPicker([&, cancel, repo](QWidget *, QString title, QString) -> QCoro::Task<std::optional<QString>> {
            askedTitle = title;
            co_return cancel ? std::nullopt : std::optional<QString>(repo);
        });
        QSignalSpy written(m_chip, &ProjectChip::projectWritten);
        QTest::mouseClick(m_chip, Qt::LeftButton);
        // The signal is expected after a cancel too, where it marks the end of the click's work
        // although the row stays as it was.
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 15000); // slow when the machine is loaded
        QCOMPARE(askedTitle, QStringLiteral("Choose the project folder for this chat"));
        if (cancel) {
            QCOMPARE(row(), before);
            QCOMPARE(m_chip->label(), QStringLiteral("Project"));
            return;
        }
        const Conversation after = row();
        QCOMPARE(after.projectPath, std::optional<QString>(repo));
        QCOMPARE(after.projectBookmark, std::optional<QString>()); // no host here to make one
        // Attaching a folder must leave the conversation's updatedAt alone.
        QCOMPARE(after.updatedAt, before.updatedAt);
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · picked · main"));
    }

    void screenshots()
    {
        const QString repo = makeRepository(*m_repos, QStringLiteral("korvane-site"));
        setProject(repo);
        mountChip();
        QTRY_COMPARE(m_chip->label(), QStringLiteral("Project · korvane-site · main"));
        // A second chip without a folder, shown beside the first. It gets an edited copy of the
        // row and no listener, so the stored path stays untouched.
        auto *empty = new ProjectChip(m_window.get());
        Conversation none = row();
        none.projectPath.reset();
        empty->setConversation(none);
        // Index 1 places it between the first chip and the stretch. shoot finds it as a child of
        // the window.
        qobject_cast<QHBoxLayout *>(m_window->layout())->insertWidget(1, empty);
        shoot(QStringLiteral("project_chip_dark"), Brightness::Dark);
        // This leaves the light theme applied; init sets the dark one again before another test.
        shoot(QStringLiteral("project_chip_light"), Brightness::Light);
    }
};

QTEST_MAIN(TestProjectChip)
#include "tst_project_chip_gui.moc"
