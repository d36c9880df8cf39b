// The chat area inside the whole window at common window widths: the header keeps the project
// chip whole while it has room, and nothing but the card is drawn around a centred composer.
#include "screenshots.h"
#include "shell_fixture.h"

#include "features/chat/header/chat_header.h"
#include "features/chat/chat_screen.h"
#include "features/chat/composer/composer.h"
#include "features/chat/header/project_chip.h"
#include "features/shell/shell_screen.h"
#include "features/shell/workspace.h"
#include "test_env.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

bool git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestChatWidths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        // Desktops that hint lightly lay text out at fractional widths; the chip must allow for them.
        QFont font = QApplication::font();
        font.setHintingPreference(QFont::PreferNoHinting);
        QApplication::setFont(font);
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    // One window resized through the widths, as a user drags it: what is on screen after each step,
    // not a fresh rendering, so paint left from an earlier width shows up.
    void chipAndComposerAtWindowWidths()
    {
        ShellFixture f;
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("proj"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(git(folder, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));

        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        const QString id = f.addConversation(profile);
        waitTask(f.db()->renameConversation(id, QStringLiteral("Queue worker retries")));
        // Enough conversation to fill the transcript down to the composer.
        const QDateTime t0 = QDateTime::currentDateTime().addSecs(-3600);
        for (int i = 0; i < 12; ++i) {
            MessagePatch m = MessagePatch::insert(QStringLiteral("m%1").arg(i), id, i,
                                                            i % 2 ? MessageRole::Assistant : MessageRole::User,
                                                            t0.addSecs(i), t0.addSecs(i));
            m.content = QStringLiteral("Retries pile up because each failure is re-queued at once. ").repeated(i % 2 ? 6 : 1);
            waitTask(f.db()->insertMessage(m));
        }
        f.open(id);

        ShellScreen shell;
        shell.resize(1100, 740);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        ChatScreen *screen = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(shell.workspace()
                                     && (screen = qobject_cast<ChatScreen *>(shell.workspace()->chatArea()))
                                     && screen->header() && screen->composer(),
                                 10000);
        ProjectChip *chip = screen->header()->projectChip();
        QTRY_COMPARE(chip->label(), QStringLiteral("Project"));
        // Attached while the chat is open, as the chip's own folder choice does; the git label
        // arrives after that.
        ConversationPatch change;
        change.projectPath = std::optional<QString>(folder);
        waitTask(f.db()->updateConversation(id, change));
        QTRY_COMPARE_WITH_TIMEOUT(chip->label(), QStringLiteral("Project · proj · main"), 10000);

        Composer *composer = screen->composer();
        auto *card = composer->findChild<QWidget *>(QStringLiteral("composerCard"));
        const QColor bg = KvTheme::kv().bg;
        for (int width : {1100, 1400, 1800, 1250}) {
            shell.resize(width, 740);
            // A window system asks for paint at once after a resize, before posted layout work.
            shell.repaint();
            QTRY_COMPARE(shell.width(), width);
            QTRY_COMPARE(chip->shownLabel(), chip->label());
            QCOMPARE(screen->header()->shownTitle(), QStringLiteral("Queue worker retries"));
            // What reaches the screen: the window system paints after the resize on its own time,
            // so the picture is taken again until it shows the new width's layout.
            const QRect cardRect(card->mapTo(&shell, QPoint(0, 0)), card->size());
            const QRect area(screen->mapTo(&shell, QPoint(0, 0)), screen->size());
            const int top = composer->mapTo(&shell, QPoint(0, 0)).y();
            QImage shot;
            // Beside the card and its shadow the composer's rows show the chat's own background.
            const auto firstStrayPixel = [&]() -> QString {
                shot = shell.screen()->grabWindow(shell.winId()).toImage();
                const qreal ratio = shot.devicePixelRatio();
                if (shot.width() != qRound(width * ratio))
                    return QStringLiteral("%1 wide: the screen still shows %2 px").arg(width).arg(shot.width());
                for (int y = top; y < top + composer->height(); y += 2) {
                    for (int x = area.left() + 2; x < area.right() - 2; x += 4) {
                        if (x >= cardRect.left() - 12 && x <= cardRect.right() + 12)
                            continue;
                        const QColor seen = shot.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
                        if (seen != bg)
                            return QStringLiteral("%1 wide: %2 at (%3, %4), background %5")
                                .arg(QString::number(width), seen.name(), QString::number(x), QString::number(y), bg.name());
                    }
                }
                return {};
            };
            QTRY_VERIFY2(firstStrayPixel().isEmpty(), qPrintable(firstStrayPixel()));
            QVERIFY(shot.save(screenshotDir() + QStringLiteral("/chat_width_%1.png").arg(width)));
        }
    }
};

QTEST_MAIN(TestChatWidths)
#include "tst_chat_widths_gui.moc"
