// The notes panel over real note files: a temporary data folder for global notes and project
// folders attached to real conversations in a real store.
#include "features/shell/shell_fixture.h"
#include "held_store.h"
#include "core/async/work_pool.h"
#include "screenshots.h"
#include "temp_dir.h"
#include "test_env.h"

#include "core/providers/await_provider.h"
#include "features/notes/notes_panel.h"
#include "features/notes/notes_panel_state.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/text_prompt_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QFileInfo>
#include <QDateTime>

using namespace kv;
using namespace kv::test;

namespace {

// The marker text keeps an unreadable file apart from an empty one in a failed comparison.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates missing parent folders, because a new project folder has no notes folder yet, and
// replaces any earlier content. The file is closed on return, so the bytes are on disk before the
// panel looks for them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A dialog may open some time after the click, so this waits up to 10 seconds and gives null if
// none came. Callers have to check the result.
DialogCard *waitForCard(QWidget *panel)
{
    DialogCard *card = nullptr;
    QTest::qWaitFor([&] { return (card = DialogHost::of(panel)->topCard()) != nullptr; }, 10000);
    return card;
}

// Where the editor's lines of text fall short of 1.5 times its 12 px font, as "block: problem".
template <class Editor>
QStringList lineHeightFaults(Editor *editor)
{
    QStringList faults;
    QTextDocument *doc = editor->document();
    // The top of a block is measured at a cursor placed at its start. Only differences between two
    // tops are used, so the scroll position does not matter.
    const auto topOf = [editor](const QTextBlock &b) { return editor->cursorRect(QTextCursor(b)).top(); };
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat f = b.blockFormat();
        // The format is checked apart from the layout: a fixed height of 18 px, which is 1.5 times
        // 12.
        if (f.lineHeightType() != QTextBlockFormat::FixedHeight || f.lineHeight() != 18)
            faults << QStringLiteral("%1: format %2/%3").arg(b.text()).arg(f.lineHeightType()).arg(f.lineHeight());
        // As shown: each line of a block takes 18 px down to the next block.
        if (b.next().isValid()) {
            // A block that wraps onto two lines must be 36 px high, so the step is compared with
            // 18 times its line count. The last block has no next one to measure to, and only its
            // format is checked.
            const int step = topOf(b.next()) - topOf(b);
            if (step != 18 * b.layout()->lineCount())
                faults << QStringLiteral("%1: %2 px for %3 lines").arg(b.text()).arg(step).arg(b.layout()->lineCount());
        }
    }
    return faults;
}

} // namespace

