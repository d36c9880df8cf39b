/*
 * Plants a marked file outside a temporary project, links to it from places the notes tools use,
 * and checks that those tools neither read nor change it. Each row's setup builds the links and
 * returns the outside file. The test then records that file's state, starts an inotify watch on
 * the outside tree, and only afterwards creates the store and sends it reads, searches and writes.
 * The event count has to be taken before the closing comparison, which itself opens the outside
 * file. A second test covers links that stay inside the project.
 */
#include "temp_dir.h"
#include "test_env.h"
#include "tools/notes/notes_tools.h"
#include "tools/tier.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// The searches ask for this text in lower case, so an answer that merely echoes the query does not
// contain these capitals, while a line taken from the planted file does.
const QByteArray kMarker = "LEAKED-MARKER";

// Every open, read, change or new entry under a folder tree, as the kernel reports it.
class TouchWatch {
public:
    // An inotify watch is not recursive, so one is added for each folder that exists now, the root
    // included. A folder made later has no watch of its own, but its parent reports its creation.
    // Non-blocking mode lets events() stop at an empty queue instead of waiting.
    explicit TouchWatch(const QString &root) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Opening or listing a folder counts as well as touching a file. A plain stat of a path
        // raises none of these events.
        const uint32_t mask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE
            | IN_MOVED_FROM | IN_MOVED_TO;
        QStringList folders{root};
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            folders << it.next();
        for (const QString &folder : folders)
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), mask | IN_ONLYDIR);
    }
    ~TouchWatch() { ::close(m_fd); }

    // How many events arrived since the watch began.
    int events() const
    {
        // Reading takes events off the queue, so a second call counts only newer ones. The kernel
        // may merge identical neighbouring events, so the test relies on zero, not on an exact
        // count.
        alignas(inotify_event) char buffer[8192];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                ++count;
                // Records vary in length: len is the size of the padded name after the header, or
                // 0 without a name. Stepping by the header alone could land inside a name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
};

struct Snapshot {
    QByteArray bytes;
    QDateTime modified;
    bool operator==(const Snapshot &) const = default;
};

// A file that cannot be opened gives empty bytes instead of a failure.
Snapshot snapshot(const QString &path)
{
    QFile f(path);
    Snapshot s;
    if (f.open(QIODevice::ReadOnly))
        s.bytes = f.readAll();
    s.modified = QFileInfo(path).lastModified();
    return s;
}

// An outside file, dated back, so a rewrite shows in its time too.
QString plant(const TempDir &outside, const QString &relative)
{
    const QString path = outside.write(relative, kMarker + "\n");
    QFile f(path);
    // ReadWrite keeps the marker just written, where WriteOnly alone would truncate it.
    // setFileTime needs the file to be open.
    if (f.open(QIODevice::ReadWrite))
        f.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime);
    return path;
}

// False covers a git that cannot start, one still running after 60 seconds and a non-zero exit.
// The setups turn it into an empty path, which the test rejects.
bool gitInit(const QString &folder)
{
    QProcess git;
    git.start("git", {"init", "-q", folder});
    return git.waitForFinished(60000) && git.exitCode() == 0;
}

// globalDir() only names a path and creates nothing, so a row can still put a link in that place.
struct Fixture {
    TempDir outside;
    TempDir project;
    TempDir data;
    QString globalDir() const { return data.filePath("notes"); }
};

using Setup = std::function<QString(const Fixture &)>;

QString dispatch(const ToolRegistry &registry, const char *name, const char *arguments)
{
    return waitTask(registry.dispatch(ToolCall{"c", name, arguments}, ToolContext{})).content;
}

} // namespace

// Lets addColumn and QFETCH carry the setup functions as test data. It specialises a Qt template,
// so it stands outside the anonymous namespace.
Q_DECLARE_METATYPE(Setup)

