// The shell's own settings and its search, without a window, over a real store in a private data
// folder.
#include "core/state/disclaimer_policy.h"
#include "data_folder.h"
#include "database_settled.h"
#include "features/shell/search_hits.h"
#include "features/shell/shell_settings.h"
#include "new_id.h"
#include "refused_writes.h"
#include "test_env.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

// Stores a new profile, a chat under it with the given title, and one user message for each text,
// then returns the chat's id. Each write is waited for before the next begins, so the profile is
// stored before the chat that names it, and the chat before its messages. An empty list leaves a
// chat that can only be matched by its title.
QString addChat(AppDatabase &db, const QString &title, const QStringList &messages)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString profile = newId();
    waitTask(db.upsertProfile(
        ProfilePatch::insert(profile, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9/v1"), now, now)));
    const QString id = newId();
    waitTask(db.insertConversation(ConversationPatch::insert(id, profile, now, now)));
    waitTask(db.renameConversation(id, title));
    qint64 seq = 0;
    for (const QString &text : messages) {
        // The counter is raised before use, so the texts are numbered from 1 in list order.
        MessagePatch m = MessagePatch::insert(newId(), id, ++seq, MessageRole::User, now, now);
        m.content = text;
        waitTask(db.insertMessage(m));
    }
    return id;
}

QStringList conversationsOf(const QList<SearchHit> &hits)
{
    QStringList ids;
    for (const SearchHit &hit : hits)
        ids << hit.conversationId;
    // Sorted so that a comparison does not depend on the order of the hits. Duplicates are kept: a
    // chat listed twice would fail the comparison.
    ids.sort();
    return ids;
}

} // namespace

class TestShellControllers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void sidebarVisibilityChangesAtOnceThenIsStored()
    {
        DataFolder f;
        QVERIFY(sidebarVisibleProvider.read());
        // The task is held instead of waited for, which lets the next line read the state before
        // the write is known to have finished.
        auto hide = sidebarVisibleProvider.notifier().set(false);
        QVERIFY(!sidebarVisibleProvider.read()); // before the store has written anything
        waitTask(std::move(hide));
        QCOMPARE(waitTask(f.db()->getSetting(QStringLiteral("ui.sidebarVisible"))), std::optional(QStringLiteral("0")));
        waitTask(sidebarVisibleProvider.notifier().toggle());
        QVERIFY(sidebarVisibleProvider.read());
        QCOMPARE(waitTask(f.db()->getSetting(QStringLiteral("ui.sidebarVisible"))), std::optional(QStringLiteral("1")));

        // A refused write reaches the caller; the screen keeps the new state.
        refuseWrites(*f.db(), QStringLiteral("settings"));
        // The toggle above left the flag true, so the false read afterwards can only come from
        // this call, whose write failed.
        QVERIFY_THROWS_EXCEPTION(std::exception, waitTask(sidebarVisibleProvider.notifier().set(false)));
        QVERIFY(!sidebarVisibleProvider.read());
    }

    void sidebarWidthIsStoredRounded_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<QString>("stored");
        QTest::newRow("whole") << 300.0 << "300";
        // This row and the next sit on either side of the rounding point: 250.49 goes down to 250,
        // 250.5 up to 251.
        QTest::newRow("just under a half") << 250.49 << "250";
        QTest::newRow("half goes up") << 250.5 << "251";
        QTest::newRow("largest") << 460.0 << "460";
    }

    void sidebarWidthIsStoredRounded()
    {
        QFETCH(double, width);
        QFETCH(QString, stored);
        DataFolder f;
        waitTask(storeSidebarWidth(width));
        QCOMPARE(waitTask(f.db()->getSetting(QStringLiteral("ui.sidebarWidth"))), std::optional(stored));
    }

    void disclaimerAcceptanceIsStoredOrReportsRefusal()
    {
        {
            // The inner block ends this data folder before the refusing one is made, so the two
            // never exist together.
            DataFolder f;
            QVERIFY(waitTask(storeDisclaimerAcceptance()));
            QCOMPARE(waitTask(f.db()->getSetting(QLatin1String(kDisclaimerAcceptedKey))),
                     std::optional(QString::number(kDisclaimerVersion)));
        }
        DataFolder refusing;
        refuseWrites(*refusing.db(), QStringLiteral("settings"));
        // Refusal comes back here as false. An exception, as the sidebar flag gives, would fail
        // the test.
        QVERIFY(!waitTask(storeDisclaimerAcceptance()));
        QCOMPARE(waitTask(refusing.db()->getSetting(QLatin1String(kDisclaimerAcceptedKey))), std::nullopt);
    }

    void searchHitsFollowTheStoreForTheLatestQueryOnly()
    {
        DataFolder f;
        const QString byTitle = addChat(*f.db(), QStringLiteral("Parser rewrite"), {QStringLiteral("hello")});
        SearchHits hits;
        QSignalSpy updated(&hits, &SearchHits::updated);
        QVERIFY(!hits.watching());

        hits.watch(QStringLiteral("parser"));
        QVERIFY(hits.watching());
        // The wait counts only signals that arrive after it starts, so the result has to come
        // through the event loop and not from inside watch().
        QVERIFY(updated.wait());
        QCOMPARE(conversationsOf(hits.hits()), QStringList{byTitle});
        QCOMPARE(hits.error(), std::nullopt);

        // A message written later is found without asking again.
        const QString byBody = addChat(*f.db(), QStringLiteral("Lunch"), {QStringLiteral("a tokenizer in the parser")});
        QStringList both{byTitle, byBody};
        both.sort();
        QTRY_COMPARE(conversationsOf(hits.hits()), both);

        // A new query drops the old one's results before its own arrive.
        hits.watch(QStringLiteral("zebra"));
        // Read before the event loop runs again, so it is watch() itself that empties the list.
        // The empty list after the wait below is the real answer, as no chat contains the word
        // yet.
        QVERIFY(hits.hits().isEmpty());
        updated.clear();
        QVERIFY(updated.wait());
        QVERIFY(hits.hits().isEmpty());
        QCOMPARE(hits.error(), std::nullopt);

        // Stopped, it reports nothing more.
        hits.stop();
        QVERIFY(!hits.watching());
        // Cleared after the stop, so the count below covers only what follows. The new title
        // matches the last query, which gives a search that was still running something to report.
        updated.clear();
        (void)addChat(*f.db(), QStringLiteral("zebra crossing"), {});
        settleDatabase(*f.db());
        QCOMPARE(updated.size(), 0);
        QVERIFY(hits.hits().isEmpty());
    }
};

// The guiless main creates a QCoreApplication, which supplies the event loop that the waits need
// without a display.
QTEST_GUILESS_MAIN(TestShellControllers)
#include "tst_shell_controllers_service.moc"