// Works the notes panel as a user would, through rows, buttons, dialogs and the editor, and checks
// the result in the panel and on disk. init opens the panel through its provider, and a test then
// adds a chat and opens it, which decides the store the panel lists. Files written behind the
// panel's back appear only after a refresh, so tests call refresh themselves or wait for its
// timer. Saves and deletes finish later than the click, so their effects are waited for before the
// files are read.
class TestNotesPanel : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ShellFixture> m_fixture;
    std::unique_ptr<NotesPanel> m_panel;
    // The id of the profile made in init, shared by the chats a test adds.
    QString m_profile;

    // Only stores the chat, with its folder if one is given. It is not opened, so a test can
    // prepare several chats before showing the first.
    QString addChat(std::optional<QString> project)
    {
        const QString id = m_fixture->addConversation(m_profile);
        if (project) {
            ConversationPatch change;
            change.projectPath = project;
            waitTask(m_fixture->db()->updateConversation(id, change));
        }
        return id;
    }

    // Opens the chat and waits until the panel lists what its store holds.
    void openChat(const QString &id, bool project)
    {
        m_fixture->open(id);
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Tells only whether the store has a project root, not which one, so this wait
                // cannot tell two project chats apart. A test that moves between two of them must
                // compare the root itself.
                const auto store = notesStoreProvider.read();
                return store.hasValue() && store.valueOrNull() && (*store.valueOrNull())->projectRoot().has_value() == project;
            },
            10000));
        // Refreshing here means the list is up to date on return, without waiting for the timer.
        waitTask(m_panel->refresh());
    }

    std::shared_ptr<const NotesStore> store() { return waitTask(awaitProvider(notesStoreProvider)); }

    // The note's text is loaded after the click, so this returns only once the panel reports the
    // topic as open. If the row is missing, the failure message shows what the panel does list.
    void openRow(const QString &scope, const QString &topic)
    {
        QWidget *row = m_panel->rowFor(scope, topic);
        QVERIFY2(row, qPrintable(m_panel->listTexts().join(QLatin1Char('|'))));
        QSignalSpy settled(m_panel.get(), &NotesPanel::settled);
        QTest::mouseClick(row, Qt::LeftButton);
        QTRY_VERIFY(m_panel->openNote() && m_panel->openNote()->topic == topic);
    }

    // Returns as soon as the dialog is confirmed. The caller waits for what should follow, either
    // an open note or an error text.
    void create(const QString &answer)
    {
        QTest::mouseClick(m_panel->newButton(), Qt::LeftButton);
        auto *card = qobject_cast<TextPromptCard *>(waitForCard(m_panel.get()));
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("New note topic"));
        card->lineEdit()->setText(answer);
        QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
    }

    // Answers the open question and waits until its card is gone, so that the next waitForCard
    // cannot pick up the old one.
    void answer(bool confirm)
    {
        DialogCard *card = waitForCard(m_panel.get());
        QVERIFY(card);
        QTest::mouseClick(card->findChild<QPushButton *>(confirm ? QStringLiteral("confirm") : QStringLiteral("cancel")),
                          Qt::LeftButton);
        QTRY_VERIFY(!DialogHost::of(m_panel.get())->topCard());
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    void init()
    {
        m_fixture = std::make_unique<ShellFixture>();
        m_profile = m_fixture->addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        m_panel = std::make_unique<NotesPanel>();
        m_panel->resize(340, 700);
        // Opened through the provider, as the application does it, so the checks below also show
        // that the panel follows that state and starts its refresh timer.
        notesPanelOpenProvider.notifier().setState(true);
        QVERIFY(!m_panel->isHidden());
        QVERIFY(m_panel->refreshTimer()->isActive());
    }

    void cleanup()
    {
        // The panel goes before the fixture, since it reads the store and chats the fixture owns.
        m_panel.reset();
        m_fixture.reset();
    }

    void chatWithoutProjectMakesGlobalNotes()
    {
        openChat(addChat(std::nullopt), false);
        // Without a project folder the first section shows how to get one, and the empty global
        // section explains what it is for.
        QCOMPARE(m_panel->listTexts(),
                 (QStringList{"PROJECT", "Attach a project folder to this chat to keep notes with it.", "GLOBAL",
                              "Cross-project facts live here."}));
        create(QStringLiteral("My Decisions.md"));
        QTRY_VERIFY(m_panel->openNote().has_value());
        const NoteSummary note = *m_panel->openNote();
        QCOMPARE(note.scope, QStringLiteral("global"));
        QCOMPARE(note.topic, QStringLiteral("my-decisions"));
        QCOMPARE(readFile(store()->globalDir() + QStringLiteral("/my-decisions.md")), QByteArray("# my-decisions\n"));
        // The editor shows the heading just written to the file, and loading it must not count as
        // an edit, so the note is not dirty.
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("# my-decisions\n"));
        QCOMPARE(m_panel->title(), QStringLiteral("my-decisions"));
        QVERIFY(!m_panel->isDirty());
        QVERIFY(saveScreenshot(m_panel.get(), QStringLiteral("notes-editor.png")));
    }

    void editorLinesAreOneAndAHalfHigh_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    // Loaded, typed and pasted lines all keep the editor's 1.5 line height.
    void editorLinesAreOneAndAHalfHigh()
    {
        QFETCH(bool, dark);
        // The theme is set before a new panel replaces the one from init, so the panel is built in
        // the colours under test.
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        m_panel = std::make_unique<NotesPanel>();
        m_panel->resize(340, 700);
        // Shown directly, because the line heights can be measured only on text that has been laid
        // out.
        m_panel->show();
        openChat(addChat(std::nullopt), false);
        const auto notes = store();
        (void)waitTask(notes->write(QStringLiteral("global"), QStringLiteral("plan"),
                                    QStringLiteral("# plan\nfirst line\nsecond line")));
        waitTask(m_panel->refresh());
        openRow(QStringLiteral("global"), QStringLiteral("plan"));
        QTextEdit *editor = m_panel->editor();
        // The three lines written get a newline at the end, which gives a fourth, empty block.
        QCOMPARE(editor->document()->blockCount(), 4);
        QVERIFY2(lineHeightFaults(editor).isEmpty(), qPrintable(lineHeightFaults(editor).join(QStringLiteral("; "))));

        // The click gives the editor focus. The cursor then moves to the empty last block, so the
        // typed text fills that block and does not extend "second line".
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(40, 10));
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("typed line"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, QStringLiteral("one more"));
        // The leading newline makes the pasted text start a block of its own, so pasted blocks are
        // checked as well as the line being typed.
        QGuiApplication::clipboard()->setText(QStringLiteral("\npasted one\npasted two"));
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(editor->toPlainText(), QStringLiteral("# plan\nfirst line\nsecond line\ntyped line\none more\npasted one\npasted two"));
        QVERIFY(m_panel->isDirty());
        QVERIFY2(lineHeightFaults(editor).isEmpty(), qPrintable(lineHeightFaults(editor).join(QStringLiteral("; "))));
        QVERIFY(saveScreenshot(m_panel.get(), dark ? QStringLiteral("notes-editor-lines-dark.png")
                                                   : QStringLiteral("notes-editor-lines-light.png")));
        // The theme belongs to the application and init does not set it, so the dark one is put
        // back for the tests that follow.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    void createOpensAnExistingTopicAndRefusesAnEmptyOne()
    {
        TempDir project;
        openChat(addChat(project.path()), true);
        // Written after the chat was opened, so the panel learns of the file only through the
        // refresh below.
        writeFile(project.filePath(QStringLiteral(".korvane/notes/decisions.md")), "keep this\n");
        waitTask(m_panel->refresh());
        QCOMPARE(m_panel->listTexts(), (QStringList{"PROJECT", "project/decisions", "GLOBAL", "Cross-project facts live here."}));
        QVERIFY(saveScreenshot(m_panel.get(), QStringLiteral("notes-list.png")));

        // The capital is dropped, so the answer leads to decisions.md, which must be opened and
        // not overwritten by a new heading.
        create(QStringLiteral("Decisions"));
        QTRY_VERIFY(m_panel->openNote().has_value());
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("keep this\n"));
        QCOMPARE(readFile(project.filePath(QStringLiteral(".korvane/notes/decisions.md"))), QByteArray("keep this\n"));

        // Nothing was edited, so going back closes the note without a question.
        QTest::mouseClick(m_panel->backButton(), Qt::LeftButton);
        QTRY_VERIFY(!m_panel->openNote());
        create(QStringLiteral("?!"));
        QTRY_COMPARE(m_panel->error(), QStringLiteral("Topic must be a short name like \"decisions\"."));
        QVERIFY(!m_panel->openNote());
    }

    // The model's writes reach a clean editor at the next refresh, never an edited one.
    void refreshFollowsTheModelUntilEdited()
    {
        TempDir project;
        openChat(addChat(project.path()), true);
        const auto notes = store();
        (void)waitTask(notes->write(QStringLiteral("project"), QStringLiteral("plan"), QStringLiteral("one")));
        waitTask(m_panel->refresh());
        openRow(QStringLiteral("project"), QStringLiteral("plan"));
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("one\n"));

        // Each write gets a later modification time, set rather than waited for.
        const QString file = project.filePath(QStringLiteral(".korvane/notes/plan.md"));
        QVERIFY(QFile::exists(file));
        const QDateTime first = QFileInfo(file).lastModified();
        // Opened for reading and writing because the time can be set only on an open file, and
        // without truncating, so the text stays. The times are counted from the first write, so 10
        // and then 20 seconds keep each version newer than the last.
        const auto dateLater = [&file, &first](int seconds) {
            QFile f(file);
            return f.open(QIODevice::ReadWrite) && f.setFileTime(first.addSecs(seconds), QFileDevice::FileModificationTime);
        };
        (void)waitTask(notes->write(QStringLiteral("project"), QStringLiteral("plan"), QStringLiteral("two")));
        QVERIFY(dateLater(10));
        // The panel's own 3 s timer picks it up.
        QTRY_COMPARE_WITH_TIMEOUT(m_panel->editor()->toPlainText(), QStringLiteral("two\n"), 15000);
        QVERIFY(!m_panel->isDirty());

        // The text "two" is followed by an empty last line, and the cursor goes there, which is
        // why the edited text reads "two", then "mine".
        m_panel->editor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(m_panel->editor(), QStringLiteral("mine"));
        QVERIFY(m_panel->isDirty());
        QVERIFY(m_panel->saveButton()->isEnabled());
        (void)waitTask(notes->write(QStringLiteral("project"), QStringLiteral("plan"), QStringLiteral("three")));
        // Without a later time the refresh might see no change, and the test would pass for the
        // wrong reason. With it, only the unsaved edit can be what keeps "three" out of the
        // editor.
        QVERIFY(dateLater(20));
        waitTask(m_panel->refresh());
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("two\nmine"));
    }

    void sizeLimitAtTheBoundary()
    {
        openChat(addChat(std::nullopt), false);
        create(QStringLiteral("long"));
        QTRY_VERIFY(m_panel->openNote().has_value());
        // Kept for comparison, so the test can tell that exactly 8192 letters do not yet change
        // the counter's colour.
        const QColor normal = m_panel->counter()->palette().color(QPalette::WindowText);
        m_panel->editor()->setPlainText(QString(8192, QLatin1Char('a')));
        QCOMPARE(m_panel->counter()->text(), QStringLiteral("8192 / 8192 chars"));
        QCOMPARE(m_panel->counter()->palette().color(QPalette::WindowText), normal);
        // The counter and the save measure differently. The text has 8192 characters, but the
        // newline added on saving makes 8193 bytes, so the save is refused although the counter
        // shows no warning.
        QTest::mouseClick(m_panel->saveButton(), Qt::LeftButton);
        QTRY_COMPARE(m_panel->error(),
                     QStringLiteral("Note would be 8193 bytes; the limit is 8192. Condense it and write again."));
        // A refused save must keep the text and leave it marked as unsaved, so nothing typed is
        // lost.
        QVERIFY(m_panel->isDirty());
        QCOMPARE(m_panel->editor()->toPlainText().size(), 8192);
        // One more character passes the counter's own limit and turns it to the danger colour.
        m_panel->editor()->setPlainText(QString(8193, QLatin1Char('a')));
        QCOMPARE(m_panel->counter()->palette().color(QPalette::WindowText), KvTheme::kv().danger);
        QCOMPARE(readFile(store()->globalDir() + QStringLiteral("/long.md")), QByteArray("# long\n"));
    }

    // A hand-made note with a capital letter is read and saved through its own file.
    void handMadeNoteRoundTrip()
    {
        TempDir project;
        const QString file = project.filePath(QStringLiteral(".korvane/notes/Decisions.md"));
        writeFile(file, "hand made\n");
        openChat(addChat(project.path()), true);
        // The topic keeps its capital here, unlike one typed into the new note dialog, because it
        // comes from the file's name.
        openRow(QStringLiteral("project"), QStringLiteral("Decisions"));
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("hand made\n"));
        m_panel->editor()->setPlainText(QStringLiteral("hand made\nand kept"));
        QTest::mouseClick(m_panel->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!m_panel->isDirty());
        QCOMPARE(readFile(file), QByteArray("hand made\nand kept\n"));
        // Saving under the lower-case name would leave the user with two notes, so that file must
        // not appear.
        QVERIFY(!QFile::exists(project.filePath(QStringLiteral(".korvane/notes/decisions.md"))));
    }

    void saveAfterSwitchingChatsWritesTheOriginal()
    {
        TempDir first, second;
        const QString a = addChat(first.path());
        const QString b = addChat(second.path());
        writeFile(first.filePath(QStringLiteral(".korvane/notes/plan.md")), "first\n");
        openChat(a, true);
        openRow(QStringLiteral("project"), QStringLiteral("plan"));
        m_panel->editor()->setPlainText(QStringLiteral("first, edited"));
        // Opened without the openChat helper, whose wait would already be satisfied by the first
        // chat's store. The wait below compares the root with the second folder.
        m_fixture->open(b);
        QTRY_VERIFY(QTest::qWaitFor([&] {
            const auto s = notesStoreProvider.read();
            return s.hasValue() && s.valueOrNull() && (*s.valueOrNull())->projectRoot() == std::optional<QString>(second.path());
        }));
        // The editor still holds the first chat's note, so the save must go to the first folder
        // although the store in use is now the second.
        QTest::mouseClick(m_panel->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!m_panel->isDirty());
        QCOMPARE(readFile(first.filePath(QStringLiteral(".korvane/notes/plan.md"))), QByteArray("first, edited\n"));
        QVERIFY(!QFile::exists(second.filePath(QStringLiteral(".korvane/notes/plan.md"))));
    }

    // The panel goes while its save still waits for a file thread: the note is written all the same.
    void closingWhileSavingStillWrites()
    {
        TempDir project;
        const QString file = project.filePath(QStringLiteral(".korvane/notes/plan.md"));
        writeFile(file, "plan\n");
        openChat(addChat(project.path()), true);
        openRow(QStringLiteral("project"), QStringLiteral("plan"));
        m_panel->editor()->setPlainText(QStringLiteral("plan, kept"));
        {
            // Keeps the file threads busy, so the save clicked below is queued and cannot finish
            // before the panel is destroyed. The queue moves again when this object goes at the
            // end of the block.
            HeldPool held(toolPool());
            QVERIFY(held.holding());
            QTest::mouseClick(m_panel->saveButton(), Qt::LeftButton);
            m_panel.reset();
        }
        // The write happens on a file thread after the block ends, so the file is read repeatedly
        // until the new text is there.
        QTRY_COMPARE(readFile(file), QByteArray("plan, kept\n"));
    }

    void droppingEditsAndDeletingAsk()
    {
        TempDir project;
        const QString file = project.filePath(QStringLiteral(".korvane/notes/plan.md"));
        writeFile(file, "plan\n");
        openChat(addChat(project.path()), true);
        openRow(QStringLiteral("project"), QStringLiteral("plan"));
        m_panel->editor()->setPlainText(QStringLiteral("unsaved"));

        // With unsaved text, going back asks first. Cancelling must leave both the note and the
        // edit in place.
        QTest::mouseClick(m_panel->backButton(), Qt::LeftButton);
        answer(false);
        QVERIFY(m_panel->openNote());
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("unsaved"));

        QTest::mouseClick(m_panel->closeButton(), Qt::LeftButton);
        answer(false);
        QVERIFY(!m_panel->isHidden());
        // The provider must still say open after a cancelled close, or the stored state and the
        // visible panel would disagree.
        QVERIFY(notesPanelOpenProvider.read());
        QCOMPARE(m_panel->editor()->toPlainText(), QStringLiteral("unsaved"));

        // Deleting asks too, and only the confirmed second attempt may remove the file.
        QTest::mouseClick(m_panel->deleteButton(), Qt::LeftButton);
        answer(false);
        QVERIFY(QFile::exists(file));
        QVERIFY(m_panel->openNote());

        QTest::mouseClick(m_panel->deleteButton(), Qt::LeftButton);
        answer(true);
        QTRY_VERIFY(!m_panel->openNote());
        QVERIFY(!QFile::exists(file));
        // The note closes before the list has caught up, so the row's disappearance is waited for
        // separately.
        QTRY_VERIFY(!m_panel->rowFor(QStringLiteral("project"), QStringLiteral("plan")));

        // Hiding with nothing edited asks nothing and stops the refresh.
        notesPanelOpenProvider.notifier().setState(false);
        // The confirmed delete closed the note and its unsaved text with it, so the panel can hide
        // without another question.
        QTRY_VERIFY(m_panel->isHidden());
        QVERIFY(!m_panel->refreshTimer()->isActive());
    }
};

// The panel needs widgets, a clipboard and input events, so this test runs with a full
// application.
QTEST_MAIN(TestNotesPanel)
#include "tst_notes_panel_gui.moc"
