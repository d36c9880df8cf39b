/*
 * Runs real shells in a TerminalSession and checks their environment, exit and restart, start
 * folder, disposal and size. The tests type commands with typeLine and then poll the screen or the
 * process list, because output and exits arrive while the event loop runs. initTestCase changes
 * HOME and other variables of this very process, so it has to run before a session starts its
 * shell. Process counts come from /proc, which ties the tests to Linux.
 */
#include "core/terminal/terminal_session.h"
#include "shell_home.h"
#include "temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using namespace kv;
using namespace kv::test;

namespace {

// In milliseconds. The polling macros return as soon as their condition holds, so the long limit
// costs time just when a test fails.
constexpr int kWait = 30000;

// Processes (not zombies) whose session is the shell's.
int processesInSession(qint64 sid)
{
    int count = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool ok = false;
        // Processes are the entries of /proc with a numeric name; the others are skipped.
        pid.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open, and then no longer counts.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
        // starts two characters after the last one. "42 (a) b) S 1 42 42 0" gives S, 1, 42, 42, 0.
        // An empty read gives too few fields and is not counted.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // state, ppid, pgrp, session
        if (fields.size() > 3 && fields[0] != "Z" && (fields[2].toLongLong() == sid || fields[3].toLongLong() == sid))
            ++count;
    }
    return count;
}

} // namespace

class TestTerminalSession : public QObject {
    Q_OBJECT
private:
    // Shared by all tests of this class, so each uses its own folder names inside it.
    TempDir m_dir;
    QString m_home;

private Q_SLOTS:
    void initTestCase()
    {
        prepareShellHome(m_dir);
        m_home = m_dir.filePath(QStringLiteral("home"));
    }

    void environmentOfEachShell_data()
    {
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("kind");
        // Takes the login shell from the user database, not from the SHELL variable.
        const passwd *pw = ::getpwuid(::getuid());
        const QString login = QFileInfo(QString::fromLocal8Bit(pw->pw_shell)).fileName();
        QTest::newRow("zsh") << QStringLiteral("/bin/zsh") << QStringLiteral("zsh");
        // With zsh out of reach the user's login shell runs (bash on this machine).
        QTest::newRow("login shell") << m_dir.filePath(QStringLiteral("no/zsh")) << login;
    }
    void environmentOfEachShell()
    {
        QFETCH(QString, preferred);
        QFETCH(QString, kind);
        const QString project = m_dir.mkdir(QStringLiteral("project-") + kind);
        TerminalSession session(project, preferred);
        QVERIFY(session.isRunning());
        QCOMPARE(QFileInfo(session.shell()).fileName(), kind);
        // Wide enough that the line with the project's path does not wrap, wherever the temporary folder is.
        session.resize(24, 250);
        // Each _VERSION variable is set by its own shell, so S names the one that really runs. The
        // ${X-unset} form prints unset just when X is absent; prepareShellHome set NO_COLOR and CI
        // here, so the session must have removed them.
        typeLine(session, QStringLiteral("echo S=${BASH_VERSION:+bash}${ZSH_VERSION:+zsh} T=$TERM K=$KORVANE "
                                         "N=${NO_COLOR-unset} C=${CI-unset} P=$PWD"));
        const QString expected = QStringLiteral("S=%1 T=xterm-256color K=1 N=unset C=unset P=%2").arg(kind, project);
        QTRY_VERIFY_WITH_TIMEOUT(showsLine(session, expected), kWait);
    }

    void exitRestartAndSignals()
    {
        TerminalSession session(m_home);
        QSignalSpy exits(&session, &TerminalSession::exitCodeChanged);
        typeLine(session, QStringLiteral("echo FIRST-$((1+1))"));
        QTRY_VERIFY_WITH_TIMEOUT(showsLine(session, QStringLiteral("FIRST-2")), kWait);

        // Kept to tell a restart that did nothing from one that started a new shell.
        const qint64 pid = session.pid();
        session.restart(); // running: nothing happens
        QCOMPARE(session.pid(), pid);
        QVERIFY(session.isRunning());

        typeLine(session, QStringLiteral("exit"));
        QTRY_VERIFY_WITH_TIMEOUT(session.exitCode().has_value(), kWait);
        QCOMPARE(*session.exitCode(), 0);
        QVERIFY(!session.isRunning());
        // Checked without polling: the notice must already be on the screen when the exit code is
        // set.
        QVERIFY(showsLine(session, QStringLiteral("[shell exited with code 0]")));

        session.restart();
        QVERIFY(session.isRunning());
        // A restart clears the old code, so the wait after the kill below cannot be met by the
        // first exit.
        QVERIFY(!session.exitCode());
        QVERIFY(session.pid() != pid);
        typeLine(session, QStringLiteral("echo SECOND-$((2+2))"));
        QTRY_VERIFY_WITH_TIMEOUT(showsLine(session, QStringLiteral("SECOND-4")), kWait);
        // The old output stays above the new shell.
        const QStringList lines = screenText(session).split(QLatin1Char('\n'));
        QVERIFY(lines.indexOf(QStringLiteral("FIRST-2")) < lines.indexOf(QStringLiteral("[shell exited with code 0]")));
        QVERIFY(lines.indexOf(QStringLiteral("[shell exited with code 0]")) < lines.indexOf(QStringLiteral("SECOND-4")));

        typeLine(session, QStringLiteral("kill -9 $$"));
        QTRY_VERIFY_WITH_TIMEOUT(session.exitCode().has_value(), kWait);
        // 128 plus signal number 9, as shells report a process ended by a signal.
        QCOMPARE(*session.exitCode(), 137);
        QVERIFY(showsLine(session, QStringLiteral("[shell exited with code 137]")));
        // The code changes at least three times: to 0, back to none on restart, and to 137.
        QVERIFY(exits.count() >= 3);
    }

    void deletedFolderStartsInHome()
    {
        const QString gone = m_dir.mkdir(QStringLiteral("gone"));
        QVERIFY(QDir(gone).removeRecursively());
        TerminalSession session(gone);
        // cwd() keeps the folder asked for, even though the shell itself starts in HOME.
        QCOMPARE(session.cwd(), gone);
        typeLine(session, QStringLiteral("echo W=$PWD"));
        QTRY_VERIFY_WITH_TIMEOUT(showsLine(session, QStringLiteral("W=") + m_home), kWait);
    }

    void disposeEndsTheWholeGroupOnce()
    {
        TerminalSession session(m_home);
        typeLine(session, QStringLiteral("sleep 300 & sleep 301"));
        const qint64 pid = session.pid();
        // The shell and the two sleeps make three. An interactive shell gives jobs their own
        // process groups, so counting by the shell's group alone would miss them; the session id
        // still ties them together.
        QTRY_VERIFY_WITH_TIMEOUT(processesInSession(pid) >= 3, kWait);
        session.dispose();
        QVERIFY(session.isDisposed());
        QVERIFY(!session.isRunning());
        // A second call must do no harm.
        session.dispose();
        QTRY_COMPARE_WITH_TIMEOUT(processesInSession(pid), 0, kWait);
    }

    void resizeReachesTheShell()
    {
        TerminalSession session(m_home);
        session.resize(30, 100);
        // stty prints rows, then columns, as "30 100", and tr turns the space into x.
        typeLine(session, QStringLiteral("echo SIZE=$(stty size | tr ' ' x)"));
        QTRY_VERIFY_WITH_TIMEOUT(showsLine(session, QStringLiteral("SIZE=30x100")), kWait);
    }
};

QTEST_GUILESS_MAIN(TestTerminalSession)
#include "tst_terminal_session.moc"
