// The whole window by keyboard alone, from the first start to Ctrl+Q: Tab, Shift+Tab, the arrows,
// Return, Space and the shortcuts on the real controls. At every stop the test knows which control
// has the focus and finds the ring's colour on that control's border in a shot of the window.
#include "drain_events.h"
#include "screenshots.h"
#include "shell_fixture.h"

#include "app.h"
#include "main_window.h"
#include "core/platform/app_exit.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "features/chat/composer/composer_field.h"
#include "features/settings/settings_dialog.h"
#include "features/shell/chat_lists.h"
#include "features/shell/sidebar_search.h"
#include "features/tools/permission_sheet.h"
#include "test_env.h"
#include "tools/test_runner/test_runner_tool.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

QWidget *focused() { return QApplication::focusWidget(); }

QString focusName()
{
    return focused() ? focused()->objectName() : QString();
}

QWidget *g_window = nullptr;

// Presses Tab (at the window while nothing has the focus) until the named control has the focus;
// false after a full round without it.
bool tabTo(const QString &name, Qt::Key key = Qt::Key_Tab)
{
    for (int i = 0; i < 120; ++i) {
        // A person's next key comes after what the last one started (a card placing its first focus).
        kv::test::drainEvents();
        if (focusName() == name)
            return true;
        QTest::keyClick(focused() ? focused() : g_window, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    }
    return false;
}

// Where the ring of a control is drawn, in window coordinates.
QRect boxOf(const QWidget *w)
{
    return QRect(w->mapTo(g_window, QPoint(0, 0)), w->size());
}

QRect rowBox(QListView *list)
{
    const QRect r = list->visualRect(list->currentIndex());
    return QRect(list->viewport()->mapTo(g_window, r.topLeft()), r.size());
}

// Filled buttons carry the ring inside, in their text colour; everything else in the accent.
QColor ringColour(const QWidget *w)
{
    const QString kind = w->property("kvButton").toString();
    if (kind == QLatin1String("filled"))
        return KvTheme::kv().onAccent;
    if (kind == QLatin1String("filledDanger"))
        return Qt::white;
    return KvTheme::kv().accent;
}

// The ring's colour on the box's left, top and bottom border (a scroll bar may cover the right
// one), read from a shot of the window; an empty text when it is there, else which border lacks it.
QString ringMissing(QRect box, QColor colour)
{
    const QImage shot = g_window->grab().toImage();
    const auto near = [&shot, &colour](int x, int y) {
        if (!shot.rect().contains(x, y))
            return false;
        const QColor c = shot.pixelColor(x, y);
        return qAbs(c.red() - colour.red()) <= 12 && qAbs(c.green() - colour.green()) <= 12
            && qAbs(c.blue() - colour.blue()) <= 12;
    };
    // A 2 px line drawn just inside the box, or 2 px further in on a filled button.
    const auto across = [&near](int from, int fixed, bool horizontal) {
        for (int d = -1; d <= 5; ++d)
            if (horizontal ? near(from + d, fixed) : near(fixed, from + d))
                return true;
        return false;
    };
    const auto acrossBack = [&near](int from, int fixed) {
        for (int d = -1; d <= 5; ++d)
            if (near(fixed, from - d))
                return true;
        return false;
    };
    if (!across(box.left(), box.center().y(), true))
        return QStringLiteral("no ring on the left border of (%1,%2 %3x%4)").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height());
    if (!across(box.top(), box.center().x(), false))
        return QStringLiteral("no ring on the top border");
    if (!acrossBack(box.bottom(), box.center().x()))
        return QStringLiteral("no ring on the bottom border");
    return {};
}

QString ringMissing(QWidget *w)
{
    return ringMissing(boxOf(w), ringColour(w));
}

#define VERIFY_RING(expr)                                                                                            \
    do {                                                                                                             \
        const QString missing = (expr);                                                                              \
        QVERIFY2(missing.isEmpty(), qPrintable(missing));                                                            \
    } while (false)

// Any window besides the main one, a menu or a tooltip that shows during the walk: a widget shown
// before it had a parent, which takes the activation from the main window.
class StrayWindows : public QObject {
public:
    QStringList shown;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            const Qt::WindowType type = w->windowType();
            if (w->isWindow() && w != g_window && type != Qt::Popup && type != Qt::ToolTip)
                shown << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('/') + w->objectName();
        }
        return false;
    }
};

