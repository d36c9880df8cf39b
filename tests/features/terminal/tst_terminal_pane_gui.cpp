// The terminal pane in a real chat screen with a real zsh: toggle, hide and maximise, the handle,
// the exit overlay, keys, the context menu and the header's toggle colours.
#include "screenshots.h"
#include "session_processes.h"
#include "terminal_fixture.h"
#include "test_env.h"

#include "features/chat/transcript/transcript_view.h"
#include "features/terminal/terminal_glyph.h"
#include "ui/icon_button.h"
#include "ui/theme.h"
#include "drain_events.h"
#include "workers_settled.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

using namespace kv;
using namespace kv::test;

namespace {

// Flattens a menu so that order, separators and enabled state are compared in one step: a disabled
// Copy reads "Copy (off)" and a separator reads "-".
QStringList menuLabels(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return out;
}

// Delivers the event before returning, so the next line can check its effect. The caller gives
// both button values: a drag's move has no button of its own but still carries the held left
// button in buttons.
void sendMouse(QWidget *w, QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // The count is kept by reference, so the variable must outlive the counter; declare it first.
    PaintCounter(QWidget *w, int &count) : m_count(count) { w->installEventFilter(this); }
    // Returning false lets the widget go on to handle the paint itself.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++m_count;
        return false;
    }

private:
    int &m_count;
};

// Keeps the line colour the handle had at each of its paints.
class LineColourLog : public QObject {
public:
    explicit LineColourLog(TerminalHandle *handle) : m_handle(handle) { handle->installEventFilter(this); }
    // The filter runs before the handle's own paint handling, so the colour is read just ahead of
    // each paint and the event is then passed on.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            colours << m_handle->lineColor();
        return false;
    }
    // Some painted colour lay strictly between the two, channel by channel.
    [[nodiscard]] bool passedBetween(const QColor &a, const QColor &b) const
    {
        // Strict on both sides: between 40 and 200, 120 counts but 40 and 200 do not, so an end
        // colour is not taken for a step of the fade.
        const auto inside = [](int v, int x, int y) { return v > qMin(x, y) && v < qMax(x, y); };
        // A channel that is equal in both end colours has no value strictly between them, so it is
        // accepted as it is. Without that, a fade between colours sharing one channel could not
        // pass.
        return std::any_of(colours.begin(), colours.end(), [&](const QColor &c) {
            return c != a && c != b && (inside(c.red(), a.red(), b.red()) || a.red() == b.red())
                   && (inside(c.green(), a.green(), b.green()) || a.green() == b.green())
                   && (inside(c.blue(), a.blue(), b.blue()) || a.blue() == b.blue());
        });
    }
    QList<QColor> colours;

private:
    TerminalHandle *m_handle;
};

} // namespace

// Tests of pane state and stored height work on plain values, while the others open a chat screen
// with its own store, conversation and shell, drive it with mouse and keys, and close the shell at
// the end. The theme and the home folder are shared by the whole process, so a test that switches
// to the light theme sets the dark one again before it ends.
class TestTerminalPane : public QObject {
    Q_OBJECT
private:
    // Lives as long as the test object, because HOME and ZDOTDIR point into it for each shell
    // started here.
    TempDir m_dir;
    QString m_home;

    // Members are destroyed in reverse order, so the chat screen goes before the store fixture it
    // was opened over. Keep the fixture first.
    struct Screen {
        ShellFixture fixture;
        QString id;
        std::unique_ptr<ChatScreen> screen;
    };

    // Returns null when the window is not exposed in time, and the caller checks for it: QVERIFY
    // returns without a value, so it cannot be used in a function that returns one.
    std::unique_ptr<Screen> openScreen()
    {
        auto s = std::make_unique<Screen>();
        const QString profile = s->fixture.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        s->id = s->fixture.addConversation(profile);
        s->fixture.open(s->id);
        s->screen = std::make_unique<ChatScreen>(s->id);
        s->screen->resize(900, 760);
        s->screen->show();
        if (!QTest::qWaitForWindowExposed(s->screen.get()))
            return nullptr;
        return s;
    }

