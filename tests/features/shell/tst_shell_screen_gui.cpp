// The shell over a real store: onboarding, workspace, new chats, the sidebar's width and visibility.
#include "screenshots.h"
#include "shell_fixture.h"

#include "agents/agent_panels.h"
#include "core/terminal/terminal_session.h"
#include "features/agents/agents_panel.h"
#include "features/agents/transcript_panel.h"
#include "core/state/conversation_providers.h"
#include "features/chat/header/chat_header.h"
#include "ui/question_card.h"
#include "features/notes/notes_panel.h"
#include "features/terminal/terminal_registry.h"
#include "ui/dialog_host.h"
#include "features/chat/chat_screen.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/profiles/profile_editor.h"
#include "features/shell/no_conversation.h"
#include "features/shell/shell_screen.h"
#include "features/shell/sidebar.h"
#include "features/shell/sidebar_layout.h"
#include "features/shell/chat_lists.h"
#include "features/shell/workspace.h"
#include "test_env.h"
#include "visible_child.h"
#include "ui/theme.h"
#include "shell_shot.h"
#include "database_settled.h"
#include "features/shell/sidebar_search.h"
#include "held_store.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <csignal>

using namespace kv;
using namespace kv::test;

namespace {

// Gives an empty string while the chat area holds something other than a chat screen, such as the
// placeholder, so a test can poll it while the area is being replaced.
QString shownConversation(Workspace *workspace)
{
    auto *screen = qobject_cast<ChatScreen *>(workspace->chatArea());
    return screen ? screen->conversationId() : QString();
}

} // namespace

