#include "app.h"
#include "chat_fixture.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "features/agents/agents_panel.h"
#include "features/chat/chat_screen.h"
#include "features/chat/header/model_stats_dialog.h"
#include "features/chat/transcript/message_tile.h"
#include "features/compaction/context_dialog.h"
#include "features/notes/notes_panel.h"
#include "features/profiles/profile_editor.h"
#include "features/settings/settings_dialog.h"
#include "features/tools/permission_sheet.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"
#include "ui/theme.h"
#include "dialog_shot.h"
#include "drain_events.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSet>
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

// The colours of `before` that `now` has nowhere: a widget showing one missed the switch.
QSet<QRgb> onlyIn(const KvColors &before, const KvColors &now)
{
    static const QColor KvColors::*const tokens[] = {
        &KvColors::bg, &KvColors::panel, &KvColors::surface, &KvColors::raised, &KvColors::raisedHigh,
        &KvColors::hairline, &KvColors::border, &KvColors::text, &KvColors::textBody, &KvColors::textMuted,
        &KvColors::textFaint, &KvColors::textDim, &KvColors::accent, &KvColors::onAccent, &KvColors::accentSoft,
        &KvColors::ok, &KvColors::warn, &KvColors::danger, &KvColors::hover};
    QSet<QRgb> out;
    for (const auto token : tokens)
        out.insert((before.*token).rgba());
    for (const auto token : tokens)
        out.remove((now.*token).rgba());
    return out;
}

// Every shown widget under root whose palette still holds a colour of the theme before the switch.
QStringList stalePalettes(QWidget *root, const KvColors &before, const KvColors &now)
{
    const QSet<QRgb> stale = onlyIn(before, now);
    QStringList out;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        if (!w->isVisible())
            continue;
        for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                                QPalette::ButtonText, QPalette::PlaceholderText, QPalette::Button}) {
            // The colour group the widget paints with now.
            if (stale.contains(w->palette().color(role).rgba()))
                out << QStringLiteral("%1 \"%2\" role %3 %4").arg(QLatin1String(w->metaObject()->className()), w->objectName()).arg(int(role)).arg(w->palette().color(role).name(QColor::HexArgb));
        }
    }
    return out;
}

// Painted now: its ground in the theme's colour (the other theme's at most in a few antialiased
// pixels), its text in the theme's text colour (only the ink is counted: antialiased edges can hit
// any colour).
void checkPainted(QWidget *widget, const KvColors &now, const KvColors &before, QColor KvColors::*ground)
{
    QVERIFY2(pixelsOf(widget, now.*ground) > 1000, qPrintable(widget->objectName()));
    QVERIFY2(pixelsOf(widget, before.*ground) < 20, qPrintable(widget->objectName()));
    QVERIFY2(pixelsOf(widget, now.text) > 20, qPrintable(widget->objectName()));
}

} // namespace