class TestNotesConfinement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    // Where the note or a folder above it is a link, the write must be refused. Where only git's
    // ignore file or its folder is a link, the note is still written and just the ignore file is
    // left alone. The 6 bytes reported there are the 5 of "pwned" plus a newline.
    void linksLeadingOutAreLeftAlone_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("writeAnswer");        // what notes_write of the planted topic answers
        QTest::addColumn<Setup>("setup"); // plants, links, returns the outside file

        const QString folderOut = "Error: The project notes folder .korvane/notes leads outside the project; notes are "
                                  "not written there.";
        QTest::newRow("linked note file") << "project" << "Error: The note project/planted is a link; notes are not "
                                                          "written through links."
                                          << Setup([](const Fixture &f) {
                                                 const QString out = plant(f.outside, "planted.md");
                                                 f.project.mkdir(".korvane/notes");
                                                 QFile::link(out, f.project.filePath(".korvane/notes/planted.md"));
                                                 return out;
                                             });
        QTest::newRow("linked .korvane") << "project" << folderOut << Setup([](const Fixture &f) {
            const QString out = plant(f.outside, "k/notes/planted.md");
            QFile::link(f.outside.filePath("k"), f.project.filePath(".korvane"));
            return out;
        });
        QTest::newRow("linked notes folder") << "project" << folderOut << Setup([](const Fixture &f) {
            const QString out = plant(f.outside, "n/planted.md");
            f.project.mkdir(".korvane");
            QFile::link(f.outside.filePath("n"), f.project.filePath(".korvane/notes"));
            return out;
        });
        QTest::newRow("dangling notes link") << "project" << folderOut << Setup([](const Fixture &f) {
            const QString out = plant(f.outside, "keep.md");
            f.project.mkdir(".korvane");
            // The target does not exist, so an existence test on the notes path is false although
            // a link sits there. Creating that target would add an entry outside. keep.md only
            // gives the test a file to compare.
            QFile::link(f.outside.filePath("later"), f.project.filePath(".korvane/notes"));
            return out;
        });
        QTest::newRow("linked global notes folder")
            << "global"
            << "Error: The global notes folder leads outside the application's data folder; notes are not written "
               "there."
            << Setup([](const Fixture &f) {
                   const QString out = plant(f.outside, "g/planted.md");
                   QFile::link(f.outside.filePath("g"), f.globalDir());
                   return out;
               });
        QTest::newRow("linked ignore file") << "project" << "Wrote project/planted (6 bytes)."
                                            << Setup([](const Fixture &f) {
                                                   const QString out = plant(f.outside, "exclude");
                                                   if (!gitInit(f.project.path()))
                                                       return QString();
                                                   const QString exclude = f.project.filePath(".git/info/exclude");
                                                   // QFile::link does not replace an existing file, so
                                                   // an exclude file left by git init has to go first.
                                                   QFile::remove(exclude);
                                                   QFile::link(out, exclude);
                                                   return out;
                                               });
        QTest::newRow("linked .git/info") << "project" << "Wrote project/planted (6 bytes)."
                                          << Setup([](const Fixture &f) {
                                                 const QString out = plant(f.outside, "info/exclude");
                                                 if (!gitInit(f.project.path()))
                                                     return QString();
                                                 QDir(f.project.filePath(".git/info")).removeRecursively();
                                                 QFile::link(f.outside.filePath("info"),
                                                             f.project.filePath(".git/info"));
                                                 return out;
                                             });
    }

    void linksLeadingOutAreLeftAlone()
    {
        QFETCH(QString, scope);
        QFETCH(QString, writeAnswer);
        QFETCH(Setup, setup);

        Fixture f;
        const QString outsideFile = setup(f);
        QVERIFY(!outsideFile.isEmpty());
        // Taken before the watch starts, because reading this file and listing its folder would
        // count as events.
        const Snapshot before = snapshot(outsideFile);
        const QStringList outsideEntries = QDir(f.outside.path()).entryList(QDir::AllEntries | QDir::Hidden);
        const TouchWatch watch(f.outside.path());

        const auto store = std::make_shared<const NotesStore>(f.project.path(), f.globalDir());
        // Global notes are allowed here: this is about where the store reaches, not who is asked.
        const ToolRegistry registry(notesTools(store),
                                    {{ToolPermissionKeys::tier(QStringLiteral("notes_write"), QStringLiteral("global")),
                                      tierName(Tier::allow)}});
        const QByteArray s = scope.toUtf8();
        // Positions 0 to 3 hold answers given before the first write, 4 to 7 those after it. The
        // first write's answer stays apart because it is compared exactly.
        QStringList answers;
        answers << dispatch(registry, "notes_read", "{}")
                << dispatch(registry, "notes_read", R"({"topic":"planted","scope":")" + s + R"("})")
                << dispatch(registry, "notes_search", R"({"query":"leaked"})")
                << *waitTask(notesBootstrap(store));
        const QString written =
            dispatch(registry, "notes_write", R"({"topic":"planted","content":"pwned","scope":")" + s + R"("})");
        QCOMPARE(written, writeAnswer);
        answers << dispatch(registry, "notes_write",
                            R"({"topic":"planted","content":"more","mode":"append","scope":")" + s + R"("})")
                << dispatch(registry, "notes_read", R"({"topic":"planted","scope":")" + s + R"("})")
                << dispatch(registry, "notes_search", R"({"query":"leaked"})") << *waitTask(notesBootstrap(store));

        QCOMPARE(watch.events(), 0); // nothing outside was opened, listed or changed
        for (const QString &answer : answers)
            QVERIFY2(!answer.contains(QString::fromLatin1(kMarker)), qPrintable(answer));
        // Refused rows must hide the note's name as well as its text: the listing at 0 is empty
        // and the bootstrap text at 3 omits the topic.
        if (!writeAnswer.startsWith("Wrote")) {
            QCOMPARE(answers.at(0), QString("No notes yet."));
            QVERIFY2(!answers.at(3).contains("planted"), qPrintable(answers.at(3)));
        }
        QCOMPARE(snapshot(outsideFile), before);
        QCOMPARE(QDir(f.outside.path()).entryList(QDir::AllEntries | QDir::Hidden), outsideEntries);
    }

    void notesInsideStillWork()
    {
        // A project reached through a link, and a note linked to a sibling note, are inside.
        Fixture f;
        f.project.write("real/.korvane/notes/a.md", "alpha\n");
        QVERIFY(QFile::link(f.project.filePath("real"), f.project.filePath("via")));
        // The relative target resolves from the folder that holds b.md, so the link stays inside
        // the project.
        QVERIFY(QFile::link("a.md", f.project.filePath("real/.korvane/notes/b.md")));
        QVERIFY(gitInit(f.project.filePath("real")));
        const auto store = std::make_shared<const NotesStore>(f.project.filePath("via"), f.globalDir());
        const ToolRegistry registry(notesTools(store));
        QCOMPARE(dispatch(registry, "notes_read", R"({"topic":"b"})"),
                 QString("<note scope=\"project\" topic=\"b\">\nalpha\n</note>"));
        // Reading b worked, yet writing it is refused: for writes it matters that the note is a
        // link, not where the link leads.
        QCOMPARE(dispatch(registry, "notes_write", R"({"topic":"b","content":"x"})"),
                 QString("Error: The note project/b is a link; notes are not written through links."));
        QCOMPARE(dispatch(registry, "notes_write", R"({"topic":"c","content":"gamma"})"),
                 QString("Wrote project/c (6 bytes)."));
        QCOMPARE(dispatch(registry, "notes_search", R"({"query":"a"})"),
                 QString("project/a:1: alpha\nproject/b:1: alpha\nproject/c:1: gamma"));
        QVERIFY(f.project.read("real/.git/info/exclude").endsWith("/.korvane/\n"));
        // Removing b takes away the link and leaves its target a.md in place.
        QVERIFY(waitTask(store->remove("project", "b")));
        QVERIFY(QFileInfo(f.project.filePath("real/.korvane/notes/a.md")).isFile());
    }
};

QTEST_GUILESS_MAIN(TestNotesConfinement)
#include "tst_notes_confinement.moc"