    // The pane is asked for again at each poll, as it may not exist yet when the wait begins. The
    // session and the prompt each get up to 30 seconds, and null means that one of them did not
    // come.
    static TerminalPaneView *waitForShell(ChatScreen &screen)
    {
        TerminalPaneView *pane = nullptr;
        if (!QTest::qWaitFor([&] { return (pane = screen.terminalPane()) && pane->session(); }, kShellWait))
            return nullptr;
        return waitForPrompt(*pane->session()) ? pane : nullptr;
    }

private Q_SLOTS:
    // prepareShellHome runs after isolateHome, so its HOME and ZDOTDIR are the values that the
    // shells inherit.
    void initTestCase()
    {
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
        prepareShellHome(m_dir);
        m_home = m_dir.filePath(QStringLiteral("home"));
    }

    // Each row starts from a hidden pane that is not maximised and applies its steps in order.
    void paneStates_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("maximized");
        QTest::newRow("start") << QStringList{} << false << false;
        QTest::newRow("toggle") << QStringList{"toggle"} << true << false;
        QTest::newRow("toggle twice") << QStringList{"toggle", "toggle"} << false << false;
        QTest::newRow("maximise") << QStringList{"toggle", "max"} << true << true;
        QTest::newRow("maximise twice") << QStringList{"toggle", "max", "max"} << true << false;
        // Maximising a hidden pane also shows it.
        QTest::newRow("maximise from hidden") << QStringList{"max"} << true << true;
        // hide clears both flags, unlike toggle in the next row, which clears only the visible
        // one.
        QTest::newRow("hide from maximised") << QStringList{"max", "hide"} << false << false;
        // toggle keeps the flag for the next showing.
        QTest::newRow("toggle from maximised") << QStringList{"max", "toggle"} << false << true;
        QTest::newRow("shown again maximised") << QStringList{"max", "toggle", "toggle"} << true << true;
    }
    void paneStates()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, visible);
        QFETCH(bool, maximized);
        // Each row needs a scope of its own: if the shown pane from "toggle" carried over, "toggle
        // twice" would end visible and fail.
        ProviderScope scope;
        TerminalPanes &panes = terminalPaneProvider.notifier();
        for (const QString &step : steps) {
            // A step that is neither toggle nor max is taken as hide.
            if (step == QLatin1String("toggle"))
                panes.toggle(QStringLiteral("c1"));
            else if (step == QLatin1String("max"))
                panes.toggleMaximized(QStringLiteral("c1"));
            else
                panes.hide(QStringLiteral("c1"));
        }
        QCOMPARE(panes.of(QStringLiteral("c1")), (TerminalPaneState{visible, maximized}));
        // State is kept per conversation, so the steps on c1 must leave another id at its default.
        QCOMPARE(panes.of(QStringLiteral("other")), TerminalPaneState{});
    }

    void heightReader_data()
    {
        QTest::addColumn<QString>("stored"); // null: missing
        QTest::addColumn<double>("height");
        // A missing or unreadable value gives 280, and a number is held within 120 to 800: 50
        // becomes 120 and 5000 becomes 800. A value in range keeps its fraction, as 333.7 does.
        QTest::newRow("missing") << QString() << 280.0;
        QTest::newRow("below") << QStringLiteral("50") << 120.0;
        QTest::newRow("above") << QStringLiteral("5000") << 800.0;
        QTest::newRow("not a number") << QStringLiteral("tall") << 280.0;
        QTest::newRow("fraction") << QStringLiteral("333.7") << 333.7;
    }
    void heightReader()
    {
        QFETCH(QString, stored);
        QFETCH(double, height);
        SettingsMap map;
        // A null string leaves the key out of the map altogether, which is a different case from
        // storing an unreadable text.
        if (!stored.isNull())
            map.insert(QStringLiteral("ui.terminalHeight"), stored);
        QCOMPARE(terminalHeightFrom(map), height);
    }

    void handleLineFades_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    // Pointing at the handle and dragging it turn its line to the accent look, and leaving it
    // turns it back, each time through the colours between rather than at once.
    void handleLineFades()
    {
        QFETCH(bool, dark);
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        auto s = openScreen();
        QVERIFY(s);
        terminalPaneProvider.notifier().toggle(s->id);
        TerminalPaneView *pane = waitForShell(*s->screen);
        QVERIFY(pane);
        // The pane reaches its height after it appears, so this is polled; 280 is the height used
        // when none is stored.
        QTRY_COMPARE(pane->height(), 280);
        TerminalHandle *handle = pane->handle();
        // Read after applyKvTheme, so the expected colours are those of this row's theme.
        const KvColors &c = KvTheme::kv();
        // Moves the pointer off the handle first, so the fade starts from the resting colour
        // wherever the pointer was before.
        QTest::mouseMove(s->screen.get(), QPoint(20, 20));
        QTRY_COMPARE(handle->lineColor(), c.border);
        QCOMPARE(handle->lineThickness(), 1);

        // Created once the line is at rest, so the colours it holds belong to the hover that
        // follows.
        LineColourLog log(handle);
        const QPoint mid(handle->width() / 2, 3);
        QTest::mouseMove(handle, mid);
        // The active state changes at once while the colour follows over several paints, so the
        // first is checked directly and the second is polled.
        QVERIFY(handle->isActive());
        QTRY_COMPARE(handle->lineColor(), c.accent);
        QCOMPARE(handle->lineThickness(), 3);
        QVERIFY2(log.passedBetween(c.border, c.accent), "the hover look came at once");
        const QImage hovered = screenshot(pane, dark ? QStringLiteral("terminal-handle-hover-dark.png")
                                                     : QStringLiteral("terminal-handle-hover-light.png"));
        QVERIFY(!hovered.isNull());
        // Two pixels, one above the other, have the same colour because the line is 3 thick here;
        // a line one pixel thick could cover only one of them.
        QCOMPARE(hovered.pixelColor(mid.x(), handle->geometry().top() + 2), hovered.pixelColor(mid.x(), handle->geometry().top() + 3));

        // Dragged off the handle it keeps the accent look until released.
        log.colours.clear();
        // The log is empty again at this point, so the second passedBetween cannot be satisfied by
        // colours left from the hover.
        QTest::mousePress(handle, Qt::LeftButton, {}, mid);
        // This is 37 pixels above the handle's top edge, so hovering alone would not explain an
        // active handle; the held button does.
        QTest::mouseMove(handle, mid - QPoint(0, 40));
        QVERIFY(handle->isActive());
        QCOMPARE(handle->lineColor(), c.accent);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, mid - QPoint(0, 40));
        // The handle may have followed the drag and still lie under the pointer, where hovering
        // would keep it active. Moving away leaves nothing to hold the accent look.
        QTest::mouseMove(s->screen.get(), QPoint(20, 20));
        QVERIFY(!handle->isActive());
        QTRY_COMPARE(handle->lineColor(), c.border);
        QCOMPARE(handle->lineThickness(), 1);
        QVERIFY2(log.passedBetween(c.accent, c.border), "the rest look came at once");
        // The release stores the dragged height some time later, so the write is awaited before
        // the shell is closed.
        QTRY_VERIFY(s->fixture.storedSetting(QStringLiteral("ui.terminalHeight")).has_value());
        QVERIFY(saveScreenshot(pane, dark ? QStringLiteral("terminal-handle-rest-dark.png")
                                          : QStringLiteral("terminal-handle-rest-light.png")));
        terminalRegistryProvider.notifier().close(s->id);
        // The theme belongs to the process, and the tests after this one expect the dark theme
        // from initTestCase.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    // The header's toggle opens the pane under the composer; maximising takes the messages' place.
    void toggleHandleAndMaximise()
    {
        auto s = openScreen();
        QVERIFY(s);
        ChatScreen &screen = *s->screen;
        QTRY_VERIFY(screen.header() && screen.header()->terminalToggle());
        auto *toggle = qobject_cast<TerminalToggleButton *>(screen.header()->terminalToggle());
        QVERIFY(toggle);
        // The glyph has three colours: faint with no shell, accent while the pane is shown, and
        // muted when a shell runs behind a hidden pane. The test passes through all three and ends
        // at faint again.
        QCOMPARE(toggle->glyphColor(), KvTheme::kv().textFaint);
        QCOMPARE(toggle->toolTip(), QStringLiteral("Show terminal  Ctrl+`"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        TerminalPaneView *pane = waitForShell(screen);
        QVERIFY(pane);
        QCOMPARE(toggle->glyphColor(), KvTheme::kv().accent);
        QCOMPARE(toggle->toolTip(), QStringLiteral("Hide terminal  Ctrl+`"));
        QCOMPARE(pane->toolbarLabel(), QStringLiteral("zsh"));
        QCOMPARE(pane->folderLabel(), m_home); // no project: HOME
        QCOMPARE(pane->statusText(), QString());
        QTRY_COMPARE(pane->height(), 280);
        QVERIFY(screen.composerSlot()->isVisible());
        // QRect's bottom is the last row inside the rectangle, so a pane directly below the
        // composer has a top one greater.
        QVERIFY(pane->geometry().top() >= screen.composerSlot()->geometry().bottom());
        QVERIFY(saveScreenshot(&screen, QStringLiteral("chat-with-terminal.png")));

        // Up by 100 from 280, then far down.
        TerminalHandle *handle = pane->handle();
        const QPointF mid(handle->width() / 2.0, 3);
        sendMouse(handle, QEvent::MouseButtonPress, mid, Qt::LeftButton, Qt::LeftButton);
        // The pane grows upwards, so moving up by 100 adds 100: 280 becomes 380. paneHeight
        // follows the move at once, whereas the stored setting is checked only after the release.
        sendMouse(handle, QEvent::MouseMove, mid - QPointF(0, 100), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(pane->paneHeight(), 380.0);
        sendMouse(handle, QEvent::MouseButtonRelease, mid - QPointF(0, 100), Qt::LeftButton, Qt::NoButton);
        QTRY_COMPARE(s->fixture.storedSetting(QStringLiteral("ui.terminalHeight")), std::optional<QString>(QStringLiteral("380")));
        QCOMPARE(pane->height(), 380);
        sendMouse(handle, QEvent::MouseButtonPress, mid, Qt::LeftButton, Qt::LeftButton);
        // 380 less 2000 would be far below zero, so the height stops at the lower limit of 120,
        // and that limit is also what gets stored.
        sendMouse(handle, QEvent::MouseMove, mid + QPointF(0, 2000), Qt::NoButton, Qt::LeftButton);
        sendMouse(handle, QEvent::MouseButtonRelease, mid + QPointF(0, 2000), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(pane->paneHeight(), 120.0);
        QTRY_COMPARE(s->fixture.storedSetting(QStringLiteral("ui.terminalHeight")), std::optional<QString>(QStringLiteral("120")));

        QTest::mouseClick(pane->maximiseButton(), Qt::LeftButton);
        QCOMPARE(terminalPaneProvider.notifier().of(s->id), (TerminalPaneState{true, true}));
        QVERIFY(!screen.composerSlot()->isVisible());
        QVERIFY(!screen.transcript()->isVisible());
        // A maximised pane fills the space by itself, so there is no height to drag.
        QVERIFY(pane->handle()->isHidden());
        QTRY_VERIFY(pane->height() > 500);
        QCOMPARE(pane->maximiseButton()->toolTip(), QStringLiteral("Restore  Ctrl+Shift+`"));
        QTest::mouseClick(pane->maximiseButton(), Qt::LeftButton);
        QVERIFY(screen.composerSlot()->isVisible());
        QVERIFY(!pane->handle()->isHidden());

        // Hidden: the pane goes, the shell stays, and the toggle says so.
        TerminalSession *session = pane->session();
        QTest::mouseClick(pane->hideButton(), Qt::LeftButton);
        QVERIFY(!screen.terminalPane());
        // The same pointer as before hiding shows that the registry kept this very session and did
        // not start a new shell.
        QCOMPARE(terminalRegistryProvider.notifier().get(s->id).get(), session);
        QVERIFY(session->isRunning());
        QCOMPARE(toggle->glyphColor(), KvTheme::kv().textMuted);

        // Maximise from hidden shows it maximised at once, with the same shell.
        terminalPaneProvider.notifier().toggleMaximized(s->id);
        // Showing makes a new pane, so it is asked for from the screen again and the old pane
        // pointer is not used after the hide.
        QVERIFY(screen.terminalPane());
        QCOMPARE(screen.terminalPane()->session(), session);
        QVERIFY(!screen.composerSlot()->isVisible());

        // Close ends what hide keeps: the registry no longer has a session for this conversation,
        // and the toggle returns to faint.
        QTest::mouseClick(screen.terminalPane()->closeButton(), Qt::LeftButton);
        QVERIFY(!screen.terminalPane());
        QVERIFY(!terminalRegistryProvider.notifier().get(s->id));
        QCOMPARE(toggle->glyphColor(), KvTheme::kv().textFaint);
        QVERIFY(screen.composerSlot()->isVisible());
    }

    // Hidden and shown again through the header's toggle: the new pane is laid out a turn after it
    // appears, and the shell must not be squeezed to that passing size in between.
    void shownAgainKeepsTheScreen()
    {
        auto s = openScreen();
        QVERIFY(s);
        ChatScreen &screen = *s->screen;
        QTRY_VERIFY(screen.header() && screen.header()->terminalToggle());
        QWidget *toggle = screen.header()->terminalToggle();
        QTest::mouseClick(toggle, Qt::LeftButton);
        TerminalPaneView *pane = waitForShell(screen);
        QVERIFY(pane);
        TerminalSession *session = pane->session();
        // A row such as row-40 with its alphabet is 33 characters long, so a terminal squeezed
        // narrower than that would visibly disturb it. END-42 appears only in the output, since
        // the typed line holds the sum unsolved.
        typeCommand(pane->terminalView(),
                    QStringLiteral("PS1='a-long-prompt-in-the-project-folder %# '; for i in $(seq 1 40); do echo row-$i-abcdefghijklmnopqrstuvwxyz; done; echo END-$((40+2))"));
        QTRY_VERIFY_WITH_TIMEOUT(lineOf(*session, QStringLiteral("END-42")) >= 0, kShellWait);
        // The prompt after the command, on the line below its output.
        QTRY_VERIFY_WITH_TIMEOUT(screenLines(*session).size() > lineOf(*session, QStringLiteral("END-42")) + 1
                                     && !screenLines(*session).at(lineOf(*session, QStringLiteral("END-42")) + 1).trimmed().isEmpty(),
                                 kShellWait);
        // Rows and text are taken only after the new prompt is drawn; earlier, the shell's own
        // output could still change the text between the two snapshots.
        const int rows = session->terminal().rows();
        QVERIFY(rows > 10 && session->terminal().columns() > 60);
        const QStringList before = screenLines(*session);

        QTest::mouseClick(pane->hideButton(), Qt::LeftButton);
        QVERIFY(!screen.terminalPane());
        // Every size the shell is given on the way back.
        QList<QSize> sizes;
        // Recording starts while the pane is hidden, so a wrong size that lasts for a single
        // update on the way back is caught too, not just the final one.
        const auto sizeWatch = connect(session, &TerminalSession::updated, this, [&] {
            sizes << QSize(session->terminal().columns(), session->terminal().rows());
        });
        QTest::mouseClick(toggle, Qt::LeftButton);
        TerminalPaneView *again = screen.terminalPane();
        QVERIFY(again);
        QCOMPARE(again->session(), session);
        int paints = 0;
        PaintCounter counter(again->terminalView()->viewport(), paints);
        // The first paint of the new viewport marks the end of the passing layout stage, so the
        // sizes are judged after it.
        QTRY_VERIFY(paints > 0);
        // The lambda writes to the local list, so it must not stay connected once that list is
        // read and later goes out of scope.
        disconnect(sizeWatch);
        // The row count may not change at all, while the columns need only stay above 60. If no
        // update came, there is nothing to judge here and the checks below decide.
        for (const QSize &size : sizes)
            QVERIFY2(size.height() == rows && size.width() > 60,
                     qPrintable(QStringLiteral("%1 × %2").arg(size.height()).arg(size.width())));

        // The same pane height; the width may lose the scroll bar's share, once.
        QCOMPARE(session->terminal().rows(), rows);
        QVERIFY(session->terminal().columns() > 60);
        const QStringList after = screenLines(*session);
        // The last 21 lines are compared counting from the end, so the result does not depend on
        // how many lines stand above them. The size check makes sure there are that many.
        QVERIFY(after.size() >= 21);
        QCOMPARE(after.mid(after.size() - 21), before.mid(before.size() - 21));
        // The first row printed must still be held too, not just the lines at the end.
        QVERIFY(lineOf(*session, QStringLiteral("row-1-abcdefghijklmnopqrstuvwxyz")) >= 0);
        terminalRegistryProvider.notifier().close(s->id);
    }

    void exitOverlayKeysAndMenu()
    {
        auto s = openScreen();
        QVERIFY(s);
        terminalPaneProvider.notifier().toggle(s->id);
        TerminalPaneView *pane = waitForShell(*s->screen);
        QVERIFY(pane);
        TerminalView *view = pane->terminalView();
        TerminalSession *session = pane->session();
        // The key events below are meant for the view that has the focus, so the pane must have
        // given it the focus by itself.
        QTRY_VERIFY(view->hasFocus());

        // Ctrl+C reaches the shell's foreground job.
        typeCommand(view, QStringLiteral("sleep 100"));
        // Waits until sleep is really running. An earlier Ctrl+C would reach the shell's line
        // editor, and the check that sleep is gone could pass without a job having been
        // interrupted.
        QTRY_VERIFY_WITH_TIMEOUT(commandsInSession(session->pid()).contains(QStringLiteral("sleep")), kShellWait);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!commandsInSession(session->pid()).contains(QStringLiteral("sleep")), kShellWait);

        // The full stop after the port is deliberate input: the link found further down must end
        // before it.
        typeCommand(view, QStringLiteral("echo MARK-$((6*7)) at localhost:8080."));
        QTRY_VERIFY_WITH_TIMEOUT(lineOf(*session, QStringLiteral("MARK-42")) >= 0, kShellWait);
        const int line = lineOf(*session, QStringLiteral("MARK-42"));
        // The end column is not included: columns 0 to 6 hold the seven characters of MARK-42.
        view->setSelection({line, 0}, {line, 7});
        // Ctrl+Shift+C copies, and the shell gets nothing.
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("MARK-42"));
        // Copying also clears the selection, which is why the first menu below has Copy turned
        // off.
        QVERIFY(!view->selectedText());
        QVERIFY(session->isRunning());

        // Menus: on plain text with nothing selected, on a link, and with a selection.
        const QPointF onText = view->pointOf({line, 2});
        // In "MARK-42 at localhost:8080." the address starts at column 11, so column 13 is on the
        // link and column 2 is on plain text.
        const QPointF onLink = view->pointOf({line, 13});
        QMenu *plain = view->contextMenuAt(onText);
        QCOMPARE(menuLabels(plain), (QStringList{"Copy (off)", "Paste", "Select all", "-", "Clear"}));
        // The test deletes each menu it asked for once it has read or used it.
        delete plain;
        QMenu *link = view->contextMenuAt(onLink);
        QCOMPARE(menuLabels(link), (QStringList{"Open http://localhost:8080", "Copy link", "-", "Copy (off)", "Paste",
                                                 "Select all", "-", "Clear"}));
        // Index 1 is "Copy link" in the order just compared.
        link->actions().at(1)->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("http://localhost:8080"));
        delete link;
        view->setSelection({line, 0}, {line, 4});
        QMenu *selected = view->contextMenuAt(onText);
        QCOMPARE(menuLabels(selected).first(), QStringLiteral("Copy"));
        selected->actions().first()->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("MARK"));
        delete selected;

        // Paste goes to the shell as typed text.
        QApplication::clipboard()->setText(QStringLiteral("echo PASTED-$((1+2))"));
        QMenu *again = view->contextMenuAt(onText);
        // Without a link under the pointer, index 1 is "Paste".
        again->actions().at(1)->trigger();
        delete again;
        // The pasted text has no line break, so it waits at the prompt until Return. PASTED-3 then
        // proves that the shell ran it, as the pasted line itself shows only the sum.
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(lineOf(*session, QStringLiteral("PASTED-3")) >= 0, kShellWait);

        typeCommand(view, QStringLiteral("exit"));
        QTRY_VERIFY_WITH_TIMEOUT(pane->restartButton()->isVisible(), kShellWait);
        QCOMPARE(pane->restartButton()->text(), QStringLiteral("Shell exited (0) · Restart"));
        QVERIFY(lineOf(*session, QStringLiteral("[shell exited with code 0]")) >= 0);
        QVERIFY(saveScreenshot(pane, QStringLiteral("terminal-exited-dark.png")));
        QTest::mouseClick(pane->restartButton(), Qt::LeftButton);
        // Restart works on the same session object, so the pointer taken before the exit is still
        // the one to ask, and it reports running as soon as the click returns.
        QVERIFY(session->isRunning());
        QVERIFY(!pane->restartButton()->isVisible());
        // Clicking the button must not leave the keyboard there; the view has to take the next
        // keys.
        QVERIFY(view->hasFocus());
        terminalRegistryProvider.notifier().close(s->id);
    }

    void colourScreenshots()
    {
        // A folder, a plain file, an executable and a link give ls different kinds of entry to
        // colour.
        m_dir.mkdir(QStringLiteral("home/listing/a-folder"));
        m_dir.write(QStringLiteral("home/listing/notes.txt"), "x");
        const QString script = m_dir.write(QStringLiteral("home/listing/run.sh"), "#!/bin/sh\n");
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        // The target is relative, so it is resolved from the folder that holds the link.
        QFile::link(QStringLiteral("notes.txt"), m_dir.filePath(QStringLiteral("home/listing/link")));
        auto s = openScreen();
        QVERIFY(s);
        // Maximised from the start, so the listing and the table's 16 lines have the most room.
        terminalPaneProvider.notifier().toggleMaximized(s->id);
        TerminalPaneView *pane = waitForShell(*s->screen);
        QVERIFY(pane);
        TerminalSession *session = pane->session();
        typeCommand(pane->terminalView(), QStringLiteral("cd listing && ls --color=auto -F && cd .."));
        // Each number is drawn four columns wide on its own background. After 15, 31 and so on,
        // (i+1) % 16 is 0, the arithmetic test fails and echo ends the line, giving 16 lines of 16
        // cells, 64 columns wide.
        typeCommand(pane->terminalView(),
                    QStringLiteral("for i in {0..255}; do printf '\\e[48;5;%dm%4d\\e[0m' $i $i; (( (i+1) % 16 )) || echo; done; echo DONE-$((2+3))"));
        QTRY_VERIFY_WITH_TIMEOUT(lineOf(*session, QStringLiteral("DONE-5")) >= 0, kShellWait);
        // The directory's name is painted in a colour of its own.
        const int listing = lineOf(*session, QStringLiteral("a-folder"));
        QVERIFY(listing >= 0);
        const TerminalLine line = session->terminal().line(listing);
        bool coloured = false;
        // One run with a foreground other than the default is enough, so the test does not depend
        // on which colour ls picks.
        for (const TerminalRun &run : line.runs)
            coloured = coloured || run.style.fg.kind != TerminalColor::Default;
        QVERIFY(coloured);
        passTimersDueWithin(std::chrono::milliseconds(16)); // the view's repaint tick has run
        // The 256-colour table is on screen: far more colours than text on a plain background.
        const QImage dark = screenshot(pane, QStringLiteral("terminal-colours-dark.png"));
        QVERIFY(!dark.isNull());
        QVERIFY2(distinctColours(dark) > 200, qPrintable(QString::number(distinctColours(dark))));

        applyKvTheme(kvThemeData(Brightness::Light));
        // Hiding and showing builds a new pane under the light theme over the same session, so the
        // table is still there without running the commands again. toggle keeps the maximised
        // flag, so the pane returns at full size.
        terminalPaneProvider.notifier().toggle(s->id);
        terminalPaneProvider.notifier().toggle(s->id);
        // The old pane went with the first toggle, so the pointer has to be fetched again. The
        // screen already holds text, so the prompt wait ends at once.
        pane = waitForShell(*s->screen);
        QVERIFY(pane);
        passTimersDueWithin(std::chrono::milliseconds(16)); // the view's repaint tick has run
        const QImage light = screenshot(pane, QStringLiteral("terminal-colours-light.png"));
        QVERIFY(!light.isNull());
        QVERIFY2(distinctColours(light) > 200, qPrintable(QString::number(distinctColours(light))));
        applyKvTheme(kvThemeData(Brightness::Dark));
        terminalRegistryProvider.notifier().close(s->id);
    }

    // With no descriptor left for a pseudo-terminal, the pane says why instead of waiting.
    // The limit is tight only while the click runs on this thread: a worker or library thread
    // that opened a descriptor meanwhile would abort the whole program, not fail the shell.
    void failedStartShowsItsReason()
    {
#ifdef KV_SANITIZE_BUILD
        QSKIP("The vptr check reads an object's type through a pipe of its own, and this test leaves "
              "no descriptor for one.");
#endif
        auto s = openScreen();
        QVERIFY(s);
        terminalPaneProvider.notifier().toggle(s->id);
        TerminalPaneView *pane = waitForShell(*s->screen);
        QVERIFY(pane);
        // The first shell has to start normally and exit, because the restart button is what
        // starts the next one under the tight limit.
        typeCommand(pane->terminalView(), QStringLiteral("exit"));
        QTRY_VERIFY_WITH_TIMEOUT(pane->restartButton()->isVisible(), kShellWait);
        // Lets background work finish before the limit drops, so that no worker needs a descriptor
        // while none can be had.
        settleWorkers();
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        // dup returns the lowest free number, and closing it at once frees it again. The limit is
        // one above the highest number allowed: if 0 to 29 are taken, dup gives 30, and a limit of
        // 30 leaves no number for a new descriptor.
        const int next = ::dup(0);
        ::close(next);
        // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
        // put back without special rights.
        rlimit tight = old;
        tight.rlim_cur = rlim_t(next);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Nothing between lowering and restoring the limit may return early, so the click stands
        // alone here and its result is checked afterwards. The start has to fail within the click
        // itself.
        QTest::mouseClick(pane->restartButton(), Qt::LeftButton);
        ::setrlimit(RLIMIT_NOFILE, &old);
        QVERIFY2(pane->statusText().startsWith(QStringLiteral("Could not open a pseudo-terminal")),
                 qPrintable(pane->statusText()));
        // The failed start leaves the session object in place but not running, so the pane can
        // still be asked for its reason.
        QVERIFY(!pane->session()->isRunning());
        terminalRegistryProvider.notifier().close(s->id);
    }
};

// QTEST_MAIN creates the application before the tests run, so initTestCase sets HOME and ZDOTDIR
// after that but still ahead of the first shell.
QTEST_MAIN(TestTerminalPane)
#include "tst_terminal_pane_gui.moc"