FakeReply commandCall(const QString &command)
{
    return FakeModelServer::stream(
        {FakeModelServer::toolCallChunk(0, QStringLiteral("call_cmd"), QStringLiteral("run_command"),
                                        QStringLiteral("{\"command\":\"%1\"}").arg(command)),
         FakeModelServer::deltaChunk(FakeModelServer::Json::object(), "tool_calls")});
}

FakeReply answer(const QString &text)
{
    return FakeModelServer::stream(
        {FakeModelServer::contentChunk(text), FakeModelServer::deltaChunk(FakeModelServer::Json::object(), "stop")});
}

int rowOf(ChatLists *list, const QString &conversationId)
{
    for (int i = 0; i < list->chatModel()->rowCount(); ++i) {
        const ChatListRow &r = list->chatModel()->row(i);
        if (r.kind == ChatListRow::Kind::Chat && r.key == conversationId)
            return i;
    }
    return -1;
}

// Arrows inside the list until the keyboard's row is the chat's.
bool arrowTo(ChatLists *list, const QString &conversationId)
{
    const int target = rowOf(list, conversationId);
    for (int i = 0; i < 20 && list->currentIndex().row() != target; ++i)
        QTest::keyClick(list, list->currentIndex().row() < target ? Qt::Key_Down : Qt::Key_Up);
    return target >= 0 && list->currentIndex().row() == target;
}

} // namespace

