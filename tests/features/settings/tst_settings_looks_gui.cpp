/*
 * Checks the drawn look and the steadiness of the settings dialog by grabbing the window and
 * comparing pixels, and by measuring where widgets stand before and after an action. Each test
 * opens the dialog in a given theme, shows a tab, lets the event queue run dry enough for layouts
 * to finish, and takes its baseline; then it clicks and measures again. Colours are compared with
 * a tolerance, against the theme that open() has applied, so the theme must not change between
 * opening and sampling. Where a test needs a second theme it mostly closes the dialog and opens it
 * anew.
 */
#include "colour_over.h"
#include "closed_port.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "dialog_shot.h"
#include "fake_http_server.h"
#include "fake_model_server.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "open_settings_dialog.h"
#include "profile_rows.h"
#include "project_chat.h"
#include "shown_window.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/db/db_connection_config.h"
#include "ui/dialog_host.h"
#include "ui/settings_group.h"
#include "ui/theme.h"
#include "wait_task.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Keeps the pictures of the two themes apart, so that one does not overwrite the other.
QString themeSuffix(Brightness b)
{
    return b == Brightness::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
}

} // namespace

// How the settings dialog's rows, buttons and footer look and hold still, read from the real
// dialog on a real store after the real clicks.
class TestSettingsLooks : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;
    // Handed to openProjectChat by the tools test and emptied before each test, so no profile
    // carries over.
    QString m_profile;

    SettingsDialog *dialog() const { return openSettingsDialog(m_window.get()); }
    template <class W> W *in(const QString &name) const { return dialog() ? dialog()->findChild<W *>(name) : nullptr; }
    // Applies the theme first, then waits for the settings and for the dialog. The outcome of the
    // waits is not checked here: on a timeout the result is null, which is why the tests wrap the
    // call in QVERIFY.
    SettingsDialog *open(Brightness brightness = Brightness::Dark)
    {
        applyKvTheme(kvThemeData(brightness));
        (void)QTest::qWaitFor([] { return settingsMapProvider.read().hasData(); }, 10000);
        (void)showSettingsDialog(m_window->centralWidget());
        (void)QTest::qWaitFor([this] { return dialog() != nullptr; }, 5000);
        return dialog();
    }
    // Needs an open card, as topCard() is used without a check. Waiting until the dialog is gone
    // matters to the loops over themes: a lookup in the next pass must not find the old one.
    void close()
    {
        DialogHost::of(m_window.get())->topCard()->finish();
        QTRY_VERIFY(!dialog());
    }
    // Waits until the tab's content exists and is visible, because sizes and pixels read from a
    // hidden page would mean nothing.
    void showTab(const QString &key)
    {
        auto *entry = in<QAbstractButton>(QStringLiteral("rail_") + key);
        QVERIFY(entry);
        QTest::mouseClick(entry, Qt::LeftButton);
        QTRY_VERIFY(dialog()->tabContent(key) && dialog()->tabContent(key)->isVisible());
    }
    // Handling one event can post another, for example a layout request that leads to a resize and
    // then a repaint, so a single pass is not enough. Five passes are made without waiting for any
    // time to go by.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    void shoot(const QString &name)
    {
        settle();
        shootDialog(m_window.get(), QStringLiteral("looks-") + name + QStringLiteral(".png"), KvTheme::kv());
    }
    // The window as drawn now, and a point of a widget in it.
    QImage window() { return m_window->grab().toImage(); }
    // Points in window coordinates are used directly as pixels of the grabbed image, which holds
    // at a device pixel ratio of 1.
    QPoint at(const QWidget *w, QPoint local) const { return w->mapTo(m_window.get(), local); }
    // The second widget must be an ancestor of the first, as mapTo requires. Comparing such
    // rectangles shows movement relative to that ancestor, whether it came from a layout or from
    // scrolling.
    static QRect rectIn(const QWidget *w, const QWidget *in) { return {w->mapTo(in, QPoint(0, 0)), w->size()}; }

    // A border pixel of w at local, against the ground just beside it: the border colour laid over
    // the ground with its own alpha, not the opaque colour.
    void expectTranslucentLine(const QWidget *w, QPoint line, QPoint ground, const QString &what)
    {
        // Line and ground are read from one grab, so a repaint between them cannot mix two states.
        const QImage shot = window();
        const QColor under = shot.pixelColor(at(w, ground));
        const QColor seen = shot.pixelColor(at(w, line));
        const QColor border = KvTheme::kv().border;
        // With an opaque border the blended colour would equal the border itself, and the
        // comparison could no longer tell the two ways of drawing apart.
        QVERIFY(border.alpha() < 255);
        const QColor expected = colourOver(border, under);
        QVERIFY2(nearColour(seen, expected),
                 qPrintable(what + QStringLiteral(": ") + colourText(seen) + QStringLiteral(" where ") + colourText(expected)
                            + QStringLiteral(" (border ") + colourText(border) + QStringLiteral(" over ")
                            + colourText(under) + QStringLiteral(") belongs")));
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // Being exposed does not make a window active, so both are waited for. A failed check here
    // keeps the test function from running.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        m_profile.clear();
        m_window = shownWindow({1000, 760}, new QWidget);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }

    // The window goes first, so its widgets are gone before the database hold and the folder are
    // let go.
    void cleanup()
    {
        m_window.reset();
        m_db.reset();
        m_data.reset();
    }

    // A long profile name gives way in the rail's footer; the state after it stays whole.
    void footerElidesTheNameNotTheState()
    {
        FakeModelServer fake(FakeModelServer::Persona::openAi);
        // A server that fails at once gives the footer a final state, "offline", so the text no
        // longer changes while it is measured.
        fake.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::error(500, QStringLiteral("boom")));
        addProfile(*m_db, QStringLiteral("A very long connection name for the studio upstairs"), fake.baseUrl().toString(),
                   QStringLiteral("openAi"));
        QTRY_VERIFY(activeProfileProvider.read().has_value());
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            QVERIFY(open(b));
            // The footer line is made of two labels: one for the server's name with the separator,
            // one for the state. Only the first may be shortened.
            auto *line = in<QLabel>(QStringLiteral("footerServer"));
            auto *state = in<QLabel>(QStringLiteral("footerState"));
            QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("offline"), 20000);
            settle();
            QVERIFY2(line->text().startsWith(QLatin1String("Server: A very long")), qPrintable(line->text()));
            // The dots stand before the separator, so the name itself was cut. Had the whole line
            // been cut, the separator would be missing from the end.
            QVERIFY2(line->text().endsWith(QStringLiteral("… · ")), qPrintable(line->text()));
            QVERIFY(!line->text().contains(QLatin1String("upstairs")));
            // Both parts are shown whole, inside the rail.
            QWidget *rail = state->parentWidget();
            // A label at least as wide as its size hint draws its text in full. The shortening
            // must therefore be in the text, not an effect of a label too narrow for it.
            QVERIFY2(line->width() >= line->sizeHint().width(),
                     qPrintable(QStringLiteral("%1 < %2 in %3").arg(line->width()).arg(line->sizeHint().width()).arg(rail->width())));
            QVERIFY(state->width() >= state->sizeHint().width());
            // QRect::right() is the last column inside the rectangle, so the largest value allowed
            // is the rail's width minus one.
            QVERIFY(state->geometry().right() < rail->width());
            QVERIFY(rail->rect().contains(state->geometry()));
            // The dialog reports the line as it is shown, with the shortened name, and not the
            // full name from the profile.
            QCOMPARE(dialog()->serverLine(), line->text() + QStringLiteral("offline"));
            shoot(QStringLiteral("footer") + themeSuffix(b));
            close();
        }
    }

    // The stepper's frame and dividers are the border colour with its transparency, over whatever
    // lies beneath, in both themes.
    void stepperLinesKeepTheirAlpha_data()
    {
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("dark") << Brightness::Dark;
        QTest::newRow("light") << Brightness::Light;
    }

    // Samples the frame at rest and again with the pointer on the plus button, since a tinted
    // button could paint over the line beside it.
    void stepperLinesKeepTheirAlpha()
    {
        QFETCH(Brightness, brightness);
        QVERIFY(open(brightness));
        showTab(QStringLiteral("context"));
        settle();
        auto *stepper = dialog()->tabContent(QStringLiteral("context"))->findChild<SettingsStepper *>();
        QVERIFY(stepper);
        QWidget *box = stepper->findChild<QWidget *>(QStringLiteral("stepperBox"));
        QVERIFY(box && box->isVisible());
        // The last row of the box is h - 1, so h + 2 lies three pixels below it, just as -3 lies
        // three above the first row. Both ground points are thus outside the box, clear of the
        // line.
        const int h = box->height();
        // QRect::right() is the last column of the button, so the divider is the next one. A
        // button at x = 1 with width 28 ends at column 28, and the divider is column 29.
        const int divider = stepper->minusButton()->geometry().right() + 1;
        expectTranslucentLine(box, QPoint(box->width() / 2, 0), QPoint(box->width() / 2, -3), QStringLiteral("top edge"));
        expectTranslucentLine(box, QPoint(box->width() / 2, h - 1), QPoint(box->width() / 2, h + 2),
                              QStringLiteral("bottom edge"));
        // The ground for the divider is taken two columns to the right, which is inside the box:
        // there the line lies over the stepper's own surface and not over the page.
        expectTranslucentLine(box, QPoint(divider, h / 2), QPoint(divider + 2, h / 2), QStringLiteral("divider"));
        // Under the pointer a sign button is tinted; the frame over it stays as it was.
        QToolButton *plus = stepper->plusButton();
        QTest::mouseMove(plus, plus->rect().center());
        // The pointer's arrival is handled by the event loop, so the test waits for it; a grab
        // made sooner could still show the button without its tint.
        QTRY_VERIFY(plus->underMouse());
        settle();
        // The middle of the plus button, in the same coordinates as the box, so the points sit on
        // the frame right above and below the tint.
        const int x = plus->geometry().center().x();
        expectTranslucentLine(box, QPoint(x, 0), QPoint(x, -3), QStringLiteral("top edge over the hovered +"));
        expectTranslucentLine(box, QPoint(x, h - 1), QPoint(x, h + 2), QStringLiteral("bottom edge under the hovered +"));
        shoot(QStringLiteral("stepper") + themeSuffix(brightness));
    }

    // "Test" and a saved detection of the database section change the page below what the user
    // looks at, never where the page stands nor where the group is.
    void toolsTabHoldsStill()
    {
        TempDir project;
        const QString root = QFileInfo(project.path()).absoluteFilePath();
        QFile env(root + QStringLiteral("/.env"));
        QVERIFY(env.open(QIODevice::WriteOnly));
        // This is what "detectEnv" finds later; the file is closed first so that its content is on
        // disk by then.
        env.write("DB_CONNECTION=sqlite\n");
        env.close();
        QFile lite(root + QStringLiteral("/app.sqlite"));
        QVERIFY(lite.open(QIODevice::WriteOnly)); // an empty file is an empty database
        lite.close();
        DbConnectionConfig c;
        c.id = QStringLiteral("lite");
        c.name = QStringLiteral("app");
        c.driver = QStringLiteral("sqlite");
        c.file = lite.fileName();
        // One connection is stored beforehand, which gives the group its "test:lite" button; the
        // button's name carries the connection's id.
        waitTask(m_db->setSetting(DbKeys::connections, DbConnectionConfig::encodeList({c})));
        openProjectChat(*m_db, m_profile, root);
        // The dialog is opened only when the stored connection has reached the settings provider,
        // so the row is there from the start.
        QTRY_COMPARE(DbConnectionConfig::listFrom(settingsMapProvider.read().valueOr({})).size(), 1);

        // A lower window makes the page taller than its view; without that there would be nothing
        // to scroll.
        m_window->resize(1000, 640);
        QVERIFY(open());
        showTab(QStringLiteral("tools"));
        QWidget *tools = dialog()->tabContent(QStringLiteral("tools"));
        auto *scroll = tools->findChild<QScrollArea *>();
        auto *group = tools->findChild<SettingsGroup *>(QStringLiteral("databaseGroup"));
        QTRY_VERIFY(tools->findChild<QPushButton *>(QStringLiteral("test:lite")));
        auto *test = tools->findChild<QPushButton *>(QStringLiteral("test:lite"));
        settle();
        // "Test" near the foot of the view, the rest of the group and the page below it.
        QWidget *view = scroll->viewport();
        const int testBottom = test->mapTo(scroll->widget(), QPoint(0, test->height())).y();
        // Leaves the button's lower edge 16 above the foot of the view. With the edge at 900 in
        // the page and a view 500 high, the value is 900 - 484 = 416, and the edge appears at 900
        // - 416 = 484.
        scroll->verticalScrollBar()->setValue(testBottom - (view->height() - 16));
        settle();
        const int value = scroll->verticalScrollBar()->value();
        // Strictly between the ends, so the page is free to move either way. At an end the scroll
        // bar's limit could hide a jump or cause one.
        QVERIFY(value > 0 && value < scroll->verticalScrollBar()->maximum());
        QVERIFY(view->rect().contains(rectIn(test, view)));
        // Confirms that part of the page is below the visible area, so that it has somewhere to go
        // when the content above it grows.
        QVERIFY(rectIn(tools->findChild<QWidget *>(QStringLiteral("dbDestructive")), view).top() > view->height());
        // Measured against the viewport and not the page, so it changes both when the page scrolls
        // and when the group moves within it.
        const QRect where = rectIn(group, scroll->viewport());

        QTest::mouseClick(test, Qt::LeftButton);
        // The label is looked up once and kept, so the second message, after the detection, has to
        // appear in the same widget.
        auto *status = tools->findChild<QLabel *>(QStringLiteral("dbStatus"));
        QTRY_VERIFY_WITH_TIMEOUT(status->text().contains(QLatin1String("connected")), 20000);
        settle();
        QCOMPARE(scroll->verticalScrollBar()->value(), value);
        QCOMPARE(rectIn(group, scroll->viewport()), where);
        shoot(QStringLiteral("tools-tested-dark"));

        QTest::mouseClick(tools->findChild<QPushButton *>(QStringLiteral("detectEnv")), Qt::LeftButton);
        // The question is a card of its own beside the settings dialog, so it is searched for from
        // the window.
        QTRY_VERIFY(m_window->findChild<DialogCard *>(QStringLiteral("envQuestion")));
        auto *question = m_window->findChild<DialogCard *>(QStringLiteral("envQuestion"));
        QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("saveConnection")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Saved ") + QFileInfo(root).fileName() + QStringLiteral("."), 20000);
        // The message and the stored list arrive separately; the positions are measured once both
        // are there and the new row can be laid out.
        QTRY_COMPARE(DbConnectionConfig::listFrom(settingsMapProvider.read().valueOr({})).size(), 2);
        settle();
        QCOMPARE(scroll->verticalScrollBar()->value(), value);
        // The new row lengthens the group downwards; it stays where it was.
        QCOMPARE(rectIn(group, scroll->viewport()).topLeft(), where.topLeft());
        QCOMPARE(group->width(), where.width());
        shoot(QStringLiteral("tools-detected-dark"));
        // Here the theme is changed under the open dialog, which must keep its scroll position
        // through the restyling too.
        applyKvTheme(kvThemeData(Brightness::Light));
        settle();
        QCOMPARE(scroll->verticalScrollBar()->value(), value);
        shoot(QStringLiteral("tools-detected-light"));
    }

    // "Test search" and "Save" keep their size, place and look through a test and the status it
    // leaves; the spinner turns inside "Test search", in its icon's place.
    void searchButtonsHoldTheirShape_data()
    {
        QTest::addColumn<bool>("answers"); // the backend answers, or the port is closed
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("results, dark") << true << Brightness::Dark;
        QTest::newRow("results, light") << true << Brightness::Light;
        QTest::newRow("refused, light") << false << Brightness::Light;
    }

    // Measures both buttons at rest, during the request and after it. The refused case has no held
    // request to look at, so it checks only the first and the last stage.
    void searchButtonsHoldTheirShape()
    {
        QFETCH(bool, answers);
        QFETCH(Brightness, brightness);
        FakeHttpServer server;
        // The reply is held back from its head on, so the request stays open and the busy look can
        // be examined for as long as needed.
        server.on(QStringLiteral("GET"), QStringLiteral("/sx/search"))
            .reply(FakeReply::json(200, QByteArray("{\"results\":[{\"title\":\"A\",\"url\":\"https:\\/\\/a.test\\/\",\"content\":\"x\"}]}"))
                       .holdHead(QStringLiteral("search")));
        QString base = server.url(QStringLiteral("/sx/")).toString();
        const ClosedPort closed;
        if (!answers) {
            QVERIFY(closed.isValid());
            base = QStringLiteral("http://127.0.0.1:%1/sx/").arg(closed.port());
        }
        QVERIFY(open(brightness));
        showTab(QStringLiteral("search"));
        QWidget *tab = dialog()->tabContent(QStringLiteral("search"));
        auto *test = tab->findChild<QPushButton *>(QStringLiteral("testSearch"));
        auto *save = tab->findChild<QPushButton *>(QStringLiteral("saveSearch"));
        auto *status = tab->findChild<QLabel *>(QStringLiteral("searchStatus"));
        tab->findChild<QLineEdit *>(QStringLiteral("searxngBaseUrl"))->setText(base);
        settle();
        QCOMPARE(save->property("kvButton").toString(), QStringLiteral("tonal"));
        QVERIFY(!test->icon().isNull());
        // The baseline for later comparison, taken after settle() so that the layout following the
        // new text is over.
        const QRect testAt = rectIn(test, tab);
        const QRect saveAt = rectIn(save, tab);
        const QImage idleIcon = test->icon().pixmap(test->iconSize()).toImage();

        // Save is drawn in the accent tint, its label in the accent.
        const auto expectTonal = [&] {
            const QImage shot = window();
            const QColor ground = shot.pixelColor(at(save, QPoint(-4, save->height() / 2)));
            const QColor fill = shot.pixelColor(at(save, QPoint(6, save->height() / 2)));
            const QColor expected = colourOver(KvTheme::kv().accentSoft, ground);
            QVERIFY2(nearColour(fill, expected), qPrintable(colourText(fill) + QStringLiteral(" for ") + colourText(expected)));
            QVERIFY(countNear(save->grab().toImage(), KvTheme::kv().accent, 40) > 10);
        };
        expectTonal();

        QTest::mouseClick(test, Qt::LeftButton);
        if (answers) {
            // Once the server holds the request, the button is surely in its busy state and will
            // stay there until the release.
            QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, 10000);
            settle();
            QVERIFY(!test->isEnabled());
            QCOMPARE(rectIn(test, tab), testAt);
            QCOMPARE(rectIn(save, tab), saveAt);
            // The turning arc is the button's icon now, in the accent colour; no spinner stands apart.
            const QImage busyIcon = test->icon().pixmap(test->iconSize(), QIcon::Disabled).toImage();
            // Being different from the idle icon is not enough, as a greyed copy would differ too;
            // the accent pixels tell the arc from it.
            QVERIFY(busyIcon != idleIcon);
            QVERIFY(countNear(busyIcon, KvTheme::kv().accent) > 10);
            for (QWidget *s : tab->findChildren<QWidget *>(QStringLiteral("spinner")))
                QVERIFY(!s->isVisible());
            shoot(QStringLiteral("search-testing") + themeSuffix(brightness));
            server.release(QStringLiteral("search"));
        }
        // Covers both outcomes: results and a refused connection alike end with a visible status
        // and an enabled button.
        QTRY_VERIFY_WITH_TIMEOUT(status->isVisible() && test->isEnabled(), 30000);
        settle();
        // Works in both directions: with an answer the text must begin with "OK: 1 results", for
        // the single entry in the reply, and without one it must not.
        QVERIFY2(status->text().startsWith(QLatin1String("OK: 1 results")) == answers, qPrintable(status->text()));
        QCOMPARE(rectIn(test, tab), testAt);
        QCOMPARE(rectIn(save, tab), saveAt);
        // The arc has to be replaced by the very same icon as before, compared pixel by pixel.
        QCOMPARE(test->icon().pixmap(test->iconSize()).toImage(), idleIcon);
        QCOMPARE(save->property("kvButton").toString(), QStringLiteral("tonal"));
        expectTonal();
        shoot(QStringLiteral("search-status") + themeSuffix(brightness));
    }

    // Buttons that the screens draw with an icon before their label carry it, in their label's tone.
    void buttonsCarryTheirIcons_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("look");
        QTest::addColumn<QColor>("dark");
        QTest::addColumn<QColor>("light");
        QTest::newRow("connections: Add") << QStringLiteral("connections") << QStringLiteral("addProfile")
                                          << QStringLiteral("Add") << QStringLiteral("text") << KvColors::dark().accent
                                          << KvColors::light().accent;
        QTest::newRow("context: Show in folder")
            << QStringLiteral("context") << QStringLiteral("revealDataFolder") << QStringLiteral("Show in folder")
            << QString() << KvColors::dark().textMuted << KvColors::light().textMuted;
        QTest::newRow("sync: Sync now") << QStringLiteral("sync") << QStringLiteral("syncNow") << QStringLiteral("Sync now")
                                        << QStringLiteral("tonal") << KvColors::dark().accent << KvColors::light().accent;
    }

    // Checks the icon twice: its own pixels for the right colour, then the painted button, since a
    // button can carry an icon that is not drawn.
    void buttonsCarryTheirIcons()
    {
        QFETCH(QString, tab);
        QFETCH(QString, button);
        QFETCH(QString, label);
        QFETCH(QString, look);
        QFETCH(QColor, dark);
        QFETCH(QColor, light);
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            QVERIFY(open(b));
            showTab(tab);
            auto *found = dialog()->tabContent(tab)->findChild<QPushButton *>(button);
            QVERIFY(found && found->isVisible());
            settle();
            QCOMPARE(found->text(), label);
            QCOMPARE(found->property("kvButton").toString(), look);
            QVERIFY(!found->icon().isNull());
            const QColor ink = b == Brightness::Dark ? dark : light;
            // More than 6 of the 256 pixels must be within the narrow tolerance of 8; thin strokes
            // leave few pixels in the full colour, as their edges blend.
            QVERIFY(countNear(found->icon().pixmap(16, 16).toImage(), ink, 8) > 6);
            // The icon is drawn before the label, inside the button.
            const QImage shot = found->grab().toImage();
            // Where the label would begin if it stood centred alone. In a button 100 wide with a
            // label of 60 this is 20. With a 16 pixel icon and a gap of 4 the content is 80 wide
            // and starts at 10, so the icon begins well before that mark.
            const int textLeft = (found->width() - found->fontMetrics().horizontalAdvance(label)) / 2;
            // Centred together, the icon pushes the label right by more than half its width.
            const QRect iconArea(0, 0, textLeft - 1, found->height());
            const QImage before = shot.copy(iconArea);
            // Taken one column inside the left edge, away from icon and label, as the button's own
            // background.
            const QColor ground = shot.pixelColor(1, found->height() / 2);
            // Counts the pixels that are not background. In an area of 19 by 30, that is 570
            // pixels, 520 near the ground would leave 50 for the icon; a strip without an icon
            // leaves close to none.
            QVERIFY2(before.width() * before.height() - countNear(before, ground, 30) > 6, qPrintable(button));
            shoot(tab + QStringLiteral("-icon") + themeSuffix(b));
            close();
        }
    }
};

// Brings its own main function, so this source is built as a test program separate from the other
// dialog tests.
QTEST_MAIN(TestSettingsLooks)
#include "tst_settings_looks_gui.moc"