// A theme chosen in the settings dialog reaches the open chat (screen, header, composer, tiles)
// and the dialog itself at once, without rebuilding anything by hand.
class TestThemeSwitch : public QObject {
    Q_OBJECT
private:
    // The application in window, active, in the light theme, with the fixture's chat open.
    static void openInLight(ChatFixture &f, QMainWindow &window, QSize size)
    {
        f.setSetting(QStringLiteral("disclaimer.acceptedVersion"), QStringLiteral("2"));
        f.setSetting(QStringLiteral("ui.theme"), QStringLiteral("light"));
        new KorvaneApp(&window);
        window.resize(size);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_VERIFY_WITH_TIMEOUT(KvTheme::kv() == KvColors::light() && settingsMapProvider.read().hasData(), 10000);
        activeConversationIdProvider.notifier().setState(f.conversationId);
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<ChatScreen *>(), 15000);
    }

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
        shootDialog(&window, QStringLiteral("theme-switch-before-dark.png"), KvColors::dark());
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
        shootDialog(&window, QStringLiteral("theme-switch-after-light.png"), light);

        // Closing the dialog shows the chat in the light theme, header and composer included.
        dialog->finish();
        QTRY_COMPARE(host->openCount(), 0);
        QVERIFY(pixelsOf(chat, light.bg) > 1000);
        QCOMPARE(pixelsOf(chat, KvColors::dark().bg), 0);
        QVERIFY(saveScreenshot(&window, QStringLiteral("theme-switch-chat-light.png")));
        window.close();
    }

    // Light → Dark → Light through the settings' own cards, with the agents and notes panels open
    // beside the chat: the panels, the dialog and every shown widget follow at once.
    void panelsAndDialogFollowLightDarkLight()
    {
        ChatFixture f;
        QMainWindow window;
        openInLight(f, window, QSize(1500, 860));
        QVERIFY(window.findChild<ChatScreen *>());

        QTest::mouseClick(window.findChild<QAbstractButton *>(QStringLiteral("kvAgentsRow")), Qt::LeftButton);
        QTest::mouseClick(window.findChild<QAbstractButton *>(QStringLiteral("kvNotesRow")), Qt::LeftButton);
        QTRY_VERIFY(window.findChild<AgentsPanel *>() && window.findChild<AgentsPanel *>()->isVisible());
        QTRY_VERIFY(window.findChild<NotesPanel *>() && window.findChild<NotesPanel *>()->isVisible());
        auto *agents = window.findChild<AgentsPanel *>();
        auto *notes = window.findChild<NotesPanel *>();

        QTest::mouseClick(window.findChild<QAbstractButton *>(QStringLiteral("kvSettingsRow")), Qt::LeftButton);
        DialogHost *host = DialogHost::of(&window);
        QTRY_VERIFY(qobject_cast<SettingsDialog *>(host->topCard()));
        auto *dialog = qobject_cast<SettingsDialog *>(host->topCard());
        checkPainted(agents, KvColors::light(), KvColors::dark(), &KvColors::panel);

        const struct {
            const char *card;
            const KvColors &now;
            const KvColors &before;
            const char *shot;
        } steps[] = {
            {"theme_dark", KvColors::dark(), KvColors::light(), "theme-panels-dark.png"},
            {"theme_light", KvColors::light(), KvColors::dark(), "theme-panels-light.png"},
        };
        for (const auto &step : steps) {
            auto *card = dialog->findChild<QAbstractButton *>(QLatin1String(step.card));
            QVERIFY(card && card->isVisible());
            // The card takes the keyboard focus and Space chooses it.
            card->setFocus(Qt::TabFocusReason);
            QTest::keyClick(card, Qt::Key_Space);
            QTRY_COMPARE(settingsMapProvider.read().valueOr({}).value(QStringLiteral("ui.theme")),
                         QString::fromLatin1(step.card).mid(6));
            QTRY_VERIFY_WITH_TIMEOUT(KvTheme::kv() == step.now, 10000);
            QCOMPARE(host->topCard(), dialog);
            // The window takes the new application palette a moment after the style (a posted event).
            QTRY_VERIFY2(stalePalettes(&window, step.before, step.now).isEmpty(),
                         qPrintable(stalePalettes(&window, step.before, step.now).join(QStringLiteral("; "))));
            checkPainted(agents, step.now, step.before, &KvColors::panel);
            checkPainted(notes, step.now, step.before, &KvColors::panel);
            checkPainted(dialog, step.now, step.before, &KvColors::raised);
            QVERIFY(saveScreenshot(&window, QLatin1String(step.shot)));
        }
        dialog->finish();
        QTRY_COMPARE(host->openCount(), 0);
        window.close();
    }

    // The dialogs that used to keep the colours they were made with, each open while the stored theme
    // changes under it.
    void openDialogsFollowTheStoredTheme_data()
    {
        QTest::addColumn<QString>("dialog");
        for (const char *name : {"profileEditor", "permissionSheet", "modelStatsDialog", "contextDialog"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void openDialogsFollowTheStoredTheme()
    {
        QFETCH(QString, dialog);
        ChatFixture f;
        QMainWindow window;
        openInLight(f, window, QSize(1200, 800));
        auto *chat = window.findChild<ChatScreen *>();
        QVERIFY(chat);

        if (dialog == QLatin1String("profileEditor")) {
            (void)showProfileEditorFor(chat, f.profileId);
        } else if (dialog == QLatin1String("permissionSheet")) {
            PermissionRequest request;
            request.tool = QStringLiteral("run_command");
            request.detail = QStringLiteral("rm -rf build");
            request.conversationId = f.conversationId;
            request.sessionAllowable = false;
            (void)DialogHost::of(chat)->open(new PermissionSheet(request));
        } else if (dialog == QLatin1String("modelStatsDialog")) {
            (void)showModelStats(chat, f.conversation());
        } else {
            (void)showContextDialog(chat, f.conversationId);
        }
        DialogHost *host = DialogHost::of(&window);
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == dialog && host->topCard()->isVisible());
        DialogCard *card = host->topCard();
        drainEvents(); // the card's first layout runs from posted events

        for (const char *theme : {"dark", "light"}) {
            const bool dark = QLatin1String(theme) == QLatin1String("dark");
            const KvColors &now = dark ? KvColors::dark() : KvColors::light();
            const KvColors &before = dark ? KvColors::light() : KvColors::dark();
            f.setSetting(QStringLiteral("ui.theme"), QLatin1String(theme));
            QTRY_VERIFY_WITH_TIMEOUT(KvTheme::kv() == now, 10000);
            QCOMPARE(host->topCard(), card);
            QTRY_VERIFY(pixelsOf(card, now.raised) > 1000);
            // The ground just under the card's top edge.
            QCOMPARE(card->grab().toImage().pixelColor(card->width() / 2, 4).rgb(), now.raised.rgb());
            QTRY_VERIFY2(stalePalettes(card, before, now).isEmpty(),
                         qPrintable(stalePalettes(card, before, now).join(QStringLiteral("; "))));
            QVERIFY(saveScreenshot(&window, QStringLiteral("theme-%1-%2.png").arg(dialog, QLatin1String(theme))));
            if (dialog == QLatin1String("permissionSheet")) {
                // The detail's rounded box, inside its border beside the text.
                auto *box = card->findChild<QWidget *>(QStringLiteral("detailBox"));
                QVERIFY(box && box->isVisible());
                const QImage shot = screenshot(box, QStringLiteral("theme-permissionDetail-%1.png").arg(QLatin1String(theme)));
                QCOMPARE(shot.pixelColor(4, box->height() / 2).rgb(), now.raisedHigh.rgb());
                QVERIFY(countPixels(shot, before.raisedHigh) < 5);
            }
        }
        card->finish();
        QTRY_COMPARE(host->openCount(), 0);
        window.close();
    }
};

QTEST_MAIN(TestThemeSwitch)
#include "tst_theme_switch_gui.moc"