// Each test builds its own store and window, changes one of them, and checks the effect on the
// other. Changes that travel through the event loop are polled with the QTRY macros; a plain
// QCOMPARE is used where the value must already be in place. The tests declare the fixture or
// provider scope before the window, so the window is destroyed first and never outlives the store
// it reads.
class TestShellScreen : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ShellScreen> show()
    {
        auto shell = std::make_unique<ShellScreen>();
        shell->resize(1100, 740);
        shell->show();
        return shell;
    }

    // Waits up to ten seconds for the workspace to exist and to be the current page. The outcome
    // of the wait is dropped: with no workspace the result is null, so callers check the pointer
    // before using it.
    static Workspace *workspaceOf(ShellScreen &shell)
    {
        (void)QTest::qWaitFor([&shell] { return shell.workspace() && shell.currentPage() == shell.workspace(); },
                              10000);
        return shell.workspace();
    }

    // The onboarding card's own ground, in its left padding: the theme's raised colour.
    static QColor onboardingGround(ShellScreen &shell, const QString &shot)
    {
        auto *card = visibleChild<QWidget>(&shell, QStringLiteral("kvOnboardingCard"));
        if (!card)
            return {};
        // Six pixels in from the left edge at half height keeps the sample off the card's border
        // and its text. When no card is visible the function has already returned an invalid
        // colour.
        return screenshot(card, shot).pixelColor(6, card->height() / 2);
    }

    // A missing setting and an empty one both come back as an empty string, so comparing with
    // QString() means that no width is stored.
    static QString storedWidth(ShellFixture &f) { return f.storedSetting(QStringLiteral("ui.sidebarWidth")).value_or(QString()); }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        // The theme is set once for the whole run, so a test that changes it has to put the dark
        // one back.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    void onboardingUntilTheFirstProfile()
    {
        ShellFixture f;
        auto shell = show();
        QTRY_VERIFY(visibleChild<QWidget>(shell.get(), QStringLiteral("kvOnboardingCard")));
        QCOMPARE(shell->workspace(), nullptr);
        auto *title = shell->findChild<QLabel *>(QStringLiteral("kvOnboardingTitle"));
        QCOMPARE(title->text(), QStringLiteral("Welcome to Korvane"));
        QCOMPARE(shell->findChild<QLabel *>(QStringLiteral("kvOnboardingText"))->accessibleName(),
                 QStringLiteral("Add a connection to a model server on your Tailscale network. The API key goes to "
                                "the system keyring and nowhere else."));
        QCOMPARE(shell->findChild<QPushButton *>(QStringLiteral("kvAddConnection"))->text(),
                 QStringLiteral("Add connection"));
        shootShell(shell.get(), QStringLiteral("shell_onboarding_dark.png"), KvColors::dark());
        QCOMPARE(onboardingGround(*shell, QStringLiteral("onboarding_card_dark.png")).rgb(), KvColors::dark().raised.rgb());
        QTest::mouseClick(shell->findChild<QPushButton *>(QStringLiteral("kvAddConnection")), Qt::LeftButton);
        // The editor is looked up under the shell's window, not in a window of its own, and is
        // polled for because it opens in answer to the click.
        QTRY_VERIFY(shell->window()->findChild<ProfileEditor *>());
        QTest::keyClick(shell->window()->findChild<ProfileEditor *>(), Qt::Key_Escape);
        QTRY_VERIFY(!shell->window()->findChild<ProfileEditor *>());

        // Saving a profile anywhere brings the workspace; removing the last one brings the card back.
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        // The profile was written straight to the store, not through the editor closed above, so
        // the shell must be following the store to get here.
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QVERIFY(workspace->isVisible());
        // This was the only profile. Once the shell drops its workspace the local pointer is
        // stale, so the last check asks the shell again.
        waitTask(f.db()->deleteProfile(profile));
        QTRY_VERIFY(visibleChild<QWidget>(shell.get(), QStringLiteral("kvOnboardingCard")));
        QTRY_COMPARE(shell->workspace(), nullptr);
    }

    void aDatabaseThatCannotOpenIsReported()
    {
        QTemporaryDir dir;
        // A plain file stands where the data folder should be. No folder can be made beneath a
        // file, so the database cannot be created there. The variable is set before the scope and
        // the window exist, so both start with it.
        const QString blocker = dir.filePath(QStringLiteral("not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", blocker.toLocal8Bit());
        ProviderScope scope;
        auto shell = show();
        QLabel *error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = visibleChild<QLabel>(shell.get(), QStringLiteral("kvShellError"))), 10000);
        QVERIFY2(error->text().startsWith(QStringLiteral("Database error: ")), qPrintable(error->text()));
        // Longer than the prefix alone: the cause has to be shown as well.
        QVERIFY(error->text().size() > QStringLiteral("Database error: ").size());
    }

    // A file that is not a database: the whole error, wrapped over the lines it needs in a narrow window.
    void aDamagedStoreShowsItsWholeError()
    {
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
        // The temporary folder starts empty, so the database's parent folders have to be made
        // before a file can be put at its path.
        QDir().mkpath(QFileInfo(AppDatabase::defaultPath()).absolutePath());
        QFile file(AppDatabase::defaultPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 8192 bytes of the letter x lack the header that SQLite expects, so opening fails with
        // the message checked below.
        file.write(QByteArray(8192, 'x'));
        file.close();
        ProviderScope scope;
        // Built by hand because show() uses a width of 1100, at which the message might fit on one
        // line.
        auto shell = std::make_unique<ShellScreen>();
        shell->resize(240, 500);
        shell->show();
        QLabel *error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = visibleChild<QLabel>(shell.get(), QStringLiteral("kvShellError"))), 10000);
        QVERIFY2(error->text().startsWith(QStringLiteral("Database error: ")), qPrintable(error->text()));
        QVERIFY2(error->text().endsWith(QStringLiteral("file is not a database")), qPrintable(error->text()));
        // Leaves 48 px beside the text in all: in a 240 px window the label may be at most 192 px
        // wide. Polled because the layout may still be settling.
        QTRY_VERIFY(error->width() <= shell->width() - 48);
        // Measures the same text at the label's real width, with wrapping on and a height of 10000
        // so that the rectangle can grow as far as it needs.
        const QRect needed = error->fontMetrics().boundingRect(QRect(0, 0, error->width(), 10000),
                                                               Qt::TextWordWrap | Qt::AlignCenter, error->text());
        // Guards the next check: if the text fitted on one line, a tall enough label would say
        // nothing about wrapping.
        QVERIFY2(needed.height() > error->fontMetrics().lineSpacing(), "the text does not need wrapping at this width");
        QVERIFY2(error->height() >= needed.height(),
                 qPrintable(QStringLiteral("%1 px shown of %2").arg(error->height()).arg(needed.height())));
    }

    // Makes one chat from the placeholder and a second from the sidebar, then goes back to the
    // first by its row. At each step the open id, the screen shown and the list must agree, and
    // the screen left behind must be destroyed.
    void newChatOpensAFreshChatScreen()
    {
        ShellFixture f;
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        auto *placeholder = qobject_cast<NoConversation *>(workspace->chatArea());
        QVERIFY(placeholder);
        auto *title = placeholder->findChild<QLabel *>(QStringLiteral("kvNoConversationTitle"));
        QTRY_COMPARE(title->text(), QStringLiteral("What shall we work on?"));
        auto *shortcuts = placeholder->findChild<QPushButton *>(QStringLiteral("kvShortcutsHelp"));
        QCOMPARE(shortcuts->text(), QStringLiteral("Keyboard shortcuts  Ctrl+/"));
        shootShell(shell.get(), QStringLiteral("shell_no_conversation_dark.png"), KvColors::dark());

        auto *newChat = placeholder->findChild<QPushButton *>(QStringLiteral("kvPlaceholderNewChat"));
        QTRY_VERIFY(newChat->isVisible());
        QTest::mouseClick(newChat, Qt::LeftButton);
        QTRY_VERIFY(f.openId());
        const QString first = *f.openId();
        QTRY_COMPARE(shownConversation(workspace), first);
        QCOMPARE(f.conversation(first)->profileId, profile);
        ChatLists *list = workspace->sidebar()->chatLists();
        // Returns the model's row numbers of the chats, leaving out rows of other kinds, so the
        // first chat need not be row 0. The numbers are worked out afresh on each call because
        // rows move when chats are added or renamed.
        const auto chatRows = [list] {
            QList<int> rows;
            for (int i = 0; i < list->chatModel()->rowCount(); ++i)
                if (list->chatModel()->row(i).kind == ChatListRow::Kind::Chat)
                    rows << i;
            return rows;
        };
        QTRY_COMPARE(chatRows().size(), 1);
        QCOMPARE(list->chatModel()->row(chatRows().at(0)).text, QStringLiteral("New chat"));
        QVERIFY(list->chatModel()->row(chatRows().at(0)).selected);

        // The sidebar's button makes another; the chat area gets a new screen for it.
        QPointer<QWidget> firstScreen = workspace->chatArea();
        QTest::mouseClick(workspace->sidebar()->findChild<QPushButton *>(QStringLiteral("kvNewChat")), Qt::LeftButton);
        QTRY_VERIFY(f.openId() != std::optional(first));
        const QString second = *f.openId();
        QTRY_COMPARE(shownConversation(workspace), second);
        QTRY_VERIFY(!firstScreen);
        QTRY_COMPARE(chatRows().size(), 2);
        // The chat left behind keeps none of its rows; the shown one does.
        QTRY_VERIFY(!ProviderContainer::current().contains(messagesProvider(first)));
        // Shows that the check above is not passing merely because message providers are dropped
        // for every chat.
        QVERIFY(ProviderContainer::current().contains(messagesProvider(second)));

        // A click in the list opens that chat again.
        waitTask(f.db()->renameConversation(first, QStringLiteral("Older")));
        // The first chat was in second place or tied until now; polling the top chat row for its
        // new name also waits until the list has its final order, so the click below lands on the
        // right row.
        QTRY_COMPARE(list->chatModel()->row(chatRows().at(0)).text, QStringLiteral("Older"));
        // Item views take mouse events on their viewport, and visualRect() gives viewport
        // coordinates, so the click goes there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->chatModel()->index(chatRows().at(0))).center());
        QTRY_COMPARE(f.openId(), std::optional(first));
        QTRY_COMPARE(shownConversation(workspace), first);
        // Waits for the messages to load so that the screenshot shows the finished state.
        QTRY_VERIFY(messagesProvider(first).read().hasValue());
        shootShell(shell.get(), QStringLiteral("shell_workspace_dark.png"), KvColors::dark());
    }

    void aMessageInANewChatStreamsItsReply()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        // The reply is set up before anything is sent. It comes as two pieces of text, which join
        // to "Hello from the server", and a last chunk that carries only the stop reason.
        f.server.replyChat(FakeModelServer::stream({FakeModelServer::contentChunk(QStringLiteral("Hello ")),
                                                    FakeModelServer::contentChunk(QStringLiteral("from the server")),
                                                    FakeModelServer::deltaChunk(nlohmann::ordered_json::object(), "stop")},
                                                   30));
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        auto *newChat = workspace->chatArea()->findChild<QPushButton *>(QStringLiteral("kvPlaceholderNewChat"));
        QTRY_VERIFY(newChat && newChat->isVisible());
        QTest::mouseClick(newChat, Qt::LeftButton);
        ChatScreen *screen = nullptr;
        QTRY_VERIFY((screen = qobject_cast<ChatScreen *>(workspace->chatArea())));
        QCOMPARE(std::optional(screen->conversationId()), f.openId());

        waitTask(screen->send(QStringLiteral("Hi")));
        // Looks through the transcript for the joined text with the status Complete. A partly
        // streamed reply fails on the text, and a full text still marked as streaming fails on the
        // status.
        const auto replyShown = [screen] {
            auto *source = screen->transcriptSource();
            for (const QString &key : source->keys()) {
                const MessageTileData &d = source->messageData(source->indexOf(key));
                if (d.content == QStringLiteral("Hello from the server") && d.status == MessageStatus::Complete)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(replyShown());
        // Exactly one request: a repeated send would give the same reply on screen but fail here.
        QCOMPARE(f.server.chatRequests().size(), 1);
        shootShell(shell.get(), QStringLiteral("shell_chat_dark.png"), KvColors::dark());
    }

    void storedWidthIsReadAndHeld_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<double>("width");
        // The null string stands for a setting that is absent, while the next row stores an empty
        // one. Both must give the default of 260.
        QTest::newRow("missing") << QString() << 260.0;
        QTest::newRow("empty") << "" << 260.0;
        QTest::newRow("word") << "abc" << 260.0;
        QTest::newRow("narrow") << "150" << 200.0;
        QTest::newRow("wide") << "900" << 460.0;
        QTest::newRow("far too wide") << "1000" << 460.0;
        QTest::newRow("fraction") << "287.5" << 287.5;
    }

    // Checks the parsing on a bare map first, then in a window. Text that is no number gives 260,
    // and numbers are held between 200 and 460: "150" becomes 200 and "900" becomes 460, while
    // "287.5" is kept as it is.
    void storedWidthIsReadAndHeld()
    {
        QFETCH(QString, stored);
        QFETCH(double, width);
        SettingsMap map;
        // isNull() and not isEmpty(), so that the "empty" row really puts an empty value in the
        // map.
        if (!stored.isNull())
            map.insert(QStringLiteral("ui.sidebarWidth"), stored);
        QCOMPARE(sidebarWidthFrom(map), width);

        // The window part needs a stored value and a whole number of pixels, so the "missing" and
        // "fraction" rows end here. "Empty" and "word" go on and must show a sidebar of 260 px.
        if (stored.isNull() || width != std::round(width))
            return;
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarWidth"), stored));
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_COMPARE(workspace->sidebar()->width(), int(width));
    }

    // With nothing stored each drag starts from 260. For the first row 260 + 20 + 7.5 = 287.5,
    // stored as "288"; for the second 260 + 27.4 = 287.4, stored as "287".
    void dragStoresTheRoundedWidthAtTheEnd_data()
    {
        QTest::addColumn<QList<double>>("deltas");
        QTest::addColumn<QString>("stored");
        QTest::newRow("half rounds up") << QList<double>{20, 7.5} << "288";
        QTest::newRow("below half rounds down") << QList<double>{27.4} << "287";
        QTest::newRow("far left stops at 200") << QList<double>{-500, -500} << "200";
        QTest::newRow("far right stops at 460") << QList<double>{900} << "460";
        // Shows that each step is held to the limits, not just the end result: 260 - 500 stops at
        // 200, and 200 + 30 gives 230. Adding up the deltas first would give -210 and store "200".
        QTest::newRow("back from the stop") << QList<double>{-500, 30} << "230";
    }

    void dragStoresTheRoundedWidthAtTheEnd()
    {
        QFETCH(QList<double>, deltas);
        QFETCH(QString, stored);
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        // The drag waits for the settings to load, so the absent width is known to be absent and
        // not still on its way.
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        ResizeHandle *handle = workspace->resizeHandle();
        // The signal is emitted directly because a pointer moves in whole pixels and could not
        // produce steps such as 7.5 or 27.4.
        for (double delta : deltas)
            Q_EMIT handle->dragged(delta);
        // Nothing is stored while the drag goes on.
        settleDatabase(*f.db());
        QCOMPARE(storedWidth(f), QString());
        Q_EMIT handle->dragEnded();
        QTRY_COMPARE(storedWidth(f), stored);
        // The sidebar is laid out in whole pixels, so it must show the width rounded in the same
        // way as the stored text.
        QCOMPARE(workspace->sidebar()->width(), int(std::round(workspace->shownWidth())));
    }

    // The window closes while the dragged width is being written and a search is waiting for the
    // store: nothing reaches the gone widgets, and the width is stored all the same.
    void aWindowClosedWhileTheStoreWorksLosesNothing()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_VERIFY(settingsMapProvider.read().hasData());
        ResizeHandle *handle = workspace->resizeHandle();
        SearchResults *results = workspace->sidebar()->searchResults();
        {
            // While this object lives the store is held, so the width's write and the search both
            // stay pending when the window is destroyed. The end of the block lets the store go
            // on, with the widgets already gone.
            HeldStore held(*f.db());
            QVERIFY(held.holding());
            // From the default of 260 this gives the 300 expected in the store below.
            Q_EMIT handle->dragged(40);
            Q_EMIT handle->dragEnded();
            sidebarSearchProvider.notifier().set(QStringLiteral("parser"));
            results->searchNow();
            // The workspace, handle and results pointers are stale from here on and must not be
            // used again.
            shell.reset();
        }
        QTRY_COMPARE(storedWidth(f), QStringLiteral("300"));
        // Lets any late search answer be delivered before the test ends, so that a callback into a
        // destroyed widget would show up here.
        settleDatabase(*f.db());
    }

    // Uses real mouse events on the handle, unlike the tests that emit its signals, and so covers
    // the way from pointer movement to width: 300 + 40 = 340.
    void aPointerDragMovesTheSidebarAndTheDraggedWidthWins()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarWidth"), QStringLiteral("300")));
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_COMPARE(workspace->sidebar()->width(), 300);
        ResizeHandle *handle = workspace->resizeHandle();
        const QPoint start = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, start);
        QVERIFY(handle->isDragging());
        QTest::mouseMove(handle, start + QPoint(40, 0));
        QTRY_COMPARE(workspace->sidebar()->width(), 340);
        // The sidebar has already moved, but the store keeps the old width until the button is
        // released.
        QCOMPARE(storedWidth(f), QStringLiteral("300"));
        // The handle has moved along with the sidebar, so its own centre is under the pointer
        // again. Releasing at the old start plus 40 would, in the handle's new coordinates, be a
        // further move of 40 px.
        QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->rect().center());
        QVERIFY(!handle->isDragging());
        QTRY_COMPARE(storedWidth(f), QStringLiteral("340"));
        // A later change of the setting does not undo the user's drag.
        waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarWidth"), QStringLiteral("220")));
        settleDatabase(*f.db()); // the new value has been delivered to the workspace
        // Read once, after settling: polling would pass at once on the old width and could miss a
        // change to 220 that came later.
        QCOMPARE(workspace->sidebar()->width(), 340);
    }

    // Only the exact text "0" hides the sidebar. A missing value counts as visible, and so does
    // the word "false".
    void visibilityFollowsTheStoredFlag_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("visible");
        QTest::newRow("missing") << QString() << true;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("false") << "false" << true;
        QTest::newRow("0") << "0" << false;
    }

    void visibilityFollowsTheStoredFlag()
    {
        QFETCH(QString, stored);
        QFETCH(bool, visible);
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        if (!stored.isNull())
            waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarVisible"), stored));
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_COMPARE(workspace->sidebar()->isVisible(), visible);
        QCOMPARE(workspace->resizeHandle()->isVisible(), visible);
        // No chat is open, so the chat area is the placeholder, whose own toggle appears only
        // while the sidebar is hidden. That makes it the opposite of the sidebar and its handle.
        auto *toggle = workspace->chatArea()->findChild<SidebarToggleButton *>();
        QCOMPARE(toggle->isVisible(), !visible);
    }

    void theToggleHidesAndShowsTheSidebar()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_VERIFY(workspace->sidebar()->isVisible());

        // The task is waited for, so the stored value and the sidebar can be checked at once. The
        // click further down hands back no task, so its effects have to be polled.
        waitTask(sidebarVisibleProvider.notifier().toggle());
        QCOMPARE(f.storedSetting(QStringLiteral("ui.sidebarVisible")), std::optional(QStringLiteral("0")));
        QVERIFY(!workspace->sidebar()->isVisible());
        QVERIFY(!workspace->resizeHandle()->isVisible());
        auto *toggle = workspace->chatArea()->findChild<SidebarToggleButton *>();
        QTRY_VERIFY(toggle->isVisible());
        QCOMPARE(toggle->pos(), QPoint(8, 52));
        QCOMPARE(toggle->toolTip(), QStringLiteral("Show sidebar  Ctrl+Alt+S"));
        shootShell(shell.get(), QStringLiteral("shell_sidebar_hidden_dark.png"), KvColors::dark());

        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(f.storedSetting(QStringLiteral("ui.sidebarVisible")), std::optional(QStringLiteral("1")));
        QTRY_VERIFY(workspace->sidebar()->isVisible());
        // The text follows the sidebar's state even though the button itself is hidden again.
        QCOMPARE(toggle->toolTip(), QStringLiteral("Hide sidebar  Ctrl+Alt+S"));
        QVERIFY(!toggle->isVisible());
    }

    // With a chat open the toggle sits in the chat's header. Unlike the placeholder's button it is
    // shown in both states, and only its tooltip changes.
    void theChatHeaderCarriesTheSidebarToggle()
    {
        ShellFixture f;
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        f.open(f.addConversation(profile));
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        ChatScreen *screen = nullptr;
        // Waits for the header as well as for the screen, because the next lines use it without a
        // check of their own.
        QTRY_VERIFY((screen = qobject_cast<ChatScreen *>(workspace->chatArea())) && screen->header());
        ChatHeader *header = screen->header();
        auto *toggle = qobject_cast<SidebarToggleButton *>(header->sidebarToggle());
        QVERIFY(toggle);
        QTRY_VERIFY(toggle->isVisible());
        // First in the bar, the title after it.
        QCOMPARE(toggle->parentWidget(), header);
        QCOMPARE(toggle->x(), 12);
        // On the bar's middle line, like the menu button at the other end.
        QCOMPARE(toggle->y(), header->findChild<QWidget *>(QStringLiteral("chatMenuButton"))->y());
        // The title must begin beyond the button's last pixel, so the two cannot overlap.
        QVERIFY(header->titleLeft() > toggle->geometry().right());
        QCOMPARE(toggle->toolTip(), QStringLiteral("Hide sidebar  Ctrl+Alt+S"));

        // It stays in the header whether the sidebar is shown or not.
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(f.storedSetting(QStringLiteral("ui.sidebarVisible")), std::optional(QStringLiteral("0")));
        QTRY_VERIFY(!workspace->sidebar()->isVisible());
        QVERIFY(toggle->isVisible());
        QCOMPARE(toggle->x(), 12);
        QCOMPARE(toggle->toolTip(), QStringLiteral("Show sidebar  Ctrl+Alt+S"));
        shootShell(shell.get(), QStringLiteral("shell_chat_sidebar_hidden_dark.png"), KvColors::dark());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(f.storedSetting(QStringLiteral("ui.sidebarVisible")), std::optional(QStringLiteral("1")));
        QTRY_VERIFY(workspace->sidebar()->isVisible());
    }

    // Left to right after the chat: transcript rail, notes panel, agents panel. The sidebar's card
    // starts at the side inset: no title bar lies over the window here.
    void panelsInOrderAndNoTitleBarBand()
    {
        ShellFixture f;
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        f.open(f.addConversation(profile));
        // A second chat, of the agent kind, gives the transcript rail something to show; the first
        // stays open in the chat area.
        const QString agentChat = f.addConversation(profile, ConversationKind::Agent);
        auto shell = show();
        // Wide enough that every panel keeps its full width beside a chat of its least width.
        shell->resize(2100, 740);
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        QTRY_VERIFY(qobject_cast<ChatScreen *>(workspace->chatArea()));
        QCOMPARE(workspace->sidebar()->findChild<QWidget *>(QStringLiteral("kvProfileCard"))->y(), 12);

        QTest::mouseClick(workspace->sidebar()->findChild<QAbstractButton *>(QStringLiteral("kvNotesRow")), Qt::LeftButton);
        QTest::mouseClick(workspace->sidebar()->findChild<QAbstractButton *>(QStringLiteral("kvAgentsRow")), Qt::LeftButton);
        // The rail is opened through its state provider, while the other two panels are opened by
        // clicks on their sidebar rows.
        transcriptStateProvider.notifier().show(agentChat);
        QWidget *rail = nullptr;
        QWidget *notes = workspace->notesPanel();
        QWidget *agents = nullptr;
        // The rail and the agents panel are looked up again on each try, as they may not exist
        // until they are opened. The notes panel was fetched beforehand and only has to become
        // visible.
        QTRY_VERIFY((rail = workspace->findChild<TranscriptRail *>()) && rail->isVisible() && notes->isVisible()
                    && (agents = workspace->findChild<AgentsPanel *>()) && agents->isVisible());
        // Turns each widget's left edge into workspace coordinates, so positions can be compared
        // whatever their parents are.
        const auto left = [workspace](QWidget *w) { return w->mapTo(workspace, QPoint(0, 0)).x(); };
        // Polled until the rail has its full width; the positions below are read once and would be
        // wrong while it was still growing.
        QTRY_COMPARE(rail->width(), Workspace::kTranscriptRailWidth);
        QCOMPARE(notes->width(), Workspace::kNotesPanelWidth);
        QCOMPARE(agents->width(), Workspace::kAgentsPanelWidth);
        // Each after a 1 px divider.
        QCOMPARE(left(rail), left(workspace->chatArea()) + workspace->chatArea()->width() + 1);
        QCOMPARE(left(notes), left(rail) + rail->width() + 1);
        QCOMPARE(left(agents), left(notes) + notes->width() + 1);
        // The last panel ends exactly at the workspace's right edge, with no divider or gap after
        // it.
        QCOMPARE(left(agents) + agents->width(), workspace->width());
    }

    // The chat's shell, opened with Ctrl+`, ends when the chat is deleted from its menu; a chat
    // deleted by any other writer ends its shell too.
    void deletingAChatEndsItsShell()
    {
        ShellFixture f;
        // zsh reads its startup files from ZDOTDIR. An empty .zshrc there keeps the user's own
        // settings out and stops the first-run questions zsh asks when it finds no startup file.
        // It has to be set before the shell starts, since the child process takes its environment
        // at that moment.
        QTemporaryDir shellHome;
        QFile rc(shellHome.filePath(QStringLiteral(".zshrc")));
        QVERIFY(rc.open(QIODevice::WriteOnly));
        rc.close();
        qputenv("ZDOTDIR", shellHome.path().toLocal8Bit());
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        const QString chat = f.addConversation(profile);
        f.open(chat);
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        ChatScreen *screen = nullptr;
        QTRY_VERIFY((screen = qobject_cast<ChatScreen *>(workspace->chatArea())) && screen->header());
        // Sent to the window and not to a widget, so the key goes through shortcut handling as a
        // typed one would.
        QTest::keyClick(shell->windowHandle(), Qt::Key_QuoteLeft, Qt::ControlModifier);
        std::shared_ptr<TerminalSession> session;
        // A session can be registered before its process is running, so the wait also asks for a
        // positive process id.
        QTRY_VERIFY_WITH_TIMEOUT((session = terminalRegistryProvider.notifier().get(chat)) && session->pid() > 0, 30000);
        const pid_t pid = pid_t(session->pid());
        // Only the number is kept. Holding the shared pointer would keep the session alive after
        // the registry had dropped it, and the process might then never end.
        session.reset();

        QTest::mouseClick(screen->header()->findChild<QWidget *>(QStringLiteral("chatMenuButton")), Qt::LeftButton);
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = screen->header()->findChild<QMenu *>(QStringLiteral("chatMenu"))) && menu->isVisible());
        QAction *remove = nullptr;
        // The entry is found by its data and not by its label, so a change of wording does not
        // break the test.
        for (QAction *a : menu->actions())
            if (a->data().toString() == QLatin1String("delete"))
                remove = a;
        QVERIFY(remove);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(remove).center());
        QuestionCard *question = nullptr;
        // The menu entry only opens a question; nothing is deleted until its own button is
        // clicked.
        QTRY_VERIFY((question = qobject_cast<QuestionCard *>(DialogHost::of(shell.get())->topCard())));
        QTest::mouseClick(question->button(QStringLiteral("delete")), Qt::LeftButton);

        QTRY_COMPARE(f.conversation(chat), std::nullopt);
        QTRY_VERIFY(!terminalRegistryProvider.notifier().get(chat));
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that has
        // not been reaped still counts as existing, so this passes only once the shell has been
        // cleaned up too.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
        QVERIFY(terminalRegistryProvider.read().isEmpty());

        // A chat deleted elsewhere (another computer's delete arriving by sync) ends its shell too.
        const QString otherChat = f.addConversation(profile);
        // Opened through the registry with no chat screen for it, so the ending below cannot
        // depend on one. The returned pointer is gone by the end of the statement, and only the
        // process id is kept.
        const qint64 otherPid = terminalRegistryProvider.notifier().open(otherChat, shellHome.path())->pid();
        QVERIFY(otherPid > 0);
        waitTask(f.db()->deleteConversation(otherChat));
        QTRY_VERIFY(!terminalRegistryProvider.notifier().get(otherChat));
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(otherPid), 0) != 0, 10000);
    }

    void lightTheme()
    {
        ShellFixture f;
        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        // Three chats fill the list, the last with a title too long for the sidebar, so the
        // screenshot also shows how such a title is drawn.
        for (const char *title : {"Fix the build", "Notes on the parser", "A much longer title that does not fit the sidebar"}) {
            const QString id = f.addConversation(profile);
            waitTask(f.db()->renameConversation(id, QString::fromLatin1(title)));
        }
        auto shell = show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        ChatListModel *rows = workspace->sidebar()->chatLists()->chatModel();
        // Only rows of the Chat kind are counted, since the model can hold other rows as well.
        QTRY_COMPARE(std::count_if(rows->rows().begin(), rows->rows().end(),
                                   [](const ChatListRow &r) { return r.kind == ChatListRow::Kind::Chat; }),
                     3);
        // The theme changes while the window is already open, so the screenshot shows widgets that
        // had to pick up new colours after being built in the dark ones.
        applyKvTheme(kvThemeData(Brightness::Light));
        shootShell(shell.get(), QStringLiteral("shell_workspace_light.png"), KvColors::light());
        // Removing the only profile brings back the onboarding card, this time made under the
        // light theme, so its ground must have the light raised colour.
        waitTask(f.db()->deleteProfile(profile));
        QTRY_VERIFY(visibleChild<QWidget>(shell.get(), QStringLiteral("kvOnboardingCard")));
        shootShell(shell.get(), QStringLiteral("shell_onboarding_light.png"), KvColors::light());
        QCOMPARE(onboardingGround(*shell, QStringLiteral("onboarding_card_light.png")).rgb(), KvColors::light().raised.rgb());
        // The theme is shared by the whole program and outlives this window, so the one set in
        // initTestCase is put back.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }
};

// Creates a full QApplication, which widgets need, unlike the main used for the test of settings
// and search.
QTEST_MAIN(TestShellScreen)
#include "tst_shell_screen_gui.moc"
