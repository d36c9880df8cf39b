#include "app.h"
#include "chat_fixture.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "features/chat/chat_screen.h"
#include "features/chat/transcript/message_tile.h"
#include "features/settings/settings_dialog.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// How many pixels of widget, as painted now, have exactly this colour.
int pixelsOf(QWidget *widget, const QColor &color)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb wanted = color.rgb();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            n += (line[x] & 0xFFFFFF) == (wanted & 0xFFFFFF);
    }
    return n;
}

} // namespace

// A theme chosen in the settings dialog reaches the open chat (screen, header, composer, tiles)
// and the dialog itself at once, without rebuilding anything by hand.
class TestThemeSwitch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        MethodChannel::named(QString::fromLatin1(kNativeChannelName)).setMethodCallHandler({});
    }

    void darkToLightWithAChatAndTheDialogOpen()
    {
        ChatFixture f;
        f.setSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));
        f.setSetting(QStringLiteral("ui.theme"), QStringLiteral("dark"));
        f.send(QStringLiteral("Hello there, a question that fills the bubble"));

        QMainWindow window;
        new KorvaneApp(&window);
        window.resize(1200, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(KvTheme::kv() == KvColors::dark() && settingsMapProvider.read().hasData(), 10000);
        activeConversationIdProvider.notifier().setState(f.conversationId);
        QTRY_VERIFY_WITH_TIMEOUT(window.findChildren<MessageTile *>().size() >= 2, 15000);
        auto *chat = window.findChild<ChatScreen *>();
        QVERIFY(chat);

        QTest::mouseClick(window.findChild<QAbstractButton *>(QStringLiteral("kvSettingsRow")), Qt::LeftButton);
        DialogHost *host = DialogHost::of(&window);
        QTRY_VERIFY(qobject_cast<SettingsDialog *>(host->topCard()));
        auto *dialog = qobject_cast<SettingsDialog *>(host->topCard());
        QTest::qWait(100);
        QVERIFY(saveScreenshot(&window, QStringLiteral("theme-switch-before-dark.png")));
        const auto userTile = [&window] {
            for (MessageTile *t : window.findChildren<MessageTile *>()) {
                if (t->isVisible() && pixelsOf(t, KvColors::dark().raisedHigh) + pixelsOf(t, KvColors::light().raisedHigh) > 200)
                    return t;
            }
            return static_cast<MessageTile *>(nullptr);
        };
        QTRY_VERIFY(userTile());
        QVERIFY(pixelsOf(userTile(), KvColors::dark().raisedHigh) > 200);

        QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("theme_light")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(KvTheme::kv() == KvColors::light(), 10000);

        // The dialog stays open and follows.
        QCOMPARE(host->topCard(), dialog);
        const KvColors &light = KvColors::light();
        for (QLabel *title : dialog->findChildren<QLabel *>(QStringLiteral("rowTitle")))
            QCOMPARE(title->palette().color(QPalette::WindowText), light.text);
        // The chat: its background, its tiles (made again with the new colours) and the composer.
        QCOMPARE(chat->palette().color(QPalette::Window), light.bg);
        QTRY_VERIFY(userTile() && pixelsOf(userTile(), light.raisedHigh) > 200);
        QCOMPARE(pixelsOf(userTile(), KvColors::dark().raisedHigh), 0);
        QCOMPARE(pixelsOf(chat, KvColors::dark().bg), 0);
        QTest::qWait(100);
        QVERIFY(saveScreenshot(&window, QStringLiteral("theme-switch-after-light.png")));

        // Closing the dialog shows the chat in the light theme, header and composer included.
        dialog->finish();
        QTRY_COMPARE(host->openCount(), 0);
        QVERIFY(pixelsOf(chat, light.bg) > 1000);
        QCOMPARE(pixelsOf(chat, KvColors::dark().bg), 0);
        QVERIFY(saveScreenshot(&window, QStringLiteral("theme-switch-chat-light.png")));
        window.close();
    }
};

QTEST_MAIN(TestThemeSwitch)
#include "tst_theme_switch_gui.moc"
