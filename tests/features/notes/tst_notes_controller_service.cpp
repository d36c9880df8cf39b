// The notes panel's reads and writes without a panel: real note files of a real chat's project
// folder and the global notes in a private data folder.
#include "features/shell/shell_fixture.h"

#include "core/providers/await_provider.h"
#include "features/notes/notes_controller.h"
#include "features/notes/notes_panel_state.h"
#include "temp_dir.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// A file that cannot be opened gives a marker text, so a failed comparison tells a missing note
// from an empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Joins scope and topic, as in "project/my-decisions", so one string comparison covers the names,
// their scopes and their order.
QStringList topics(const QList<NoteSummary> &notes)
{
    QStringList out;
    for (const NoteSummary &n : notes)
        out << n.scope + QLatin1Char('/') + n.topic;
    return out;
}

} // namespace

// Drives the notes controller directly and judges it by the signals it emits and the files on
// disk. A test opens a chat, which decides the notes store in use, then attaches its spies and
// waits for one controller call to finish. Because the spies start after the setup and the call
// has ended before the checks, signal counts can be compared exactly. A store is passed to save,
// remove and reread explicitly, while create takes none and works on the chat that is open.
class TestNotesController : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ShellFixture> m_fixture;
    std::shared_ptr<NotesController> m_controller;

    // Opens a new chat, on a project folder when given, and waits for its notes store.
    std::shared_ptr<const NotesStore> openChat(std::optional<QString> project)
    {
        const QString id = m_fixture->addConversation(m_fixture->addProfile(QStringLiteral("P"), QStringLiteral("m"), 0));
        // The folder is stored before the chat is opened, so the store is made with its project
        // root from the start.
        if (project) {
            ConversationPatch change;
            change.projectPath = project;
            waitTask(m_fixture->db()->updateConversation(id, change));
        }
        m_fixture->open(id);
        std::shared_ptr<const NotesStore> store;
        const bool ready = QTest::qWaitFor([&] {
            // The provider may still be loading, hold no store, or hold the store of the chat
            // opened before. Comparing the project root rules out an earlier chat with a different
            // folder, and an empty optional matches a chat without one.
            const auto value = notesStoreProvider.read();
            if (!value.hasValue() || !value.valueOrNull() || (*value.valueOrNull())->projectRoot() != project)
                return false;
            store = *value.valueOrNull();
            return true;
        }, 10000);
        // Null after 10 seconds without a match, which callers catch with QVERIFY.
        return ready ? store : nullptr;
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_fixture = std::make_unique<ShellFixture>();
        m_controller = NotesController::create();
    }

    void cleanup()
    {
        // The controller goes before the fixture that holds the store and chats it works on.
        m_controller.reset();
        m_fixture.reset();
    }

    void createWritesTheHeadingListsAndOpens()
    {
        TempDir project;
        QVERIFY(openChat(project.path()));
        QSignalSpy listed(m_controller.get(), &NotesController::listed);
        QSignalSpy opened(m_controller.get(), &NotesController::opened);
        // The name is turned into a topic: the .md ending is dropped, capitals become small and
        // the space becomes a hyphen, so "My Decisions.md" gives my-decisions.
        waitTask(m_controller->create(QStringLiteral("My Decisions.md")));
        QCOMPARE(listed.size(), 1);
        QCOMPARE(topics(listed.at(0).at(0).value<QList<NoteSummary>>()), QStringList{QStringLiteral("project/my-decisions")});
        QVERIFY(listed.at(0).at(1).toBool());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("# my-decisions\n"));
        // The signal's text and the file must agree: a new note holds just its heading line.
        QCOMPARE(readFile(project.filePath(QStringLiteral(".korvane/notes/my-decisions.md"))),
                 QByteArray("# my-decisions\n"));
    }

    void createOpensAnExistingTopicAsItIs()
    {
        TempDir project;
        QVERIFY(openChat(project.path()));
        const QString file = project.filePath(QStringLiteral(".korvane/notes/decisions.md"));
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep this\n");
        // Closed before the controller reads it, so the text has left the write buffer.
        f.close();
        QSignalSpy opened(m_controller.get(), &NotesController::opened);
        QSignalSpy listed(m_controller.get(), &NotesController::listed);
        // "Decisions" leads to the topic decisions, whose file already exists. It is opened with
        // its own text and gets no heading, and since the set of notes is unchanged no listing is
        // sent.
        waitTask(m_controller->create(QStringLiteral("Decisions")));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("keep this\n"));
        QCOMPARE(listed.size(), 0);
        QCOMPARE(readFile(file), QByteArray("keep this\n"));
    }

    void createRefusesAnUnusableTopic()
    {
        QVERIFY(openChat(std::nullopt));
        QSignalSpy failed(m_controller.get(), &NotesController::failed);
        waitTask(m_controller->create(QStringLiteral("?!")));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Topic must be a short name like \"decisions\"."));
        // The chat has no project folder, so the global folder is the only place where a note
        // could have been written, and it must still be empty.
        QVERIFY(QDir(waitTask(awaitProvider(notesStoreProvider))->globalDir()).entryList(QDir::Files).isEmpty());
    }

    // A save goes to the store the note came from even after another chat opened, and then lists.
    void saveWritesTheOriginalStoreThenLists()
    {
        TempDir first, second;
        const std::shared_ptr<const NotesStore> origin = openChat(first.path());
        QVERIFY(origin);
        waitTask(m_controller->create(QStringLiteral("plan")));
        // The folder is new and one note was created, so the first entry is that note.
        const NoteSummary note = waitTask(origin->list()).constFirst();
        QVERIFY(openChat(second.path()));

        QSignalSpy saved(m_controller.get(), &NotesController::saved);
        QSignalSpy listed(m_controller.get(), &NotesController::listed);
        // The second chat is open by now, so only the store passed in leads back to the first
        // folder. The signal carries the text as given, "edited", while the file ends with an
        // added newline.
        waitTask(m_controller->save(note, origin, QStringLiteral("edited")));
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.at(0).at(1).toString(), QStringLiteral("edited"));
        QCOMPARE(readFile(first.filePath(QStringLiteral(".korvane/notes/plan.md"))), QByteArray("edited\n"));
        QVERIFY(!QFile::exists(second.filePath(QStringLiteral(".korvane/notes/plan.md"))));
        QCOMPARE(listed.size(), 1); // the listing of the chat open now
        QVERIFY(listed.at(0).at(0).value<QList<NoteSummary>>().isEmpty());
    }

    void saveOverTheLimitSaysSoAndKeepsTheFile()
    {
        const std::shared_ptr<const NotesStore> store = openChat(std::nullopt);
        QVERIFY(store);
        waitTask(m_controller->create(QStringLiteral("long")));
        const NoteSummary note = waitTask(store->list()).constFirst();
        QSignalSpy saved(m_controller.get(), &NotesController::saved);
        QSignalSpy failed(m_controller.get(), &NotesController::saveFailed);
        // The limit counts the newline added on writing: 8192 letters plus one make 8193 bytes,
        // one too many. The note on disk keeps the heading it was created with.
        waitTask(m_controller->save(note, store, QString(8192, QLatin1Char('a'))));
        QCOMPARE(saved.size(), 0);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("Note would be 8193 bytes; the limit is 8192. Condense it and write again."));
        QCOMPARE(readFile(store->globalDir() + QStringLiteral("/long.md")), QByteArray("# long\n"));
    }

    void removeDeletesAndListsWithoutIt()
    {
        const std::shared_ptr<const NotesStore> store = openChat(std::nullopt);
        QVERIFY(store);
        waitTask(m_controller->create(QStringLiteral("gone")));
        waitTask(m_controller->create(QStringLiteral("kept")));
        NoteSummary gone;
        // Picked by topic, so the test does not depend on the order in which the store lists its
        // notes.
        for (const NoteSummary &n : waitTask(store->list()))
            if (n.topic == QStringLiteral("gone"))
                gone = n;
        QSignalSpy removed(m_controller.get(), &NotesController::removed);
        QSignalSpy listed(m_controller.get(), &NotesController::listed);
        waitTask(m_controller->remove(gone, store));
        QCOMPARE(removed.size(), 1);
        // The summary was taken before the removal, so its path still names the file that has to
        // be gone.
        QVERIFY(!QFile::exists(gone.path));
        QCOMPARE(listed.size(), 1);
        QCOMPARE(topics(listed.at(0).at(0).value<QList<NoteSummary>>()), QStringList{QStringLiteral("global/kept")});
    }

    // The model rewrote the open note: reading it again gives the new text.
    void rereadGivesTheNewText()
    {
        const std::shared_ptr<const NotesStore> store = openChat(std::nullopt);
        QVERIFY(store);
        waitTask(m_controller->create(QStringLiteral("plan")));
        (void)waitTask(store->write(QStringLiteral("global"), QStringLiteral("plan"), QStringLiteral("two")));
        // Listed after the write, so the summary describes the note as it is now.
        const NoteSummary listed = waitTask(store->list()).constFirst();
        QSignalSpy reread(m_controller.get(), &NotesController::rereadNote);
        waitTask(m_controller->reread(listed, store));
        QCOMPARE(reread.size(), 1);
        QCOMPARE(reread.at(0).at(1).toString(), QStringLiteral("two\n"));
    }
};

// No widgets are used, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestNotesController)
#include "tst_notes_controller_service.moc"
