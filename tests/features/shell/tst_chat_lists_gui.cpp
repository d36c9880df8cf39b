// The sidebar's chat lists: day groups by local calendar dates, the sections and folders, and the
// rows, dialogs and menus on a real store.
#include "ui/question_card.h"
#include "features/shell/chat_lists.h"
#include "features/shell/shell_screen.h"
#include "features/shell/sidebar.h"
#include "features/shell/workspace.h"
#include "screenshots.h"
#include "shell_fixture.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Before anything reads the local zone: British time has its spring change on 30 March 2025.
const bool kZoneSet = [] {
    // Runs during static initialisation, ahead of main and the application object. The QDateTime
    // values below that name no zone are local times, so the expected groups depend on this
    // setting.
    qputenv("TZ", "Europe/London");
    return true;
}();

// A conversation held in memory only. The id doubles as the title, so the lists that describe()
// returns name the chats directly, and both times are set to updated.
Conversation chat(const QString &id, const QDateTime &updated, bool pinned = false,
                  std::optional<QString> project = std::nullopt, const QString &profile = QStringLiteral("p1"))
{
    Conversation c;
    c.id = id;
    c.profileId = profile;
    c.title = id;
    c.kind = ConversationKind::Chat;
    c.pinned = pinned;
    c.projectPath = project;
    c.createdAt = updated;
    c.updatedAt = updated;
    return c;
}

// Flattens the rows to one string each, so a whole list can be compared at once. An expanded
// folder b with two chats gives "[b 2 open]", a chat inside a folder is indented by two spaces,
// and headings and hints appear as their bare text.
QStringList describe(const QList<ChatListRow> &rows)
{
    QStringList out;
    for (const ChatListRow &r : rows) {
        switch (r.kind) {
        case ChatListRow::Kind::Project:
            out << QStringLiteral("[%1 %2%3]").arg(r.text).arg(r.count).arg(r.expanded ? QStringLiteral(" open") : QString());
            break;
        case ChatListRow::Kind::Chat:
            out << (r.insideProject ? QStringLiteral("  ") : QString()) + r.text;
            break;
        default:
            out << r.text;
        }
    }
    return out;
}

} // namespace

// Goes from pure functions to the running shell: the grouping and row tests pass a fixed day to
// groupByDay() and chatListRows(), the model test counts the signals of setRows(), and the last
// test drives the widgets over a stored set of chats.
class TestChatLists : public QObject {
    Q_OBJECT

    Workspace *workspaceOf(ShellScreen &shell)
    {
        (void)QTest::qWaitFor([&shell] { return shell.workspace() && shell.currentPage() == shell.workspace(); }, 10000);
        // The outcome of the wait is dropped, so after ten seconds this may be null or a workspace
        // that is not yet the current page. The caller checks for null.
        return shell.workspace();
    }

    // Positions are valid only until the model's rows next change, so callers ask again instead of
    // keeping them.
    static QList<int> rowsOf(ChatListModel *m, ChatListRow::Kind kind)
    {
        QList<int> out;
        for (int i = 0; i < m->rowCount(); ++i)
            if (m->row(i).kind == kind)
                out << i;
        return out;
    }

