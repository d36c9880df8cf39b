// The sidebar's card, search and footer, and the window shortcuts, on a real store with the fake
// model server.
#include "agents/agent_panels.h"
#include "engine/agents/agent_manager.h"
#include "features/notes/notes_panel_state.h"
#include "features/shell/app_shortcuts.h"
#include "features/shell/chat_lists.h"
#include "features/shell/shell_screen.h"
#include "features/shell/sidebar.h"
#include "features/shell/sidebar_layout.h"
#include "features/shell/sidebar_search.h"
#include "features/shell/workspace.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_view.h"
#include "screenshots.h"
#include "shell_fixture.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/key_caps.h"
#include "shell_shot.h"
#include "dialog_shot.h"
#include "database_settled.h"
#include "painted_ops.h"
#include "core/platform/platform_text.h"
#include "ui/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Stores a chat of the given profile with its title and user messages, and returns its id. Each
// write is waited for, so the chat can be searched or opened as soon as this returns.
QString addChat(ShellFixture &f, const QString &profile, const QString &title, const QStringList &messages)
{
    const QString id = f.addConversation(profile);
    waitTask(f.db()->renameConversation(id, title));
    qint64 seq = 0;
    for (const QString &text : messages) {
        const QDateTime now = QDateTime::currentDateTime();
        // The sequence is raised before use, so messages are numbered 1, 2, 3 in the order of the
        // list. An empty list leaves a chat that has only a title.
        MessagePatch m = MessagePatch::insert(newId(), id, ++seq, MessageRole::User, now, now);
        m.content = text;
        waitTask(f.db()->insertMessage(m));
    }
    return id;
}

// A key press as the window gets it: to the focused control, else to the window. autoRepeat
// marks the presses of a held key.
void press(QWidget *window, int key, Qt::KeyboardModifiers mods, bool autoRepeat = false, quint32 scanCode = 0)
{
    // The event carries no text, so a press that no shortcut takes types nothing into a focused
    // field. The scan code is passed on for layouts where the key alone does not identify the
    // press.
    QKeyEvent event(QEvent::KeyPress, key, mods, scanCode, 0, 0, QString(), autoRepeat);
    QWidget *focus = QApplication::focusWidget();
    // sendEvent delivers before it returns, so callers can check direct effects on the next line.
    // A focused control counts only if it is in the same top-level window; focus elsewhere sends
    // the press to the given widget.
    QApplication::sendEvent(focus && focus->window() == window->window() ? focus : window, &event);
}

// Counts the stored chats of all profiles by reading the table itself, so a chat that was made but
// is not shown would count too.
int chatCount(ShellFixture &f)
{
    return int(waitTask(f.db()->run([](DbContext &ctx) {
        return ctx.select<Conversation>(QStringLiteral("SELECT * FROM conversations")).size();
    })));
}

// The mark at the start of a menu row: where its ink lies against the row's own background.
struct Mark {
    bool found = false;
    double leftEdgeShare = 0; // of the mark's height, inked in its leftmost column
    bool topLeft = false;
    bool topRight = false;
    bool bottomRight = false;
    bool topMiddle = false;
    bool centre = false;
    int stray = 0; // pixels off the row's background away from the mark: a frame or panel behind it
};

// Finds the mark by colour alone. The commonest colour in the left strip of the row is taken as
// background, the pixels far from it give the mark's bounding box, and small blocks at the
// corners, top and centre of that box tell its shape. With no usable mark, found stays false and
// the other fields keep their defaults.
Mark markIn(const QImage &shot, const QRect &row)
{
    const QImage img = shot.convertToFormat(QImage::Format_RGB32);
    const qreal dpr = shot.devicePixelRatio();
    // Clear of the menu's frame and rounded corners.
    const QRect area = QRect(row.left() + 3, row.top() + 2, 27, row.height() - 4);
    // Menu geometry is in logical pixels and the image in device pixels. At a ratio of 2 the
    // strip, 27 wide and starting 3 in from the row's left, becomes 54 pixels wide starting at 6
    // from it.
    const QRect px(QPoint(int(area.left() * dpr), int(area.top() * dpr)), area.size() * dpr);
    QHash<QRgb, int> counts;
    for (int y = px.top(); y <= px.bottom(); ++y)
        for (int x = px.left(); x <= px.right(); ++x)
            ++counts[img.pixel(x, y)];
    // Zero cannot be a pixel of an RGB32 image, since pixel() returns those with full alpha. Its
    // count is therefore 0, and the first colour met replaces it.
    QRgb ground = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(ground))
            ground = it.key();
    // Adds up the differences of the three channels, so pale antialiased edge pixels are not ink.
    // On a grey of 30, a grey of 70 gives 120 and is still background, while 71 gives 123 and is
    // ink.
    const auto ink = [&](int x, int y) {
        const QRgb p = img.pixel(x, y);
        return qAbs(qRed(p) - qRed(ground)) + qAbs(qGreen(p) - qGreen(ground)) + qAbs(qBlue(p) - qBlue(ground)) > 120;
    };
    // Starts as a null rectangle, which a union ignores, so the box grows from the first inked
    // pixel and ends as the smallest one around all ink.
    QRect box;
    for (int y = px.top(); y <= px.bottom(); ++y)
        for (int x = px.left(); x <= px.right(); ++x)
            if (ink(x, y))
                box |= QRect(x, y, 1, 1);
    Mark m;
    // Specks under 6 device pixels in either direction are not taken for a mark. This also covers
    // a strip without ink, where the box is empty.
    if (box.width() < 6 || box.height() < 6)
        return m;
    m.found = true;
    const auto any = [&](int cx, int cy) { // a block of a fifth of the box around (cx, cy)
        // For a box 20 pixels wide rx is 2, so the block spans 5 columns. At a corner only the
        // part inside the box is looked at, here 3 columns, and the minimum of 1 keeps small marks
        // from being probed at a single pixel.
        const int rx = qMax(1, box.width() / 10), ry = qMax(1, box.height() / 10);
        for (int y = cy - ry; y <= cy + ry; ++y)
            for (int x = cx - rx; x <= cx + rx; ++x)
                if (box.contains(x, y) && ink(x, y))
                    return true;
        return false;
    };
    // A check box has a straight left side that inks nearly the whole column, while a circle or a
    // slanted stroke touches it with a few pixels. With 3 of 12 inked the share is 0.25.
    int left = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        left += ink(box.left(), y) ? 1 : 0;
    m.leftEdgeShare = double(left) / box.height();
    m.topLeft = any(box.left(), box.top());
    m.topRight = any(box.right(), box.top());
    m.bottomRight = any(box.right(), box.bottom());
    m.topMiddle = any(box.center().x(), box.top());
    m.centre = any(box.center().x(), box.center().y());
    // The 2 pixel margin leaves out the mark's own soft edges. Beyond it each pixel that differs
    // from the background at all is counted, a stricter test than ink, so even a faint panel
    // behind the mark shows up.
    const QRect near = box.adjusted(-2, -2, 2, 2);
    for (int y = px.top(); y <= px.bottom(); ++y)
        for (int x = px.left(); x <= px.right(); ++x)
            m.stray += !near.contains(x, y) && img.pixel(x, y) != ground ? 1 : 0;
    return m;
}

} // namespace

