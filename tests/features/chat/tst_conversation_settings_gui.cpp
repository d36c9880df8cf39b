// Writes of a chat's settings from the chat screen and its dialogs on a real store: a write the
// store refuses shows its message in a snack bar. And each widget reacts only to its own
// conversation's part of the chat state.
#include "chat_fixture.h"
#include "core/state/model_providers.h"
#include "features/chat/header/chat_header.h"
#include "features/chat/chat_screen.h"
#include "features/chat/header/chat_settings_sheet.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_chips.h"
#include "features/chat/composer/composer_pending.h"
#include "features/chat/header/project_chip.h"
#include "features/chat/transcript/transcript_view.h"
#include "features/chat/transcript/compacted_tiles.h"
#include "features/compaction/context_dialog.h"
#include "refused_writes.h"
#include "screenshots.h"
#include "settled.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace kv;
using namespace kv::test;

namespace {

// Handed to the store as the error of a refused write and then looked for in the snack bar, so the
// tests prove that the store's own message gets through.
const QString kRefusal = QStringLiteral("database or disk is full");

// Every zero timer and posted event queued until now has run.
void settle()
{
    // The timer goes first and the posted call second: events that the zero timers post are queued
    // ahead of the second flag and so have run as well. What those events queue in turn may still
    // be waiting.
    bool timers = false;
    QTimer::singleShot(0, qApp, [&timers] { timers = true; });
    QTRY_VERIFY(timers);
    bool posted = false;
    QMetaObject::invokeMethod(qApp, [&posted] { posted = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(posted);
}

// The fixture's chat in a chat screen, in a window that holds its dialogs and snack bars.
struct Screen {
    // Declared before the window, so it is destroyed after it and outlives the widgets that use
    // it.
    ChatFixture chat;
    QWidget window;
    ChatScreen *screen = nullptr;

    Screen()
    {
        applyKvTheme(kvThemeData(Brightness::Dark));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ChatScreen(chat.conversationId, false, &window);
        layout->addWidget(screen);
        window.resize(1000, 800);
        window.show();
    }

    // Null until the screen has made its composer, so each test waits for it before anything else.
    [[nodiscard]] Composer *composer() const { return screen->composer(); }
    // Empty when no bar is showing, so a poll for the refusal simply goes on until one appears.
    [[nodiscard]] QString snackBar() { return currentSnackBar(&window) ? currentSnackBar(&window)->message() : QString(); }
    [[nodiscard]] QWidget *topCard() { return DialogHost::of(&window)->topCard(); }

    // The store's writes delivered to their watchers, the model list loaded, and what the
    // widgets queued on them done.
    void quiet()
    {
        (void)settled(modelsProvider(chat.profileId));
        // The order matters: first the writes reach their watchers, then the first `settle()` runs
        // what the watchers queued, and the second runs what that work queued. Signal spies made
        // after this count only what the test itself causes.
        waitTask(chat.db()->drain());
        settle();
        settle();
    }

    // The store refuses every write of one table from now on.
    void refuse(const QString &table) { refuseWrites(*chat.db(), table, kRefusal); }

    // The dialog once its figures show; null when they never did.
    ContextDialog *openContextDialog()
    {
        (void)showContextDialog(screen, chat.conversationId);
        // The top card is looked up again at each poll because the dialog may not be there yet. A
        // visible headline is the sign that the figures have come.
        const bool shown = QTest::qWaitFor(
            [this] {
                auto *dialog = qobject_cast<ContextDialog *>(topCard());
                return dialog && dialog->findChild<QLabel *>(QStringLiteral("headline"))->isVisible();
            },
            10000);
        return shown ? qobject_cast<ContextDialog *>(topCard()) : nullptr;
    }

    // Types into the named line edit of the top card and commits with Return. A failed check here
    // only leaves this function, so the test has to ask `currentTestFailed()` afterwards.
    void submit(const char *field, const QString &text)
    {
        auto *edit = topCard()->findChild<QLineEdit *>(QLatin1String(field));
        QVERIFY(edit);
        // Selecting all makes the typed text replace the old value; without it "3" would be added
        // to the number already there.
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
};

// Opens the chip's menu with a press and picks the entry whose text matches exactly. A missing
// entry fails the test by name.
void choose(ChipMenu *chip, const QString &text)
{
    QTest::mousePress(chip, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QMenu *menu = chip->openMenu();
    QVERIFY(menu);
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            // Triggering an action from code does not close its menu as a click would, so the menu
            // is hidden by hand.
            action->trigger();
            menu->hide();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no menu item ") + text));
}

// One way of writing a setting, run in a fixed order: `before` while the store still writes, then
// the table is refused, then `act`, the snack bar, and `after`. Only `before` may be left empty;
// the other two are called without a check.
struct WriteCase {
    const char *name;
    QString table;                        // the table whose writes fail
    std::function<void(Screen &)> before; // setup while the store still writes
    std::function<void(Screen &)> act;
    std::function<void(Screen &)> after;  // what else holds once the failure showed
};

// Built once, at the first call, and shared by the data function and the test, so an index means
// the same case in both. The first case is also the one whose picture is taken.
const QList<WriteCase> &writeCases()
{
    static const QList<WriteCase> cases{
        {"composer's Tools chip", QStringLiteral("conversations"),
         [](Screen &s) {
             ConversationPatch change;
             change.toolsEnabled = false;
             s.chat.editConversation(change);
             // Waits for the chip to follow the store, so the click in `act` starts from "Tools
             // off" and tries to turn the tools on.
             QTRY_COMPARE(s.composer()->chips()->toolsChip()->label(), QStringLiteral("Tools off"));
         },
         [](Screen &s) { QTest::mouseClick(s.composer()->chips()->toolsChip(), Qt::LeftButton); },
         [](Screen &s) {
             // The chip and the stored row are both checked: the label must not run ahead of a
             // write that never happened.
             QCOMPARE(s.composer()->chips()->toolsChip()->label(), QStringLiteral("Tools off"));
             QVERIFY(!s.chat.conversation().toolsEnabled);
         }},
        {"composer's approval chip", QStringLiteral("settings"), {},
         [](Screen &s) {
             // The full text of the menu entry, since `choose()` compares whole strings. After the
             // refusal the chip must still say "Manual".
             choose(s.composer()->chips()->approvalChip(), QStringLiteral("Auto · approve safe prompts, no check-ins"));
         },
         [](Screen &s) { QCOMPARE(s.composer()->chips()->approvalChip()->label(), QStringLiteral("Manual")); }},
        {"project chip's clear", QStringLiteral("conversations"),
         [](Screen &s) {
             // The clear needs something to clear, so the chat gets a project first and the chip
             // has to show it before the right click.
             ConversationPatch change;
             change.projectPath = std::optional<QString>(QDir::tempPath());
             s.chat.editConversation(change);
             QTRY_VERIFY(s.screen->header()->findChild<ProjectChip *>()->label().startsWith(QStringLiteral("Project · ")));
         },
         [](Screen &s) { QTest::mouseClick(s.screen->header()->findChild<ProjectChip *>(), Qt::RightButton); },
         [](Screen &s) { QCOMPARE(s.chat.conversation().projectPath, std::optional<QString>(QDir::tempPath())); }},
        {"chat settings' Save", QStringLiteral("conversations"), {},
         [](Screen &s) {
             (void)showChatSettings(s.screen, s.chat.conversationId);
             // The sheet is awaited as the top card, and its title is then selected so that
             // "Renamed" replaces the old one.
             QTRY_VERIFY(qobject_cast<ChatSettingsSheet *>(s.topCard()));
             auto *title = s.topCard()->findChild<QLineEdit *>(QStringLiteral("title"));
             title->selectAll();
             QTest::keyClicks(title, QStringLiteral("Renamed"));
             QTest::mouseClick(s.topCard()->findChild<QPushButton *>(QStringLiteral("save")), Qt::LeftButton);
         },
         [](Screen &s) {
             // The edits stay for another try, which goes through once the store writes again.
             auto *sheet = qobject_cast<ChatSettingsSheet *>(s.topCard());
             // A refused save leaves the sheet open.
             QVERIFY(sheet);
             // Lifts the refusal of updates by dropping its trigger. The name must match the one
             // `refuseWrites()` gave it for this table, or the statement fails and the second save
             // is refused too.
             waitTask(s.chat.db()->run([](DbContext &ctx) {
                 ctx.execute(QStringLiteral("DROP TRIGGER refuse_conversations_UPDATE"));
             }));
             QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("save")), Qt::LeftButton);
             // The sheet closing is the sign that the second save went through; the title is read
             // from the store after that.
             QTRY_VERIFY(!qobject_cast<ChatSettingsSheet *>(s.topCard()));
             QCOMPARE(s.chat.conversation().title, QStringLiteral("Renamed"));
         }},
        {"context dialog's keep-turns", QStringLiteral("settings"), {},
         [](Screen &s) {
             // A failure here leaves only this lambda, which also keeps `submit()` from running
             // without a dialog.
             QVERIFY(s.openContextDialog());
             s.submit("keepTurns", QStringLiteral("3"));
         },
         [](Screen &s) { QVERIFY(qobject_cast<ContextDialog *>(s.topCard())); }},
        {"context dialog's chat limit", QStringLiteral("conversations"), {},
         [](Screen &s) {
             QVERIFY(s.openContextDialog());
             // The limit of 5000 must not reach the chat, whose stored limit is expected to be
             // unset still.
             s.submit("chatLimit", QStringLiteral("5000"));
         },
         [](Screen &s) { QCOMPARE(s.chat.conversation().contextLimit, std::optional<qint64>()); }},
        {"summary tile's undo", QStringLiteral("messages"),
         [](Screen &s) {
             // Four messages in the order A, B, S, C with numbers 0 to 3. Marking A and B as
             // compacted into S folds them, so the transcript lists "group-A" for the two, then
             // the summary S, then C.
             qint64 seq = 0;
             for (const auto &[id, role] : QList<std::pair<QString, MessageRole>>{{"A", MessageRole::User}, {"B", MessageRole::Assistant},
                                                                                 {"S", MessageRole::Summary}, {"C", MessageRole::User}}) {
                 const QDateTime at = QDateTime::currentDateTime();
                 MessagePatch m = MessagePatch::insert(id, s.chat.conversationId, seq++, role, at, at);
                 m.content = wordOf(role) + QStringLiteral(" text");
                 waitTask(s.chat.db()->insertMessage(m));
             }
             waitTask(s.chat.db()->markCompacted({"A", "B"}, QStringLiteral("S")));
             QTRY_COMPARE(s.screen->transcriptSource()->keys(), (QStringList{"group-A", "S", "C"}));
         },
         [](Screen &s) {
             // The layout is brought up to date so that the summary has a tile to find. Its undo
             // is an area of the tile, so the click is aimed at the centre of that rectangle.
             s.screen->transcript()->flushLayout();
             auto *tile = s.screen->transcript()->findChild<SummaryTile *>();
             QVERIFY(tile);
             QTest::mouseClick(tile, Qt::LeftButton, {}, tile->undoRect().center());
         },
         [](Screen &s) { QCOMPARE(s.screen->transcriptSource()->keys(), (QStringList{"group-A", "S", "C"})); }},
    };
    return cases;
}

} // namespace

// The first test runs each write case against a refusing store. The other two count signals to
// show which widgets react when the state of this chat or of another one changes.
class TstConversationSettingsGui : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void refusedWriteShowsItsMessage_data()
    {
        // The table carries only the index, and the test fetches the case with its functions from
        // the shared list.
        QTest::addColumn<int>("index");
        for (int i = 0; i < writeCases().size(); ++i)
            QTest::newRow(writeCases()[i].name) << i;
    }

    void refusedWriteShowsItsMessage()
    {
        QFETCH(int, index);
        const WriteCase &c = writeCases()[index];
        Screen s;
        QTRY_VERIFY(s.composer());
        if (c.before)
            c.before(s);
        // Checks inside the case's functions return from those functions alone, so the test must
        // stop itself here and after `act`; otherwise it would go on from a half-made setup.
        if (QTest::currentTestFailed())
            return;
        // Refused only now, because the setup above writes to the same tables.
        s.refuse(c.table);
        c.act(s);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(s.snackBar().contains(kRefusal), 10000);
        if (index == 0) {
            // The refusal's snack bar is in the picture, over the screen.
            const QImage shot = screenshot(&s.window, QStringLiteral("conversation_settings_refused.png"));
            QVERIFY(!shot.isNull());
            QWidget *bar = currentSnackBar(&s.window);
            QVERIFY(bar && bar->isVisible());
            // The bar's rectangle is mapped to window coordinates and must lie wholly inside the
            // picture, so a bar cut off at an edge fails.
            QVERIFY(shot.rect().contains(QRect(bar->mapTo(&s.window, QPoint(0, 0)), bar->size())));
        }
        c.after(s);
    }

    // Another chat's pending files and its reply leave this chat's composer, screen and context
    // dialog as they are; its own make them show the change.
    void otherChatsStateLeavesThisOneAlone()
    {
        Screen s;
        QTRY_VERIFY(s.composer());
        // The dialog stays open for the whole test, so it, the composer and the screen all see the
        // same changes.
        ContextDialog *dialog = s.openContextDialog();
        QVERIFY(dialog);
        ChatController &controller = s.chat.controller();
        const QString other = waitTask(controller.newConversation(s.chat.profileId));
        // Opening the dialog and creating the second chat cause signals of their own; they have to
        // be over before the spies start counting.
        s.quiet();
        QSignalSpy composerSpy(s.composer(), &Composer::chatViewChanged);
        QSignalSpy screenSpy(s.screen, &ChatScreen::activityChanged);
        QSignalSpy dialogSpy(dialog, &ContextDialog::refreshed);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("notes");
        file.close();
        waitTask(controller.attachPaths(other, {path}));
        // Proves that the other chat's state did change. Without it the zero counts below would
        // also hold if nothing had been attached.
        QCOMPARE(controller.state().pendingFor(other).size(), 1);
        settle();
        QCOMPARE(composerSpy.count(), 0);
        QCOMPARE(screenSpy.count(), 0);
        QCOMPARE(dialogSpy.count(), 0);

        waitTask(controller.attachPaths(s.chat.conversationId, {path}));
        // Checked without a `settle()`, so the composer must have reacted by the time the attach
        // is done, and exactly once for one file.
        QCOMPARE(composerSpy.count(), 1);
        QCOMPARE(s.composer()->pendingRow()->chips().size(), 1);
        settle();
        QCOMPARE(screenSpy.count(), 0); // the screen shows no pending files
        QCOMPARE(dialogSpy.count(), 0);

        // This reply never ends by itself, so the chat stays streaming until `stop()` and the
        // checks have no end of reply to race with.
        s.chat.server.setChatReply(FakeReply::never());
        (void)controller.send(s.chat.conversationId, QStringLiteral("Write a lot"));
        QTRY_VERIFY(controller.state().isStreaming(s.chat.conversationId));
        QVERIFY(s.composer()->blocked());
        QTRY_VERIFY(screenSpy.count() > 0);
        // The dialog's reaction may come later than the composer's, so it is polled, while the
        // composer was checked at once.
        QTRY_VERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("compactNow"))->isEnabled());
        QVERIFY(dialogSpy.count() > 0);
        // The reply is stopped and waited for, so that none is running when the screen and the
        // fixture are destroyed.
        controller.stop(s.chat.conversationId);
        QTRY_VERIFY(!controller.state().isBusy(s.chat.conversationId));
    }

    // A reply streaming in another chat neither blocks this chat's composer nor touches its screen.
    void otherChatsReplyDoesNotBlockThisOne()
    {
        Screen s;
        QTRY_VERIFY(s.composer());
        ContextDialog *dialog = s.openContextDialog();
        QVERIFY(dialog);
        ChatController &controller = s.chat.controller();
        const QString other = waitTask(controller.newConversation(s.chat.profileId));
        s.quiet();
        QSignalSpy composerSpy(s.composer(), &Composer::chatViewChanged);
        QSignalSpy screenSpy(s.screen, &ChatScreen::activityChanged);

        s.chat.server.setChatReply(FakeReply::never());
        (void)controller.send(other, QStringLiteral("Write a lot"));
        QTRY_VERIFY(controller.state().isStreaming(other));
        // Gives a wrong reaction time to show; a count of zero taken before queued work has run
        // would prove little.
        settle();
        QCOMPARE(composerSpy.count(), 0);
        QCOMPARE(screenSpy.count(), 0);
        QVERIFY(!s.composer()->blocked());
        // Compacting this chat stays possible, whereas a reply of its own turns the button off, as
        // the test above shows.
        QVERIFY(dialog->findChild<QPushButton *>(QStringLiteral("compactNow"))->isEnabled());
        controller.stop(other);
        QTRY_VERIFY(!controller.state().isBusy(other));
        // The end of the other chat's reply is a change of state too, so the counts are taken once
        // more after it.
        settle();
        QCOMPARE(composerSpy.count(), 0);
        QCOMPARE(screenSpy.count(), 0);
    }
};

QTEST_MAIN(TstConversationSettingsGui)
#include "tst_conversation_settings_gui.moc"