    // Folder rows are found by their path and chat rows by their conversation id. A chat in a
    // collapsed folder has no row, so -1 also means hidden.
    static int rowOf(ChatListModel *m, const QString &key)
    {
        for (int i = 0; i < m->rowCount(); ++i)
            if (m->row(i).key == key)
                return i;
        return -1;
    }

private Q_SLOTS:
    // Each row pairs a day and an update time with the one heading expected for them. The rows sit
    // on both sides of each limit: 6 days back (9 June) is still in the previous 7 days, 7 days
    // back (8 June) is not; 29 days back (17 May) is in the previous 30, 30 days back (16 May) is
    // Older.
    void dayGroups_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDateTime>("updated");
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<QString>("group");
        const QDate today(2025, 6, 15);
        QTest::addRow("23:59 yesterday") << today << QDateTime(today.addDays(-1), QTime(23, 59)) << false << "Yesterday";
        QTest::addRow("00:01 today") << today << QDateTime(today, QTime(0, 1)) << false << "Today";
        QTest::addRow("6 days back") << today << QDateTime(today.addDays(-6), QTime(12, 0)) << false << "Previous 7 days";
        QTest::addRow("7 days back") << today << QDateTime(today.addDays(-7), QTime(12, 0)) << false << "Previous 30 days";
        QTest::addRow("29 days back") << today << QDateTime(today.addDays(-29), QTime(12, 0)) << false << "Previous 30 days";
        QTest::addRow("30 days back") << today << QDateTime(today.addDays(-30), QTime(12, 0)) << false << "Older";
        // A time ahead of today, here 18 June against 15 June, has no heading of its own and joins
        // Today.
        QTest::addRow("future") << today << QDateTime(today.addDays(3), QTime(8, 0)) << false << "Today";
        // Pinning wins over age: by its date alone this chat would be under Older.
        QTest::addRow("old pinned") << today << QDateTime(QDate(2024, 1, 2), QTime(8, 0)) << true << "Pinned";
        // 23:30 on the day before the spring change is less than 24 hours before 00:10 after it,
        // and 00:30 on the change day after the autumn one more than 24 hours after 23:50.
        QTest::addRow("spring change") << QDate(2025, 3, 30) << QDateTime(QDate(2025, 3, 29), QTime(23, 30)) << false
                                       << "Yesterday";
        QTest::addRow("autumn change") << QDate(2025, 10, 26) << QDateTime(QDate(2025, 10, 25), QTime(0, 30)) << false
                                       << "Yesterday";
        // British Summer Time is an hour ahead of UTC, so 23:30 UTC on 1 July is 00:30 on 2 July
        // locally. Taking the date without converting it would give Yesterday.
        QTest::addRow("as UTC") << QDate(2025, 7, 2) << QDateTime(QDate(2025, 7, 1), QTime(23, 30), Qt::UTC) << false
                                << "Today";
    }

    void dayGroups()
    {
        QFETCH(QDate, today);
        QFETCH(QDateTime, updated);
        QFETCH(bool, pinned);
        QFETCH(QString, group);
        // One chat must give exactly one group, so headings without chats may not be returned.
        const QList<DayGroup> groups = groupByDay({chat(QStringLiteral("a"), updated, pinned)}, today);
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups.first().label, group);
    }

    // Checks the complete row sequence for a mix of pinned, foldered and loose chats, then the
    // marks on single rows.
    void groupOrderAndFolders()
    {
        const QDate today(2025, 6, 15);
        const QDateTime now(today, QTime(12, 0));
        ChatListInput in;
        in.today = today;
        in.profileId = QStringLiteral("p1");
        in.profileNames = {{QStringLiteral("p1"), QStringLiteral("Studio")}, {QStringLiteral("p2"), QStringLiteral("Lab")}};
        // The input order differs from the expected one on purpose. Both /w/b chats gather under
        // b, which comes before a although a sorts first by name; pinnedOld goes under Pinned
        // despite its 90 days; recent falls under Today and gone, two days back, under Previous 7
        // days.
        in.conversations = {
            chat(QStringLiteral("pinnedOld"), now.addDays(-90), true),
            chat(QStringLiteral("inB"), now, false, QStringLiteral("/w/b")),
            chat(QStringLiteral("recent"), now, false, std::nullopt, QStringLiteral("p2")),
            chat(QStringLiteral("inA"), now.addDays(-1), false, QStringLiteral("/w/a")),
            chat(QStringLiteral("inB2"), now.addDays(-2), false, QStringLiteral("/w/b")),
            chat(QStringLiteral("gone"), now.addDays(-2), false, std::nullopt, QStringLiteral("p9")),
        };
        // Only b is expanded, so a shows its count of 1 while the chat inside it, inA, gets no
        // row.
        in.expanded = {QStringLiteral("/w/b")};
        in.openId = QStringLiteral("inA");
        const QList<ChatListRow> rows = chatListRows(in);
        QCOMPARE(describe(rows), (QStringList{QStringLiteral("PROJECTS"), QStringLiteral("[b 2 open]"),
                                              QStringLiteral("  inB"), QStringLiteral("  inB2"),
                                              QStringLiteral("[a 1]"), QStringLiteral("CHATS"),
                                              QStringLiteral("Pinned"), QStringLiteral("pinnedOld"),
                                              QStringLiteral("Today"), QStringLiteral("recent"),
                                              QStringLiteral("Previous 7 days"), QStringLiteral("gone")}));
        // Row 4 is the collapsed folder a. Its open chat inA has no row to show as selected, so
        // the folder row carries the emphasis.
        QVERIFY(rows.at(4).emphasised);  // a holds the open chat
        QVERIFY(!rows.at(1).emphasised);
        // Row 9 is recent, which belongs to p2 while the list is built for p1, so it carries the
        // name that profileNames holds for p2.
        QCOMPARE(rows.at(9).otherProfile, QStringLiteral("Lab"));
        QCOMPARE(rows.at(11).otherProfile, std::nullopt); // its profile no longer exists
    }

    void emptyStates()
    {
        ChatListInput in;
        in.today = QDate(2025, 6, 15);
        // With no chats at all, both sections keep their heading and show a hint in place of rows.
        QCOMPARE(describe(chatListRows(in)),
                 (QStringList{QStringLiteral("PROJECTS"), QStringLiteral("Attach a folder to a chat and it shows up here."),
                              QStringLiteral("CHATS"), QStringLiteral("No chats yet")}));
        // The only chat is now inside a folder, so the CHATS section is still empty but its hint
        // has to differ from "No chats yet".
        in.conversations = {chat(QStringLiteral("x"), QDateTime(in.today, QTime(9, 0)), false, QStringLiteral("/w/p"))};
        QCOMPARE(describe(chatListRows(in)).last(), QStringLiteral("Chats outside a project appear here."));
    }

    // setRows() has to work out the difference to the rows it holds and signal just that, instead
    // of resetting the model.
    void onlyChangedRowsAreTouched()
    {
        ChatListModel model;
        ChatListInput in;
        in.today = QDate(2025, 6, 15);
        // Times run from 10:00 down to 06:00 on the same day, so the five chats share one heading
        // and are already newest first.
        for (int i = 0; i < 5; ++i)
            in.conversations << chat(QStringLiteral("c%1").arg(i), QDateTime(in.today, QTime(10 - i, 0)));
        model.setRows(chatListRows(in));
        // The counters are connected after the first setRows(), so filling the model is not
        // counted. Inserts and removals count rows, not signals: a range from 2 to 4 adds 3.
        int resets = 0, inserted = 0, removed = 0, changed = 0;
        connect(&model, &QAbstractItemModel::modelReset, this, [&] { ++resets; });
        connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int a, int b) { inserted += b - a + 1; });
        connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex &, int a, int b) { removed += b - a + 1; });
        connect(&model, &QAbstractItemModel::dataChanged, this, [&] { ++changed; });
        // Streaming alters one row in place: one dataChanged, and no row may come or go.
        in.streaming = {QStringLiteral("c2")};
        model.setRows(chatListRows(in));
        QCOMPARE(changed, 1);
        QCOMPARE(inserted + removed + resets, 0);
        // Takes out c3. Four chats remain under Today, so the heading stays and exactly one row is
        // removed.
        in.conversations.removeAt(3);
        model.setRows(chatListRows(in));
        QCOMPARE(removed, 1);
        QCOMPARE(inserted, 0);
        QCOMPARE(model.rows(), chatListRows(in));
    }

    // Follows one set of stored chats through the real sidebar: folder counts, opening and closing
    // a folder, hover, the wording of the remove dialog, and last the folder menu, which changes
    // the store. The steps build on each other, so their order matters.
    void listsOnTheStore()
    {
        ShellFixture f;
        // The day comes from a replaceable function. It follows the real date here, in step with
        // old, which is counted back from the current time.
        ChatLists::today = [] { return QDate::currentDate(); };
        const QString studio = f.addProfile(QStringLiteral("Studio"), QStringLiteral("m1"), 0);
        const QString lab = f.addProfile(QStringLiteral("Lab bench with a long name"), QStringLiteral("m1"), 1);
        // Doubles as a marker: the end of the test compares it with the stored update times to
        // show that detaching a folder did not renew them.
        const QDateTime old = QDateTime::currentDateTime().addDays(-40);
        // Writes its own patch because the fixture's addConversation() stamps the current time and
        // takes neither a title nor a folder.
        auto add = [&](const QString &title, const QString &profile, std::optional<QString> project) {
            const QString id = newId();
            ConversationPatch c = ConversationPatch::insert(id, profile, old, old);
            c.title = title;
            c.projectPath = project;
            waitTask(f.db()->insertConversation(c));
            return id;
        };
        // The second folder is the control: it must survive the removal of trio.
        const QString single = add(QStringLiteral("Alone"), studio, QStringLiteral("/w/solo"));
        QStringList trio;
        for (const char *t : {"One", "Two", "Three"})
            trio << add(QString::fromLatin1(t), studio, QStringLiteral("/w/trio"));
        const QString foreign = add(QStringLiteral("Elsewhere"), lab, std::nullopt);

        auto shell = std::make_unique<ShellScreen>();
        shell->resize(1100, 740);
        shell->show();
        Workspace *workspace = workspaceOf(*shell);
        QVERIFY(workspace);
        ChatLists *lists = workspace->sidebar()->chatLists();
        ChatListModel *model = lists->chatModel();
        QTRY_COMPARE(rowsOf(model, ChatListRow::Kind::Project).size(), 2);
        QCOMPARE(model->row(rowOf(model, QStringLiteral("/w/trio"))).count, 3);

        // Another profile's chat carries that profile's name.
        QTRY_VERIFY(rowOf(model, foreign) >= 0);
        QCOMPARE(model->row(rowOf(model, foreign)).otherProfile, QStringLiteral("Lab bench with a long name"));
        QCOMPARE(model->data(model->index(rowOf(model, foreign)), Qt::ToolTipRole).toString(),
                 QStringLiteral("On Lab bench with a long name. Opening it selects that connection."));

        // A chat opened inside a collapsed folder opens its folder.
        QVERIFY(!model->row(rowOf(model, QStringLiteral("/w/trio"))).expanded);
        f.open(trio.at(1));
        QTRY_VERIFY(model->row(rowOf(model, QStringLiteral("/w/trio"))).expanded);
        // The chat has a row only once its folder is expanded, so this waits for the row before
        // the next lines index the model with it.
        QTRY_VERIFY(rowOf(model, trio.at(1)) >= 0);
        QVERIFY(model->row(rowOf(model, trio.at(1))).selected);
        QVERIFY(model->row(rowOf(model, trio.at(1))).insideProject);
        // A click on the folder row closes it again.
        QTest::mouseClick(lists->viewport(), Qt::LeftButton, {},
                          lists->visualRect(model->index(rowOf(model, QStringLiteral("/w/trio")))).center());
        // The chat opened above lies in this folder, yet the click must still close it; the
        // automatic opening may not undo the user's choice.
        QTRY_VERIFY(!model->row(rowOf(model, QStringLiteral("/w/trio"))).expanded);
        QTest::mouseMove(lists->viewport(), lists->visualRect(model->index(rowOf(model, foreign))).center());
        const QImage shot = screenshot(workspace->sidebar(), QStringLiteral("sidebar_lists_dark.png"));
        QVERIFY(!shot.isNull());
        // The lists on the side panel's colour; the hovered row stands out from it.
        QVERIFY(countPixels(shot, KvColors::dark().panel) > shot.width() * shot.height() / 3);
        // visualRect() is in viewport coordinates while the picture covers the whole sidebar, so
        // the corner is mapped before pixels are counted.
        const QRect hovered(lists->viewport()->mapTo(workspace->sidebar(), lists->visualRect(model->index(rowOf(model, foreign))).topLeft()),
                            lists->visualRect(model->index(rowOf(model, foreign))).size());
        // At least a tenth of the row must differ from the panel colour: of a 200 by 30 row, 6000
        // pixels, fewer than 5400 may have it.
        QVERIFY(countPixels(shot, KvColors::dark().panel, hovered) < hovered.width() * hovered.height() * 9 / 10);

        DialogHost *host = DialogHost::of(lists);
        // One chat: "Delete chat"; three: "Delete 3 chats"; Keep chats leaves their times alone.
        auto removeDialog = [&](int chats, const QString &name) -> QuestionCard * {
            (void)showRemoveProjectDialog(lists, chats, name);
            // Stays null if no question card is on top within five seconds. The poll accepts any
            // question card, so the previous one must be gone before the next call; hence the wait
            // for an empty host after each cancel.
            QuestionCard *card = nullptr;
            (void)QTest::qWaitFor([&] { return (card = qobject_cast<QuestionCard *>(host->topCard())) != nullptr; }, 5000);
            return card;
        };
        // The dialog is given just a count and a name, no folder path, so these two rounds check
        // wording only.
        QuestionCard *one = removeDialog(1, QStringLiteral("solo"));
        QVERIFY(one);
        QCOMPARE(one->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Remove project \"solo\"?"));
        QVERIFY(one->findChild<QLabel *>(QStringLiteral("text"))->text().startsWith(QStringLiteral("1 chat uses this folder.")));
        QCOMPARE(one->button(QStringLiteral("delete"))->text(), QStringLiteral("Delete chat"));
        QTest::mouseClick(one->button(QStringLiteral("cancel")), Qt::LeftButton);
        QTRY_VERIFY(!host->topCard());
        QuestionCard *three = removeDialog(3, QStringLiteral("trio"));
        QVERIFY(three);
        QVERIFY(three->findChild<QLabel *>(QStringLiteral("text"))->text().startsWith(QStringLiteral("3 chats use this folder.")));
        QCOMPARE(three->button(QStringLiteral("delete"))->text(), QStringLiteral("Delete 3 chats"));
        QCOMPARE(three->button(QStringLiteral("keep"))->text(), QStringLiteral("Keep chats"));
        QTest::mouseClick(three->button(QStringLiteral("cancel")), Qt::LeftButton);
        QTRY_VERIFY(!host->topCard());

        // Through the folder's own menu: Remove project…, then Keep chats.
        const QRect trioRow = lists->visualRect(model->index(rowOf(model, QStringLiteral("/w/trio"))));
        // The event carries the point twice, in viewport and in screen coordinates. The row is
        // looked up afresh because closing the folder took its chat rows out of the model.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, trioRow.center(), lists->viewport()->mapToGlobal(trioRow.center()));
        QCoreApplication::sendEvent(lists->viewport(), &menuEvent);
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = lists->findChild<QMenu *>(QStringLiteral("projectMenu"))) != nullptr);
        QStringList labels;
        // A separator is an action with empty text, which is the empty string expected in third
        // place.
        for (QAction *a : menu->actions())
            labels << a->text();
        QCOMPARE(labels, (QStringList{QStringLiteral("New chat in this project"), QStringLiteral("Show in folder"), QString(),
                                      QStringLiteral("Remove project…")}));
        menu->actions().last()->trigger();
        QuestionCard *keep = nullptr;
        QTRY_VERIFY((keep = qobject_cast<QuestionCard *>(host->topCard())) != nullptr);
        QTest::mouseClick(keep->button(QStringLiteral("keep")), Qt::LeftButton);
        // From two folders to one: the folder row goes once its chats no longer carry the path.
        QTRY_COMPARE(rowsOf(model, ChatListRow::Kind::Project).size(), 1);
        for (const QString &id : trio) {
            const Conversation c = *f.conversation(id);
            QCOMPARE(c.projectPath, std::nullopt);
            // A renewed time would be about forty days off, so comparing whole seconds is precise
            // enough.
            QCOMPARE(c.updatedAt.toSecsSinceEpoch(), old.toSecsSinceEpoch());
        }
        QVERIFY(f.conversation(single)->projectPath);
    }
};

int main(int argc, char **argv)
{
    // Written out by hand so that the home folder is isolated before the application object
    // exists.
    kv::test::isolateHome();
    QApplication app(argc, argv);
    TestChatLists test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chat_lists_gui.moc"