class TestSidebar : public QObject {
    Q_OBJECT

    static Workspace *workspaceOf(ShellScreen &shell)
    {
        (void)QTest::qWaitFor([&shell] { return shell.workspace() && shell.currentPage() == shell.workspace(); }, 10000);
        // After the 10 second wait the workspace is returned whether or not it became the current
        // page, and it is null if none was made. Callers verify the pointer before they use it.
        return shell.workspace();
    }

    // The fixture must exist before this is called. The size is fixed so that screenshots and
    // click positions stay comparable, and the window is activated because the focus and shortcut
    // checks depend on it. It does not wait for a page; workspaceOf does.
    static std::unique_ptr<ShellScreen> showShell()
    {
        auto shell = std::make_unique<ShellScreen>();
        shell->resize(1100, 740);
        shell->show();
        shell->activateWindow();
        return shell;
    }

private Q_SLOTS:
    // The rows pin both rules at their edges. What stands before the last slash is dropped, and
    // names of up to 26 characters stay whole. From 27 on, the first 24 characters and one "…"
    // remain, so the 27 character name becomes 25 long.
    void shortModel_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shown");
        const QString forty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD");
        QTest::addRow("namespace and 40") << QStringLiteral("org/") + forty << forty.left(24) + QStringLiteral("…");
        QTest::addRow("plain 8") << QStringLiteral("qwen3-8b") << QStringLiteral("qwen3-8b");
        QTest::addRow("26 whole") << QStringLiteral("a/b/") + forty.left(26) << forty.left(26);
        QTest::addRow("27 cut") << forty.left(27) << forty.left(24) + QStringLiteral("…");
    }

    void shortModel()
    {
        QFETCH(QString, id);
        QFETCH(QString, shown);
        // The namespace is needed here: inside the class the plain name means this slot, which
        // hides the function under test.
        QCOMPARE(kv::shortModel(id), shown);
    }

    void cardStatus_data()
    {
        QTest::addColumn<int>("answer"); // 200, 500, or 0 for an answer held back
        QTest::addColumn<int>("status");
        QTest::addRow("200") << 200 << int(ProfileCard::Status::ok);
        QTest::addRow("500") << 500 << int(ProfileCard::Status::failed);
        QTest::addRow("held") << 0 << int(ProfileCard::Status::muted);
    }

    // The answer is set up before the profile and the sidebar exist, so the first request for
    // models already meets it. A failed or held answer leaves the subtitle with the server kind
    // alone.
    void cardStatus()
    {
        QFETCH(int, answer);
        QFETCH(int, status);
        ShellFixture f;
        // The id has a namespace so that the subtitle also proves the shortening:
        // "org/served-model" must show as "served-model". For the other two rows the handler set
        // below answers the same path instead.
        f.server.setModels(nlohmann::ordered_json::array({{{"id", "org/served-model"}}}));
        if (answer == 500)
            f.server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::error(500, QStringLiteral("down")));
        else if (answer == 0)
            f.server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::never());
        f.addProfile(QStringLiteral("Studio"), QString(), 0);
        Sidebar sidebar;
        sidebar.resize(260, 740);
        sidebar.show();
        ProfileCard *card = sidebar.profileCard();
        QTRY_COMPARE(card->title(), QStringLiteral("Studio"));
        if (answer == 0) {
            QVERIFY(f.server.http().waitForRequests(1));
            drainEvents(); // the request is held: whatever the card shows now, it keeps
        }
        // Status is compared as int so that a failure prints both numbers.
        QTRY_COMPARE(int(card->status()), status);
        if (answer == 200)
            QTRY_COMPARE(card->subtitle(), QStringLiteral("Generic OpenAI · served-model"));
        else
            QCOMPARE(card->subtitle(), QStringLiteral("Generic OpenAI"));
        // Holds for all three answers: a server that fails or has not replied yet does not stop
        // the user from starting a chat.
        QVERIFY(sidebar.newChatButton()->isEnabled());
        if (answer == 200)
            shootShell(&sidebar, QStringLiteral("sidebar_card_ok_dark.png"), KvColors::dark());
    }

    // With no profile there is nothing to list, so the body is null until a query with a visible
    // character brings up the results. New chat is disabled because a chat needs a profile to
    // belong to.
    void withoutAProfile()
    {
        ShellFixture f;
        Sidebar sidebar;
        sidebar.resize(260, 740);
        sidebar.show();
        QCOMPARE(sidebar.profileCard()->title(), QStringLiteral("Choose a profile"));
        QCOMPARE(sidebar.profileCard()->subtitle(), QStringLiteral("No profile"));
        QCOMPARE(int(sidebar.profileCard()->status()), int(ProfileCard::Status::muted));
        QVERIFY(!sidebar.newChatButton()->isEnabled());
        QCOMPARE(sidebar.body(), nullptr);
        // Spaces alone keep the body as it is; a word shows the results.
        sidebarSearchProvider.notifier().set(QStringLiteral("   "));
        QCOMPARE(sidebar.body(), nullptr);
        sidebarSearchProvider.notifier().set(QStringLiteral("x"));
        QCOMPARE(sidebar.body(), sidebar.searchResults());
        sidebarSearchProvider.notifier().set(QString());
    }

    // Walks through the card's menu and the two footer rows in one shell. The later steps build on
    // the earlier ones: the second menu is opened with Lab active.
    void profileMenuAndAgentsRow()
    {
        ShellFixture f;
        const QString studio = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        const QString lab = f.addProfile(QStringLiteral("Lab"), QStringLiteral("m1"), 1);
        auto shell = showShell();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        Sidebar *sidebar = workspace->sidebar();
        ProfileCard *card = sidebar->profileCard();
        QTRY_COMPARE(card->title(), QStringLiteral("Studio"));

        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_VERIFY(card->openMenu());
        QMenu *menu = card->openMenu();
        QStringList labels;
        // Separators turn into empty strings, so the list also fixes where they stand. The indexes
        // triggered below follow from it: 0 and 1 are the profiles, 2 the separator and 4 "Edit
        // profile…".
        for (QAction *a : menu->actions())
            labels << (a->isSeparator() ? QString() : a->text());
        QCOMPARE(labels, (QStringList{QStringLiteral("Studio"), QStringLiteral("Lab"), QString(),
                                      QStringLiteral("Models…    Ctrl+Shift+M"), QStringLiteral("Edit profile…"),
                                      QStringLiteral("Add profile…")}));
        QVERIFY(menu->actions().at(0)->isChecked());
        QVERIFY(menu->width() >= card->width());
        // The menu hangs 4 pixels below the card. Comparing global positions is needed because a
        // menu is a window of its own.
        QCOMPARE(menu->pos().y(), card->mapToGlobal(QPoint(0, card->height() + 4)).y());
        menu->actions().at(1)->trigger();
        // The change of profile and the card's new title are awaited one after the other, since
        // the card follows the active profile and may lag behind it.
        QTRY_COMPARE(f.activeProfile(), std::optional(lab));
        QTRY_COMPARE(card->title(), QStringLiteral("Lab"));
        Q_UNUSED(studio);

        // Edit profile… reaches the connection editor of the active profile.
        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_VERIFY(card->openMenu());
        card->openMenu()->actions().at(4)->trigger();
        QTRY_VERIFY(DialogHost::of(card)->topCard());
        QTest::keyClick(DialogHost::of(card)->topCard(), Qt::Key_Escape);
        QTRY_VERIFY(!DialogHost::of(card)->topCard());

        // One queued and one running run count as 2; done runs do not.
        NavRow *agents = sidebar->agentsRow();
        QCOMPARE(agents->trailing(), QString());
        // The state is put into the provider by hand, so the count can be checked without starting
        // a real agent.
        AgentsState state;
        for (const char *s : {"queued", "running", "done"}) {
            AgentLiveState live;
            // The status word doubles as the run's id, so the three runs have different keys and
            // none replaces another in the map.
            live.runId = QString::fromLatin1(s);
            live.status = fromWord<AgentStatus>(QString::fromLatin1(s));
            state.runs.insert(live.runId, live);
        }
        agentManagerProvider.notifier().setState(state);
        QTRY_COMPARE(agents->trailing(), QStringLiteral("2 running"));
        QTest::mouseClick(agents, Qt::LeftButton);
        QTRY_VERIFY(agentsPanelOpenProvider.read());
        QVERIFY(agents->isSelected());
        QTest::mouseClick(sidebar->notesRow(), Qt::LeftButton);
        QTRY_VERIFY(notesPanelOpenProvider.read());
        QVERIFY(sidebar->notesRow()->isSelected());
        shootShell(sidebar, QStringLiteral("sidebar_footer_dark.png"), KvColors::dark());
        // Takes the made-up runs out again while the shell that shows them still exists.
        agentManagerProvider.notifier().setState(AgentsState{});
    }

    // A mark counts only as part of an opening and closing pair, and paired marks are removed from
    // the text. Marks without a partner stay in the plain text as they are.
    void highlight_data()
    {
        QTest::addColumn<QString>("snippet");
        QTest::addColumn<QList<SnippetSpan>>("spans");
        // "<" stands for U+0001 and ">" for U+0002.
        const auto marks = [](const char *text) {
            return QString::fromLatin1(text).replace(QLatin1Char('<'), QChar(1)).replace(QLatin1Char('>'), QChar(2));
        };
        QTest::addRow("word in the middle") << marks("plain <word> rest")
                                            << QList<SnippetSpan>{{QStringLiteral("plain "), false},
                                                                  {QStringLiteral("word"), true},
                                                                  {QStringLiteral(" rest"), false}};
        QTest::addRow("no marks") << marks("just text") << QList<SnippetSpan>{{QStringLiteral("just text"), false}};
        QTest::addRow("unpaired open") << marks("a <b") << QList<SnippetSpan>{{marks("a <b"), false}};
        // The first close has no open before it and stays in the plain span "x> ". The pair after
        // it is still found, and no empty span follows at the end.
        QTest::addRow("unpaired close then pair")
            << marks("x> <y>") << QList<SnippetSpan>{{marks("x> "), false}, {QStringLiteral("y"), true}};
        // Each open pairs with the nearest close. A match reaching for the last close would give a
        // single span with the inner marks still in it.
        QTest::addRow("shortest pair") << marks("<a><b>")
                                       << QList<SnippetSpan>{{QStringLiteral("a"), true}, {QStringLiteral("b"), true}};
    }

    void highlight()
    {
        QFETCH(QString, snippet);
        QFETCH(QList<SnippetSpan>, spans);
        QCOMPARE(highlightSpans(snippet), spans);
    }

    // Follows a query through field, provider, result model and view, then opens a hit and clears
    // the query in two ways. Two profiles are needed to show that the search covers both and that
    // opening a hit can switch between them.
    void search()
    {
        ShellFixture f;
        const QString studio = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        const QString lab = f.addProfile(QStringLiteral("Lab"), QStringLiteral("m1"), 1);
        // This chat matches in its title and in both messages and still has to give a single
        // result, the title hit. The Lab chat below matches in its message alone.
        const QString both = addChat(f, studio, QStringLiteral("Parser rewrite"),
                                     {QStringLiteral("the parser breaks"), QStringLiteral("fix the parser now")});
        const QString body = addChat(f, lab, QStringLiteral("Lunch"), {QStringLiteral("a tokenizer in the parser")});
        auto shell = showShell();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        Sidebar *sidebar = workspace->sidebar();
        QLineEdit *edit = sidebar->searchField()->lineEdit();

        // Ctrl+K and Ctrl+F put the focus into the field from anywhere in the window.
        for (int key : {Qt::Key_K, Qt::Key_F}) {
            // The focus is moved out of the field first, so each shortcut has to bring it back. If
            // no widget took it, the press goes to the window.
            sidebar->newChatButton()->setFocus();
            workspace->chatArea()->setFocus();
            QWidget *from = QApplication::focusWidget() ? QApplication::focusWidget() : shell.get();
            press(from, key, Qt::ControlModifier);
            QTRY_VERIFY(edit->hasFocus());
            // Without this the second shortcut would start with the field still focused and would
            // pass without doing anything.
            edit->clearFocus();
        }

        QVERIFY(!sidebar->searchField()->showsClose());
        QTest::keyClicks(edit, QStringLiteral("parser"));
        // The query reaches the provider while the key is handled, so it is compared at once. The
        // hits come from the database later and are waited for.
        QCOMPARE(sidebarSearchProvider.read(), QStringLiteral("parser"));
        QVERIFY(sidebar->searchField()->showsClose());
        QCOMPARE(sidebar->body(), sidebar->searchResults());
        SearchResultsModel *results = sidebar->searchResults()->resultsModel();
        // Two hits and the closing line.
        QTRY_COMPARE(results->rowCount(), 3);
        QStringList ids;
        for (int i = 0; i < 2; ++i)
            ids << results->row(i).hit.conversationId;
        // The order of the two hits is not part of the test, so ids are compared as a set. The
        // title hit's row is looked up after that, and 1 - titleRow is the other one: 0 gives 1
        // and 1 gives 0.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()), (QSet<QString>{both, body}));
        QCOMPARE(results->row(2).text, QStringLiteral("Matches in titles and messages"));
        const int titleRow = ids.indexOf(both);
        QVERIFY(results->row(titleRow).hit.isTitle);
        QVERIFY(!results->row(1 - titleRow).hit.isTitle);
        // The escape \x01 ends at "p" because that is no hexadecimal digit. A word starting with a
        // to f would be read into the escape and would need the literal split.
        QVERIFY(results->row(1 - titleRow).hit.snippet.contains(QStringLiteral("\x01parser\x02")));
        shootShell(sidebar, QStringLiteral("sidebar_search_dark.png"), KvColors::dark());

        // Opening a hit of the other profile's chat makes that profile active; the query stays.
        SearchResults *view = sidebar->searchResults();
        // visualRect is in viewport coordinates, so the click is sent to the viewport and not to
        // the view itself.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(results->index(1 - titleRow)).center());
        QTRY_COMPARE(f.openId(), std::optional(body));
        QTRY_COMPARE(f.activeProfile(), std::optional(lab));
        QCOMPARE(edit->text(), QStringLiteral("parser"));

        edit->setText(QStringLiteral("zebra"));
        // An empty result is one row of text without the closing line, so one row alone does not
        // mean one hit.
        QTRY_COMPARE(results->rowCount(), 1);
        QCOMPARE(results->row(0).text, QStringLiteral("No matches"));

        // The close icon empties the field and brings the lists back.
        QTest::mouseClick(sidebar->searchField(), Qt::LeftButton, {}, sidebar->searchField()->closeRect().center());
        QCOMPARE(edit->text(), QString());
        QCOMPARE(sidebarSearchProvider.read(), QString());
        QCOMPARE(sidebar->body(), static_cast<QWidget *>(sidebar->chatLists()));
        // A query cleared by any writer empties the field too.
        edit->setText(QStringLiteral("lunch"));
        sidebarSearchProvider.notifier().set(QString());
        QCOMPARE(edit->text(), QString());
    }

    // The colours the sidebar paints its parts in, in both themes: main text for titles,
    // secondary text for unselected rows, muted for details and icons, faint for labels and hints.
    void paintedColours_data()
    {
        QTest::addColumn<int>("brightness");
        QTest::addRow("dark") << int(Brightness::Dark);
        QTest::addRow("light") << int(Brightness::Light);
    }

    // Reads the recorded paint operations instead of pixels, so colours are compared exactly and
    // antialiasing plays no part. The same sidebar is checked with its lists, with hits and with
    // no hits, then a second one without a profile.
    void paintedColours()
    {
        QFETCH(int, brightness);
        ShellFixture f;
        const QString studio = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        addChat(f, studio, QStringLiteral("Fix the build"), {QStringLiteral("the parser breaks on tabs")});
        // One of the two chats is open and the other is not, so both colours of a chat row are on
        // screen at once.
        const QString open = addChat(f, studio, QStringLiteral("Open chat"), {});
        f.open(open);
        auto shell = showShell();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        Sidebar *sidebar = workspace->sidebar();
        QTRY_COMPARE(sidebar->profileCard()->title(), QStringLiteral("Studio"));
        ChatListModel *rows = sidebar->chatLists()->chatModel();
        // Both chats must be in the list before painting is recorded, because the checks below
        // take one recording and do not retry. Rows of other kinds are left out of the count.
        QTRY_COMPARE(std::count_if(rows->rows().begin(), rows->rows().end(),
                                   [](const ChatListRow &r) { return r.kind == ChatListRow::Kind::Chat; }),
                     2);
        // The theme is changed with the shell already on screen, so the checks also cover widgets
        // that have to take up new colours. The colours to expect are read after the change.
        applyKvTheme(kvThemeData(Brightness(brightness)));
        const KvColors &c = KvTheme::kv();
        // A failed check returns from the slot early, and the guard puts the dark theme back on
        // that path too.
        const auto restore = qScopeGuard([] { applyKvTheme(kvThemeData(Brightness::Dark)); });

        struct Case {
            const char *what;
            QString text;
            QColor expected;
        };
        // The widget is recorded once for all cases. A failure in here returns from the lambda
        // alone, so the slot goes on to its later checks and is still reported as failed.
        const auto check = [](QWidget *widget, const QList<Case> &cases) {
            const QList<PaintedOp> ops = paintedOps(widget);
            for (const Case &k : cases) {
                // A text that was not painted fails the case, and each painted piece found must
                // have the expected colour, so one odd occurrence is enough to fail.
                const QList<PaintedOp> found = paintedTexts(ops, k.text);
                QVERIFY2(!found.isEmpty(), k.what);
                for (const PaintedOp &op : found)
                    QVERIFY2(op.pen.rgba() == k.expected.rgba(),
                             qPrintable(QStringLiteral("%1: %2 instead of %3")
                                            .arg(QLatin1String(k.what), op.pen.name(QColor::HexArgb),
                                                 k.expected.name(QColor::HexArgb))));
            }
        };
        // Collects the pen colours of what is drawn without text, such as the lines of an icon.
        const auto shapes = [](QWidget *widget) {
            QSet<QRgb> colours;
            for (const PaintedOp &op : paintedOps(widget)) {
                if (op.text.isEmpty() && op.pen.isValid())
                    colours.insert(op.pen.rgba());
            }
            return colours;
        };
        check(sidebar, {
                           {"profile name", QStringLiteral("Studio"), c.text},
                           {"server and model", QStringLiteral(" · m1"), c.textFaint},
                           {"footer row", QStringLiteral("Notes"), c.textMuted},
                           {"search placeholder", QStringLiteral("Search chats"), c.textFaint},
                           {"search key hint", platform_text::searchKeys(), c.textFaint},
                           {"chat row", QStringLiteral("Fix the build"), c.textMuted},
                           {"open chat row", QStringLiteral("Open chat"), c.text},
                           {"day label", QStringLiteral("Today"), c.textDim},
                           {"project hint", QStringLiteral("Attach a folder"), c.textDim},
                       });
        // Comparing whole sets checks two things: that an icon was drawn at all, and that no part
        // of it has a second colour.
        QCOMPARE(shapes(sidebar->notesRow()), QSet<QRgb>{c.textFaint.rgba()});
        shootShell(sidebar, QStringLiteral("sidebar_colours_%1.png").arg(QLatin1String(QTest::currentDataTag())), c);

        QLineEdit *edit = sidebar->searchField()->lineEdit();
        QTest::keyClicks(edit, QStringLiteral("parser"));
        SearchResults *results = sidebar->searchResults();
        results->searchNow();
        // One hit and the closing line: the open chat has no messages and its title lacks the
        // word.
        QTRY_COMPARE(results->resultsModel()->rowCount(), 2);
        // The title and the two sides of the match have different colours, so the snippet is
        // looked up by a part that lies wholly behind the matched word.
        check(results, {
                           {"hit title", QStringLiteral("Fix the build"), c.text},
                           {"snippet", QStringLiteral("breaks on tabs"), c.textFaint},
                           {"matched word", QStringLiteral("parser"), c.accent},
                           {"closing line", QStringLiteral("Matches in titles and messages"), c.textDim},
                       });
        QCOMPARE(shapes(sidebar->searchField()), QSet<QRgb>{c.textFaint.rgba()});
        shootShell(sidebar, QStringLiteral("sidebar_search_colours_%1.png").arg(QLatin1String(QTest::currentDataTag())), c);
        edit->setText(QStringLiteral("zebra"));
        results->searchNow();
        // The count is tested first, so row 0 is read only when there is one row. The text tells
        // this row from a single hit.
        QTRY_VERIFY2(results->resultsModel()->rowCount() == 1
                    && results->resultsModel()->row(0).text == QStringLiteral("No matches"), "no matches shown");
        check(results, {{"no matches", QStringLiteral("No matches"), c.textDim}});
        edit->clear();

        // Without a profile: the card's dot and "New chat" are muted.
        waitTask(f.db()->deleteProfile(studio));
        // A sidebar of its own, made after the profile was deleted, so it starts in the state
        // without a profile.
        Sidebar bare;
        bare.resize(260, 740);
        bare.show();
        QTRY_COMPARE(bare.profileCard()->title(), QStringLiteral("Choose a profile"));
        check(&bare, {
                         {"no profile", QStringLiteral("No profile"), c.textFaint},
                         {"disabled new chat", QStringLiteral("New chat"), c.textFaint},
                     });
        // The dot has no text to look it up by, so it is recognised as an 8 by 8 shape. The flag
        // makes the test fail if no such shape was painted, as the loop alone would then check
        // nothing.
        bool dot = false;
        for (const PaintedOp &op : paintedOps(bare.profileCard())) {
            if (op.text.isEmpty() && op.at.width() == 8 && op.at.height() == 8) {
                QCOMPARE(op.brush.rgba(), c.textFaint.rgba());
                dot = true;
            }
        }
        QVERIFY(dot);
    }

    // A match on the snippet's second line is marked like one on the first, also when that line
    // is cut with "…".
    void highlightOnTheSecondLine()
    {
        ShellFixture f;
        SearchResults view;
        view.resize(244, 300);
        view.show();
        QTRY_COMPARE(view.resultsModel()->rowCount(), 1); // "No matches" of the empty query
        const QFont font = kvFont(11.5);
        const int width = view.viewport()->width() - 20;
        QString before;
        // Fills a little more than one line, so the marked word has to wrap to the second. With
        // 200 pixels of width, at least 230 are filled before it.
        while (QFontMetrics(font).horizontalAdvance(before) < width * 1.15)
            before += QStringLiteral("ab ");
        QString after;
        // Three widths of text after the word cannot fit on what is left of the second line, so
        // that line must be cut.
        while (QFontMetrics(font).horizontalAdvance(after) < width * 3)
            after += QStringLiteral(" cd");
        SearchHit hit;
        hit.conversationId = QStringLiteral("c1");
        hit.title = QStringLiteral("Parser rewrite");
        hit.snippet = before + QChar(1) + QStringLiteral("needle") + QChar(2) + after;
        // The row is put straight into the model. The exact snippet is needed here, not the one a
        // database search would choose.
        view.resultsModel()->setRows({{SearchResultsModel::Kind::Hit, hit, {}}});

        // The row's rectangle is in viewport coordinates and the operations are recorded from the
        // view, so it is moved by the viewport's position before the two are compared.
        const QRect row = view.visualRect(view.resultsModel()->index(0)).translated(view.viewport()->pos());
        // The second snippet line is expected 42 pixels below the top of the row and is 16 high.
        // For a row at 0 the word's centre must lie between 42 and 58. A change to the row's
        // layout has to be followed here.
        const int lineTwo = row.top() + 6 + 18 + 2 + 16;
        const QList<PaintedOp> ops = paintedOps(&view);
        const QList<PaintedOp> needle = paintedTexts(ops, QStringLiteral("needle"));
        // One piece with exactly this text means that the highlight starts and ends at the marks
        // and takes in none of the words beside it.
        QCOMPARE(needle.size(), 1);
        QCOMPARE(needle.at(0).text, QStringLiteral("needle"));
        QCOMPARE(needle.at(0).pen.rgba(), KvTheme::kv().accent.rgba());
        QVERIFY2(needle.at(0).at.center().y() > lineTwo && needle.at(0).at.center().y() < lineTwo + 16,
                 qPrintable(QString::number(needle.at(0).at.center().y())));
        // The plain text around it keeps the snippet's colour, and the line ends in "…".
        for (const PaintedOp &op : paintedTexts(ops, QStringLiteral("cd")))
            QCOMPARE(op.pen.rgba(), KvTheme::kv().textFaint.rgba());
        // The search is limited to the band of the second line, so an ellipsis elsewhere in the
        // view does not count.
        QCOMPARE(paintedTexts(ops, QString(QChar(0x2026)), QRectF(row.left(), lineTwo, row.width(), 16)).size(), 1);
        for (const char *theme : {"dark", "light"}) {
            applyKvTheme(kvThemeData(qstrcmp(theme, "dark") == 0 ? Brightness::Dark : Brightness::Light));
            view.viewport()->update();
            QVERIFY(saveScreenshot(&view, QStringLiteral("sidebar_snippet_%1.png").arg(QLatin1String(theme))));
        }
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    // Many hits are laid out a part at a time, so the first ones paint before the rest are measured;
    // the list still reaches its last hit from the keyboard and scrolls over all of them.
    void longResultListReachesItsEnd()
    {
        ShellFixture f;
        SearchResults view;
        view.resize(244, 300);
        view.show();
        QTRY_COMPARE(view.resultsModel()->rowCount(), 1); // "No matches" of the empty query
        QList<SearchResultsModel::Row> rows;
        for (int i = 0; i < 200; ++i) {
            SearchHit hit;
            hit.conversationId = QStringLiteral("c%1").arg(i);
            hit.title = QStringLiteral("Chat %1").arg(i);
            hit.snippet = QStringLiteral("a ") + QChar(1) + QStringLiteral("needle") + QChar(2) + QStringLiteral(" b");
            rows.append({SearchResultsModel::Kind::Hit, hit, {}});
        }
        // The closing line gets index 200, after the hits 0 to 199.
        rows.append({SearchResultsModel::Kind::Footer, {}, QStringLiteral("Matches in titles and messages")});
        view.resultsModel()->setRows(rows);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Every row is measured soon after the first paint, and the scroll range spans them all.
        QTRY_VERIFY(view.visualRect(view.resultsModel()->index(200)).isValid());
        const int rowHeight = view.visualRect(view.resultsModel()->index(0)).height();
        // The scroll maximum plus the visible height is the height of the whole content. With rows
        // 50 high it must reach 10000; the closing line adds to that, hence at least and not
        // equal.
        QVERIFY(view.verticalScrollBar()->maximum() + view.viewport()->height() >= 200 * rowHeight);

        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.clearFocus(); // it took the focus on show, before these rows came
        view.setFocus(Qt::TabFocusReason);
        // Taking the focus by keyboard makes the first hit current, so the count of key presses
        // below starts from row 0.
        QTRY_COMPARE(view.currentIndex().row(), 0);
        // From row 0, 199 presses reach the last hit. The other 6 show that the selection stops
        // there and neither wraps round nor moves on to the closing line.
        for (int i = 0; i < 205; ++i)
            QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.currentIndex().row(), 199); // the closing line is not a hit
        // The current row must lie wholly inside the viewport, which proves that the list scrolled
        // along with the keys.
        const QRect last = view.visualRect(view.currentIndex());
        QVERIFY2(view.viewport()->rect().contains(last), qPrintable(QStringLiteral("%1,%2").arg(last.top()).arg(last.bottom())));
    }

    // The profile menu, opened by pressing the card, marks the active profile with a check mark
    // and the others with an empty circle; no check boxes.
    void profileMenuMarks()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        f.addProfile(QStringLiteral("Lab"), QStringLiteral("m1"), 1);
        auto shell = showShell();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        ProfileCard *card = workspace->sidebar()->profileCard();
        QTRY_COMPARE(card->title(), QStringLiteral("Studio"));
        // Both themes are photographed because the mark is found by its contrast with the
        // background, which differs between them.
        for (Brightness theme : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(theme));
            QTest::mousePress(card, Qt::LeftButton, {}, QPoint(20, 20));
            // The menu must be visible as well as present, because a picture of it is taken next.
            QTRY_VERIFY(card->openMenu() && card->openMenu()->isVisible());
            QMenu *menu = card->openMenu();
            QVERIFY(menu->actions().at(0)->isChecked());
            QVERIFY(!menu->actions().at(1)->isChecked());
            const QImage shot = screenshot(menu, QStringLiteral("profile_menu_%1.png")
                                                     .arg(theme == Brightness::Dark ? QLatin1String("dark") : QLatin1String("light")));
            const Mark active = markIn(shot, menu->actionGeometry(menu->actions().at(0)));
            const Mark other = markIn(shot, menu->actionGeometry(menu->actions().at(1)));
            QVERIFY2(active.found && other.found, "no mark drawn");
            // Nothing but plain background may surround either mark, so a frame or a highlight
            // panel behind the check mark would fail here.
            QCOMPARE(active.stray, 0);
            QCOMPARE(other.stray, 0);
            // Neither is a box: their left edges are not straight lines.
            QVERIFY2(active.leftEdgeShare < 0.5, qPrintable(QString::number(active.leftEdgeShare)));
            QVERIFY2(other.leftEdgeShare < 0.5, qPrintable(QString::number(other.leftEdgeShare)));
            // A check mark rises to its top right; a circle leaves its corners empty but not its top.
            QVERIFY(active.topRight && !active.topLeft && !active.bottomRight);
            // The empty centre tells a ring from a filled dot, and the inked top tells it from a
            // mark that merely misses the corners.
            QVERIFY(!other.topRight && !other.topLeft && !other.bottomRight && other.topMiddle && !other.centre);
            menu->close();
            // The next round waits for openMenu to be set, so this menu has to be gone first or
            // that wait would accept the old one.
            QTRY_VERIFY(!card->openMenu());
        }
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    // At the narrowest sidebar the placeholder of the search field shows whole, and the key hint
    // never lies over the field.
    void placeholderAtNarrowestWidth()
    {
        ShellFixture f;
        f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        // The stored width is below the narrowest one allowed, so the sidebar must come up at 200
        // and not at 150. It is stored before the shell is made, so the shell starts with it.
        waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarWidth"), QStringLiteral("150")));
        auto shell = showShell();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        Sidebar *sidebar = workspace->sidebar();
        QTRY_COMPARE(sidebar->width(), 200);
        SearchField *field = sidebar->searchField();
        QLineEdit *edit = field->lineEdit();
        // The field keeps 12 pixels free on each side: 200 less 24 is 176.
        QCOMPARE(field->width(), 200 - 2 * 12);
        // QLineEdit cuts its placeholder to its width less 2 px inside each side.
        const QFontMetrics metrics(edit->font());
        // elidedText returns the text unchanged when it fits, so equal strings mean that nothing
        // was cut.
        QCOMPARE(metrics.elidedText(edit->placeholderText(), Qt::ElideRight, edit->width() - 4), edit->placeholderText());
        // An empty hint rectangle means that the hint is not shown, which is fine at this width.
        // If it is shown it must start past the edit's last pixel column.
        QVERIFY(field->hintRect().isEmpty() || field->hintRect().left() > edit->geometry().right());
        for (Brightness theme : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(theme));
            shootShell(sidebar, QStringLiteral("sidebar_narrowest_%1.png").arg(theme == Brightness::Dark ? QLatin1String("dark") : QLatin1String("light")),
                       KvTheme::kv());
        }
        applyKvTheme(kvThemeData(Brightness::Dark));

        // Wide enough for both, the hint shows beside the whole placeholder; typing swaps it for
        // the close icon.
        waitTask(f.db()->setSetting(QStringLiteral("ui.sidebarWidth"), QStringLiteral("300")));
        QTRY_COMPARE(sidebar->width(), 300);
        QTRY_VERIFY(!field->hintRect().isEmpty());
        QVERIFY(field->hintRect().left() > edit->geometry().right());
        QCOMPARE(metrics.elidedText(edit->placeholderText(), Qt::ElideRight, edit->width() - 4), edit->placeholderText());
        QTest::keyClicks(edit, QStringLiteral("x"));
        QVERIFY(field->hintRect().isEmpty());
        QVERIFY(field->closeRect().left() > edit->geometry().right());
        edit->clear();
    }

    // One long run in which each step starts from the state left by the one before: first no
    // profile, then a profile without a chat, then a single chat whose id keys the terminal
    // checks. The chat count must stay at 1 from there on, so steps cannot be reordered freely.
    void shortcuts()
    {
        ShellFixture f;
        auto shell = showShell();
        // No profile: Ctrl+N makes nothing.
        QTRY_VERIFY(shell->currentPage());
        press(shell.get(), Qt::Key_N, Qt::ControlModifier);
        settleDatabase(*f.db()); // a chat the keys made would be stored by now
        QCOMPARE(chatCount(f), 0);

        const QString profile = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        Q_UNUSED(profile);
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);

        // No chat open: the terminal keys and stop do nothing.
        press(shell.get(), Qt::Key_QuoteLeft, Qt::ControlModifier);
        // With no chat open there is no pane to toggle, and the key must not leave an entry
        // behind.
        QVERIFY(terminalPaneProvider.read().isEmpty());

        // A held Ctrl+N makes one chat.
        QTRY_VERIFY(activeProfileProvider.read());
        press(shell.get(), Qt::Key_N, Qt::ControlModifier);
        for (int i = 0; i < 3; ++i)
            press(shell.get(), Qt::Key_N, Qt::ControlModifier, true);
        QTRY_VERIFY(f.openId());
        settleDatabase(*f.db()); // a chat the keys made would be stored by now
        QCOMPARE(chatCount(f), 1);
        const QString open = *f.openId();

        // Ctrl+Shift+N is the notes panel, not a chat.
        const bool notes = notesPanelOpenProvider.read();
        press(shell.get(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(notesPanelOpenProvider.read(), !notes);
        settleDatabase(*f.db()); // a chat the keys made would be stored by now
        QCOMPARE(chatCount(f), 1);
        // Ctrl+Shift+A the agents panel.
        const bool agents = agentsPanelOpenProvider.read();
        press(shell.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(agentsPanelOpenProvider.read(), !agents);

        // Ctrl+backtick toggles the pane, by its key or by the keycode of dead-key layouts.
        press(shell.get(), Qt::Key_QuoteLeft, Qt::ControlModifier);
        QVERIFY(terminalPaneProvider.notifier().of(open).visible);
        // The same shortcut arriving as another key. It must act on the same pane, so it hides
        // what the press before it showed.
        press(shell.get(), Qt::Key_Dead_Grave, Qt::ControlModifier, false, 49);
        QVERIFY(!terminalPaneProvider.notifier().of(open).visible);
        // With Shift held the key arrives as a tilde. The pane was hidden by the press before, and
        // this one shows it maximized, which is why the next toggle further down hides it.
        press(shell.get(), Qt::Key_AsciiTilde, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(terminalPaneProvider.notifier().of(open).maximized);
        // Exact modifiers: Ctrl+Alt+N is nothing.
        press(shell.get(), Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);

        // While the terminal has the focus, Ctrl+N is the shell's and Ctrl+backtick still acts.
        TerminalView terminal(workspace);
        terminal.show();
        terminal.setFocus();
        QTRY_VERIFY(terminal.hasFocus());
        // The handler is called directly because its return value matters: true means that the
        // shortcut took the event, false leaves it to the terminal.
        AppShortcuts *keys = shell->findChild<AppShortcuts *>();
        QVERIFY(keys);
        QKeyEvent ctrlN(QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier);
        QVERIFY(!keys->handle(&ctrlN, &terminal));
        QKeyEvent ctrlBackquote(QEvent::KeyPress, Qt::Key_QuoteLeft, Qt::ControlModifier);
        QKeyEvent heldBackquote(QEvent::KeyPress, Qt::Key_QuoteLeft, Qt::ControlModifier, QString(), true);
        // A repeat from a held key is refused and does not toggle, so the pane is still visible
        // when the real press comes next and hides it.
        QVERIFY(!keys->handle(&heldBackquote, &terminal));
        QVERIFY(keys->handle(&ctrlBackquote, &terminal));
        QVERIFY(!terminalPaneProvider.notifier().of(open).visible);
        // The same keys again, now as real events. The first shows the pane, and Ctrl+N must
        // neither make a chat nor change the pane.
        press(&terminal, Qt::Key_QuoteLeft, Qt::ControlModifier);
        press(&terminal, Qt::Key_N, Qt::ControlModifier);
        settleDatabase(*f.db()); // a chat the keys made would be stored by now
        QCOMPARE(chatCount(f), 1);
        QVERIFY(terminalPaneProvider.notifier().of(open).visible);
        press(&terminal, Qt::Key_QuoteLeft, Qt::ControlModifier);
        QVERIFY(!terminalPaneProvider.notifier().of(open).visible);
        terminal.clearFocus();

        // Ctrl+Alt+S hides the sidebar.
        QVERIFY(sidebarVisibleProvider.read());
        press(shell.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
        QTRY_VERIFY(!sidebarVisibleProvider.read());
        press(shell.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
        QTRY_VERIFY(sidebarVisibleProvider.read());

        // Ctrl+/ shows the help.
        press(shell.get(), Qt::Key_Slash, Qt::ControlModifier);
        DialogHost *host = DialogHost::of(shell.get());
        // The object name is compared as well, so another dialog on top would not pass for the
        // help.
        QTRY_VERIFY(host->topCard() && host->topCard()->objectName() == QLatin1String("shortcutsHelp"));
        QStringList keysShown;
        for (KeyCaps *caps : host->topCard()->findChildren<KeyCaps *>())
            keysShown << caps->shortcut();
        // The number and the order of the entries are fixed here, so a shortcut added to the help
        // has to be counted in. The help leaves out the key that opens it.
        QCOMPARE(keysShown.size(), 13);
        QCOMPARE(keysShown.at(1), QStringLiteral("Ctrl+K / Ctrl+F"));
        QVERIFY(!keysShown.contains(QStringLiteral("Ctrl+/")));
        shootDialog(shell.get(), QStringLiteral("shortcuts_help_dark.png"), KvColors::dark());
        QTest::mouseClick(host->topCard()->findChild<QPushButton *>(QStringLiteral("close")), Qt::LeftButton);
        QTRY_VERIFY(!host->topCard());
    }
};

// The home directory is isolated before the application object is made, so what is looked up at
// start already finds the test's own. The result of the run is the exit code, which is 0 when no
// test fails.
int main(int argc, char **argv)
{
    kv::test::isolateHome();
    QApplication app(argc, argv);
    TestSidebar test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sidebar_gui.moc"