class TestKeyboardWalk : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        MethodChannel::named(QString::fromLatin1(kNativeChannelName)).setMethodCallHandler({});
    }

    void firstStartToQuit()
    {
        ShellFixture f;
        QTemporaryDir project;
        QProcess git;
        git.setWorkingDirectory(project.path());
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
        QVERIFY(git.waitForFinished());
        QList<int> exits;
        setExitFunction([&exits](int code) { exits << code; });

        // The program's own window: closing it is the exit request.
        auto window = std::make_unique<host::MainWindow>();
        new KorvaneApp(window.get());
        window->resize(1200, 800);
        g_window = window.get();
        StrayWindows strays;
        qApp->installEventFilter(&strays);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        DialogHost *host = DialogHost::of(window.get());
        // Keys go where the focus is, or to the window when nothing has it.
        const auto target = [&window]() -> QWidget * { return focused() ? focused() : window.get(); };

        // The disclaimer: Tab stops on its text first (keys scroll it), then walks past "Quit" to
        // the accepting button; Space presses it.
        QTRY_VERIFY_WITH_TIMEOUT(host->topCard() && host->topCard()->objectName() == QLatin1String("kvDisclaimer"), 10000);
        QVERIFY(tabTo(QStringLiteral("kvDisclaimerText")));
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(tabTo(QStringLiteral("kvDisclaimerAccept")));
        QVERIFY(host->topCard()->isAncestorOf(focused()));
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-01-disclaimer.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(f.storedSetting(QStringLiteral("disclaimer.acceptedVersion")).has_value(), 10000);

        // No connection yet: the onboarding card's button opens the editor.
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QWidget *>(QStringLiteral("kvAddConnection"))
                                     && window->findChild<QWidget *>(QStringLiteral("kvAddConnection"))->isVisible(),
                                 10000);
        QVERIFY(tabTo(QStringLiteral("kvAddConnection")));
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-02-onboarding.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == QLatin1String("profileEditor"));
        QVERIFY(tabTo(QStringLiteral("name")));
        VERIFY_RING(ringMissing(focused()));
        QTest::keyClicks(focused(), QStringLiteral("Local"));
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focusName(), QStringLiteral("baseUrl"));
        QTest::keyClick(focused(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(focused(), f.server.baseUrl().toString());
        QVERIFY(tabTo(QStringLiteral("save")));
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-03-profile-editor.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(profilesProvider.read().valueOr({}).size() == 1, 10000);
        QTRY_COMPARE(host->openCount(), 0);

        // Ctrl+N: a new chat, its composer focused. Tab leaves the composer and Shift+Tab comes back,
        // without a tab character in the text; the card shows the ring once Shift+Tab brought it.
        QTest::keyClick(target(), Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(activeConversationIdProvider.read().has_value(), 10000);
        const QString first = *activeConversationIdProvider.read();
        ConversationPatch change;
        change.projectPath = std::optional<QString>(QFileInfo(project.path()).absoluteFilePath());
        waitTask(f.db()->updateConversation(first, change));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ComposerField *>(focused()), 10000);
        auto *composer = qobject_cast<ComposerField *>(focused());
        QCOMPARE(focusName(), QStringLiteral("composerField"));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-04-new-chat.png")));
        QTest::keyClicks(composer, QStringLiteral("Please zebra-check the build"));
        QTest::keyClick(composer, Qt::Key_Tab);
        QVERIFY(focused() && focused() != composer);
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-05-tab-out-of-composer.png")));
        QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(), composer);
        QCOMPARE(composer->toPlainText(), QStringLiteral("Please zebra-check the build"));
        VERIFY_RING(ringMissing(boxOf(composer->parentWidget()), KvTheme::kv().accent));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-06-composer-by-shift-tab.png")));

        // Return sends; the model asks to run a command and the sheet asks. Tab shows where the
        // focus is; Space on "Deny" answers no and the command never runs.
        f.server.replyChat(commandCall(QStringLiteral("touch made-by-model")));
        f.server.setChatReply(answer(QStringLiteral("Understood, not running it.")));
        QTest::keyClick(composer, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(host->topCard() && qobject_cast<PermissionSheet *>(host->topCard()), 15000);
        QVERIFY(tabTo(QStringLiteral("deny")));
        QVERIFY(host->topCard()->isAncestorOf(focused()));
        VERIFY_RING(ringMissing(focused()));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-07-permission-deny.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.chatRequests().size(), 2, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.controller().isBusy(first), 15000);
        QVERIFY(!QFileInfo::exists(project.filePath(QStringLiteral("made-by-model"))));
        QTRY_COMPARE(host->openCount(), 0);

        // Ctrl+N and at once Ctrl+K: the new chat's composer, built when its row arrives, leaves
        // the focus in the search field the user went to.
        QTest::keyClick(target(), Qt::Key_N, Qt::ControlModifier);
        QTest::keyClick(target(), Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(activeConversationIdProvider.read() != first, 10000);
        const QString second = *activeConversationIdProvider.read();
        QTRY_VERIFY_WITH_TIMEOUT(composer = window->findChild<ComposerField *>(), 10000);
        QTRY_VERIFY(composer->isVisible());
        QCOMPARE(focusName(), QStringLiteral("kvSearchEdit"));
        VERIFY_RING(ringMissing(boxOf(focused()->parentWidget()), KvTheme::kv().accent));
        // The word, Down into the results, Return opens the first chat.
        QTest::keyClicks(focused(), QStringLiteral("zebra"));
        auto *results = window->findChild<SearchResults *>();
        QTRY_VERIFY_WITH_TIMEOUT(results->isVisible() && results->resultsModel()->rowCount() >= 2, 10000);
        QTest::keyClick(focused(), Qt::Key_Down);
        QCOMPARE(focused(), results);
        QCOMPARE(results->currentIndex().row(), 0);
        VERIFY_RING(ringMissing(rowBox(results), KvTheme::kv().accent));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-08-search-result.png")));
        QTest::keyClick(results, Qt::Key_Return);
        QTRY_COMPARE(activeConversationIdProvider.read(), std::optional<QString>(first));

        // Emptying the search brings the chat list back; it is the next Tab stop. It starts on the
        // open chat, the arrows move inside it and Return opens the chat there.
        QTest::keyClick(target(), Qt::Key_K, Qt::ControlModifier);
        QTRY_COMPARE(focusName(), QStringLiteral("kvSearchEdit"));
        QTest::keyClick(focused(), Qt::Key_Backspace);
        auto *list = window->findChild<ChatLists *>();
        QTRY_VERIFY(list->isVisible());
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), list);
        QCOMPARE(list->currentIndex().row(), rowOf(list, first));
        VERIFY_RING(ringMissing(rowBox(list), KvTheme::kv().accent));
        QVERIFY(arrowTo(list, second));
        QCOMPARE(focused(), list);
        VERIFY_RING(ringMissing(rowBox(list), KvTheme::kv().accent));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-09-chat-list.png")));
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_COMPARE(activeConversationIdProvider.read(), std::optional<QString>(second));
        // Opened from the list, the chat is ready for typing.
        QTRY_VERIFY(qobject_cast<ComposerField *>(focused()));
        // One stop: Shift+Tab reaches the list, one Tab leaves it, Shift+Tab is back.
        QVERIFY(tabTo(list->objectName(), Qt::Key_Backtab));
        QTest::keyClick(list, Qt::Key_Tab);
        QVERIFY(focused() && focused() != list && !list->isAncestorOf(focused()));
        QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);
        QCOMPARE(list->currentIndex().row(), rowOf(list, second));
        QVERIFY(arrowTo(list, first));
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_COMPARE(activeConversationIdProvider.read(), std::optional<QString>(first));
        QTRY_VERIFY(qobject_cast<ComposerField *>(focused()));

        // Ctrl+, opens the settings; the Tools tab's test command is typed, saved with Return, and
        // the field keeps the focus and the text for the next edit, in the active window.
        QTest::keyClick(target(), Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(qobject_cast<SettingsDialog *>(host->topCard()));
        // The rail is one group: Tab lands on its chosen entry, Down walks to the others.
        QVERIFY2(tabTo(QStringLiteral("rail_general")), qPrintable(focusName()));
        for (int i = 0; i < 12 && focusName() != QLatin1String("rail_tools"); ++i)
            QTest::keyClick(focused(), Qt::Key_Down);
        QCOMPARE(focusName(), QStringLiteral("rail_tools"));
        VERIFY_RING(ringMissing(focused()));
        QTest::keyClick(focused(), Qt::Key_Space);
        QVERIFY(tabTo(QStringLiteral("testCommand")));
        auto *command = qobject_cast<QLineEdit *>(focused());
        QVERIFY(command);
        VERIFY_RING(ringMissing(command));
        QTest::keyClicks(command, QStringLiteral("make check"));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-10-settings-field.png")));
        QTest::keyClick(command, Qt::Key_Return);
        const QString key = TestRunnerKeys::command(QFileInfo(project.path()).absoluteFilePath());
        QTRY_COMPARE(f.storedSetting(key), std::optional<QString>(QStringLiteral("make check")));
        QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(key), QStringLiteral("make check"));
        QCOMPARE(QApplication::activeWindow(), window.get());
        QCOMPARE(focused(), command);
        QTest::keyClicks(focused(), QStringLiteral(" -j2"));
        QTest::keyClick(focused(), Qt::Key_Return);
        QTRY_COMPARE(f.storedSetting(key), std::optional<QString>(QStringLiteral("make check -j2")));
        QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(key), QStringLiteral("make check -j2"));
        QCOMPARE(QApplication::activeWindow(), window.get());
        QCOMPARE(focused(), command);
        QCOMPARE(command->text(), QStringLiteral("make check -j2"));
        VERIFY_RING(ringMissing(command));
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-11-settings-saved.png")));
        // The window's shortcuts still act under the dialog, but the focus stays in it.
        QTest::keyClick(command, Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(focused(), command);

        // Escape closes the settings and the focus goes back to the composer it came from.
        QTest::keyClick(command, Qt::Key_Escape);
        QTRY_COMPARE(host->openCount(), 0);
        QTRY_VERIFY(qobject_cast<ComposerField *>(focused()));
        composer = qobject_cast<ComposerField *>(focused());

        // A reply still streaming when Ctrl+Q is pressed: the window closes through the exit routine,
        // which ends with 0.
        f.server.replyChat(FakeModelServer::stream({FakeModelServer::contentChunk(QStringLiteral("Partial "))})
                               .hold(QStringLiteral("rest")));
        QTest::keyClicks(composer, QStringLiteral("One more thing"));
        QTest::keyClick(composer, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(f.controller().isBusy(first), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(f.server.http().heldCount() == 1, 10000);
        QCOMPARE(focused(), composer);
        QVERIFY(saveScreenshot(window.get(), QStringLiteral("keys-12-before-quit.png")));
        QTest::keyClick(composer, Qt::Key_Q, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(exits, QList<int>{0}, 10000);
        QVERIFY(!window->isVisible());
        QVERIFY(strays.shown.isEmpty());
        qApp->removeEventFilter(&strays);

        // The process ends (its window and providers go, the stream with them) and the next start
        // finds the unfinished reply marked interrupted.
        window.reset();
        g_window = nullptr;
        setExitFunction({});
        const int disconnects = f.server.http().clientDisconnects();
        f.restart();
        QVERIFY(f.server.http().clientDisconnects() > disconnects
                || f.server.http().waitForClientDisconnects(disconnects + 1));
        const QList<Message> rows = waitTask(f.db()->getMessages(first));
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows.last().role, MessageRole::Assistant);
        QCOMPARE(rows.last().status, MessageStatus::Interrupted);
    }
};

QTEST_MAIN(TestKeyboardWalk)
#include "tst_keyboard_walk_gui.moc"
