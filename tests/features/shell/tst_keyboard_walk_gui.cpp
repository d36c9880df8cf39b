// The whole window by keyboard alone, from the first start to a changed setting: Tab, Shift+Tab,
// Down, Return, Space and the shortcuts on the real controls, with the focus ring on every stop.
#include "screenshots.h"
#include "shell_fixture.h"

#include "app.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "features/chat/composer/composer_field.h"
#include "features/settings/settings_dialog.h"
#include "features/shell/sidebar_search.h"
#include "features/tools/permission_sheet.h"
#include "test_env.h"
#include "tools/tests/test_runner_tool.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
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
bool tabTo(const QString &name)
{
    for (int i = 0; i < 120; ++i) {
        if (focusName() == name)
            return true;
        QTest::keyClick(focused() ? focused() : g_window, Qt::Key_Tab);
    }
    return false;
}

// The focused control looks different from the same control without the focus: its ring shows.
bool ringShows(QWidget *widget)
{
    const QImage with = widget->grab().toImage();
    widget->clearFocus();
    const QImage without = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    return with != without && focused() == widget;
}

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

} // namespace

class TestKeyboardWalk : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        MethodChannel::named(QString::fromLatin1(kNativeChannelName)).setMethodCallHandler({});
    }

    void firstStartToAChangedSetting()
    {
        ShellFixture f;
        QTemporaryDir project;
        QProcess git;
        git.setWorkingDirectory(project.path());
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
        QVERIFY(git.waitForFinished());

        QMainWindow window;
        new KorvaneApp(&window);
        window.resize(1200, 800);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        DialogHost *host = DialogHost::of(&window);
        g_window = &window;
        // Keys go where the focus is, or to the window when nothing has it.
        const auto target = [&window]() -> QWidget * { return focused() ? focused() : &window; };

        // The disclaimer: Tab walks past "Quit" to the accepting button, Space presses it.
        QTRY_VERIFY_WITH_TIMEOUT(host->topCard() && host->topCard()->objectName() == QLatin1String("kvDisclaimer"), 10000);
        QVERIFY(tabTo(QStringLiteral("kvDisclaimerAccept")));
        QVERIFY(ringShows(focused()));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-01-disclaimer.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(f.storedSetting(QStringLiteral("disclaimer.acceptedVersion")).has_value(), 10000);

        // No connection yet: the onboarding card's button opens the editor.
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QWidget *>(QStringLiteral("kvAddConnection"))
                                     && window.findChild<QWidget *>(QStringLiteral("kvAddConnection"))->isVisible(),
                                 10000);
        QVERIFY(tabTo(QStringLiteral("kvAddConnection")));
        QVERIFY(ringShows(focused()));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-02-onboarding.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == QLatin1String("profileEditor"));
        QVERIFY(tabTo(QStringLiteral("name")));
        QTest::keyClicks(focused(), QStringLiteral("Local"));
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focusName(), QStringLiteral("baseUrl"));
        QTest::keyClick(focused(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(focused(), f.server.baseUrl().toString());
        QVERIFY(tabTo(QStringLiteral("save")));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-03-profile-editor.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(profilesProvider.read().valueOr({}).size() == 1, 10000);
        QTRY_COMPARE(host->openCount(), 0);

        // Ctrl+N: a new chat, its composer focused. Tab leaves the composer and Shift+Tab comes back,
        // without a tab character in the text.
        QTest::keyClick(target(), Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(activeConversationIdProvider.read().has_value(), 10000);
        const QString first = *activeConversationIdProvider.read();
        ConversationsCompanion change;
        change.projectPath = std::optional<QString>(QFileInfo(project.path()).absoluteFilePath());
        waitTask(f.db()->updateConversation(first, change));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ComposerField *>(focused()), 10000);
        auto *composer = qobject_cast<ComposerField *>(focused());
        QTest::keyClicks(composer, QStringLiteral("Please zebra-check the build"));
        QTest::keyClick(composer, Qt::Key_Tab);
        QVERIFY(focused() != composer);
        QVERIFY(ringShows(focused()));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-04-tab-out-of-composer.png")));
        QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(), composer);
        QCOMPARE(composer->toPlainText(), QStringLiteral("Please zebra-check the build"));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-05-composer-by-shift-tab.png")));

        // Return sends; the model asks to run a command and the sheet asks. Tab shows where the
        // focus is; Space on "Deny" answers no and the command never runs.
        f.server.replyChat(commandCall(QStringLiteral("touch made-by-model")));
        f.server.setChatReply(answer(QStringLiteral("Understood, not running it.")));
        QTest::keyClick(composer, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(host->topCard() && qobject_cast<PermissionSheet *>(host->topCard()), 15000);
        QVERIFY(tabTo(QStringLiteral("deny")));
        QVERIFY(ringShows(focused()));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-06-permission-deny.png")));
        QTest::keyClick(focused(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.chatRequests().size(), 2, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.controller().isBusy(first), 15000);
        QVERIFY(!QFileInfo::exists(project.filePath(QStringLiteral("made-by-model"))));

        // Another new chat; then Ctrl+K, the word, Down into the results and Return opens the first chat.
        QTest::keyClick(target(), Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(activeConversationIdProvider.read() != first, 10000);
        QTest::keyClick(target(), Qt::Key_K, Qt::ControlModifier);
        QTRY_COMPARE(focusName(), QStringLiteral("kvSearchEdit"));
        QTest::keyClicks(focused(), QStringLiteral("zebra"));
        auto *results = window.findChild<SearchResults *>();
        QTRY_VERIFY_WITH_TIMEOUT(results->isVisible() && results->resultsModel()->rowCount() >= 2, 10000);
        QTest::keyClick(focused(), Qt::Key_Down);
        QCOMPARE(focused(), results);
        QCOMPARE(results->currentIndex().row(), 0);
        QVERIFY(ringShows(results));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-07-search-result.png")));
        QTest::keyClick(results, Qt::Key_Return);
        QTRY_COMPARE(activeConversationIdProvider.read(), std::optional<QString>(first));

        // Ctrl+, opens the settings; the Tools tab's test command is typed, saved with Return, and
        // the field keeps the focus and the text for the next edit.
        QTest::keyClick(target(), Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(qobject_cast<SettingsDialog *>(host->topCard()));
        // The rail is one group: Tab lands on its chosen entry, Down walks to the others.
        QVERIFY2(tabTo(QStringLiteral("rail_general")), qPrintable(focusName()));
        for (int i = 0; i < 12 && focusName() != QLatin1String("rail_tools"); ++i)
            QTest::keyClick(focused(), Qt::Key_Down);
        QCOMPARE(focusName(), QStringLiteral("rail_tools"));
        QVERIFY(ringShows(focused()));
        QTest::keyClick(focused(), Qt::Key_Space);
        QVERIFY(tabTo(QStringLiteral("testCommand")));
        auto *command = qobject_cast<QLineEdit *>(focused());
        QVERIFY(command);
        QVERIFY(ringShows(command));
        QTest::keyClicks(command, QStringLiteral("make check"));
        QVERIFY(saveScreenshot(&window, QStringLiteral("keys-08-settings-field.png")));
        QTest::keyClick(command, Qt::Key_Return);
        const QString key = TestRunnerKeys::command(QFileInfo(project.path()).absoluteFilePath());
        QTRY_COMPARE(f.storedSetting(key), std::optional<QString>(QStringLiteral("make check")));
        QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(key), QStringLiteral("make check"));
        // The field is still the window's focus (the offscreen platform may drop the activation).
        QCOMPARE(window.focusWidget(), command);
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(focused(), command);
        QTest::keyClicks(focused(), QStringLiteral(" -j2"));
        QTest::keyClick(focused(), Qt::Key_Return);
        QTRY_COMPARE(f.storedSetting(key), std::optional<QString>(QStringLiteral("make check -j2")));
        QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(key), QStringLiteral("make check -j2"));
        QCOMPARE(window.focusWidget(), command);
        QCOMPARE(command->text(), QStringLiteral("make check -j2"));

        // Escape closes the settings.
        QTest::keyClick(command, Qt::Key_Escape);
        QTRY_COMPARE(host->openCount(), 0);
        window.close();
    }
};

QTEST_MAIN(TestKeyboardWalk)
#include "tst_keyboard_walk_gui.moc"
