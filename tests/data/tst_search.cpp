/*
 * Exercises the full-text search of AppDatabase from query text to live results, with a new
 * database file and profile for each test. Small helpers write chats and messages and wait for
 * each write, so a search opened afterwards sees finished data. Most tests read the first delivery
 * of a watch; others keep a watch open and count its deliveries as data changes. Ranking tests
 * compare the search with a plain SQL query over the same index, or its scoring function with
 * bm25().
 */
#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

class TestSearch : public QObject {
    Q_OBJECT
private:
    // Shared by the whole run, with one database file per test inside it. It is declared before
    // m_db, so on destruction the database goes first and the directory after it.
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
    QString m_profile;

    QString addChat(QString title, ConversationKind kind = ConversationKind::Chat)
    {
        const QString id = newId();
        auto c = ConversationPatch::insert(id, m_profile, QDateTime::currentDateTime(), QDateTime::currentDateTime());
        c.title = title;
        c.kind = kind;
        waitTask(m_db->insertConversation(c));
        return id;
    }
    QString addMessage(const QString &chat, QString content, MessageRole role = MessageRole::User, bool compacted = false)
    {
        const QString id = newId();
        // The 0 is the same for each message added here; the bulk inserts further down, which
        // bypass insertMessageWithNextSeq, pass their loop index in this place instead.
        auto c = MessagePatch::insert(id, chat, 0, role, QDateTime::currentDateTime(), QDateTime::currentDateTime());
        c.content = content;
        c.compacted = compacted;
        waitTask(m_db->insertMessageWithNextSeq(c));
        return id;
    }
    QList<SearchHit> search(const QString &input)
    {
        auto live = m_db->watchSearch(input);
        // Waiting this way keeps the event loop running, so a delivery can arrive on this thread.
        // A failure ends the whole program through qFatal because QVERIFY expands to a bare
        // return, which a function with a result cannot use.
        if (!QTest::qWaitFor([&] { return live->deliveries() > 0; }, 5000))
            qFatal("no delivery");
        if (live->hasError())
            qFatal("%s", qPrintable(live->errorMessage()));
        // The list is returned by value, so callers can keep the hits after the watch goes out of
        // scope.
        return *live->value();
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    void init()
    {
        // Runs before each test and also before each data row. A new id as file name means no rows
        // carry over from the previous test.
        m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId()));
        m_profile = newId();
        waitTask(m_db->upsertProfile(ProfilePatch::insert(m_profile, QStringLiteral("P"), QStringLiteral("u"),
                                                                     QDateTime::currentDateTime(),
                                                                     QDateTime::currentDateTime())));
    }
    // Without this, the assignment in init() would construct the next database while the previous
    // one was still open.
    void cleanup() { m_db.reset(); }

    // The rows fix the translation rule: split at whitespace, drop double quotes, then wrap each
    // remaining word in quotes followed by * for a prefix match. Input with no words left gives an
    // empty query.
    void ftsQuery_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("query");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("whitespace") << " \t\n " << "";
        QTest::newRow("only quotes") << "\"\" \"" << "";
        QTest::newRow("two words") << "hello wor" << "\"hello\"* \"wor\"*";
        QTest::newRow("runs of whitespace") << "  a \t\n b  " << "\"a\"* \"b\"*";
        // The quote is removed, not treated as a separator, so one word stays one term.
        QTest::newRow("quote inside a word") << "foo\"bar" << "\"foobar\"*";
        // Inside quotes FTS5 reads NEAR, AND, ^ and the colon as text to match, not as query
        // syntax.
        QTest::newRow("operators stay text") << "NEAR AND ^x a:b" << "\"NEAR\"* \"AND\"* \"^x\"* \"a:b\"*";
    }

    void ftsQuery()
    {
        QFETCH(QString, input);
        QFETCH(QString, query);
        QCOMPARE(AppDatabase::ftsQuery(input), query);
    }

    void emptyInputGivesOneEmptyList()
    {
        auto live = m_db->watchSearch(QStringLiteral("  \"  "));
        QTRY_COMPARE(live->deliveries(), 1);
        QVERIFY(live->value()->isEmpty());
        addChat(QStringLiteral("anything"));
        // Both waits are needed before the final count: checked right after addChat, it would
        // still be 1 even if a rerun were on its way.
        waitTask(m_db->drain());
        drainEvents(); // a rerun's result is posted here before the drain completes
        QCOMPARE(live->deliveries(), 1);
    }

    void findsPrefixesAndIgnoresDiacritics()
    {
        const QString chat = addChat(QStringLiteral("Notes"));
        addMessage(chat, QStringLiteral("Hello world, un café"));
        // The four inputs cover a prefix, a missing accent, upper case with an accent, and two
        // prefixes that must both occur in the message.
        for (const char *q : {"wor", "cafe", "CAFÉ", "hel wor"}) {
            const QList<SearchHit> hits = search(QString::fromUtf8(q));
            QCOMPARE(hits.size(), 1);
            QCOMPARE(hits.first().conversationId, chat);
            QVERIFY(!hits.first().isTitle);
        }
        const SearchHit hit = search(QStringLiteral("wor")).first();
        // The markers \x01 and \x02 enclose the whole matched word, although only "wor" was typed.
        // A hex escape takes in every hex digit that follows, so a word beginning with a to f
        // would need the literal split after \x01.
        QVERIFY2(hit.snippet.contains(QStringLiteral("\x01world\x02")), qPrintable(hit.snippet));
        // Matching is anchored at the start of a word, so the tail of "world" finds nothing.
        QVERIFY(search(QStringLiteral("orld")).isEmpty());
        QVERIFY(search(QStringLiteral("AND")).isEmpty()); // a word, not an operator
    }

    void onePerConversationBestFirst()
    {
        const QString chat = addChat(QStringLiteral("Rust borrow checker"));
        addMessage(chat, QStringLiteral("the borrow checker complains about a borrow of a borrow"));
        addMessage(chat, QStringLiteral("borrow"));
        const QString weaker = addChat(QStringLiteral("Other"));
        addMessage(weaker, QStringLiteral("a long message that mentions borrow only once among many other words here"));
        const QList<SearchHit> hits = search(QStringLiteral("borrow"));
        // The first chat matches in its title and in both messages, three rows in all, yet is
        // listed once. The other chat has a single mention in a long text and so comes second.
        QCOMPARE(hits.size(), 2);
        QCOMPARE(hits[0].conversationId, chat);
        QCOMPARE(hits[0].title, QStringLiteral("Rust borrow checker"));
        QCOMPARE(hits[1].conversationId, weaker);
    }

    void kindsRolesAndCompactedRows()
    {
        const QString agent = addChat(QStringLiteral("zebra agent"), ConversationKind::Agent);
        addMessage(agent, QStringLiteral("zebra"));
        // Both the title and the message of the agent chat contain the word, so an empty result
        // shows that the kind of chat excludes it.
        QVERIFY(search(QStringLiteral("zebra")).isEmpty());
        const QString tool = addChat(QStringLiteral("t"));
        addMessage(tool, QStringLiteral("zebra from a tool"), MessageRole::Tool);
        const QString summary = addChat(QStringLiteral("s"));
        addMessage(summary, QStringLiteral("zebra summary"), MessageRole::Summary);
        const QString compacted = addChat(QStringLiteral("c"));
        addMessage(compacted, QStringLiteral("an old zebra"), MessageRole::User, true);
        // The three hits are the tool message, the summary and the compacted message. Their chats
        // have one-letter titles, so only the message text can match.
        QCOMPARE(search(QStringLiteral("zebra")).size(), 3);
        const QString titled = addChat(QStringLiteral("Zebra crossing"));
        const QList<SearchHit> hits = search(QStringLiteral("crossing"));
        QCOMPARE(hits.size(), 1);
        QVERIFY(hits.first().isTitle);
        QCOMPARE(hits.first().conversationId, titled);
    }

    void aBusyChatCannotHideTheOthers()
    {
        const QString busy = addChat(QStringLiteral("busy"));
        // The 400 short rows, each with four matches, outrank the single long row of the quiet
        // chat. They also outnumber the 300 chats a search lists, so a limit applied to rows
        // before grouping them by chat would lose the quiet one.
        waitTask(m_db->run([busy](DbContext &ctx) {
            for (int i = 0; i < 400; ++i) {
                auto c = MessagePatch::insert(newId(), busy, i, MessageRole::User, QDateTime::currentDateTime(),
                                                   QDateTime::currentDateTime());
                c.content = QStringLiteral("kettle kettle kettle kettle");
                ctx.insert(c);
            }
        }));
        const QString quiet = addChat(QStringLiteral("quiet"));
        addMessage(quiet, QStringLiteral("once a kettle among a great many other words of a longer message"));
        const QList<SearchHit> hits = search(QStringLiteral("kettle"));
        QCOMPARE(hits.size(), 2);
        QCOMPARE(hits[1].conversationId, quiet);
    }

    // The chats of a full ranking of every matching row (bm25, then index order), each at its best row.
    QStringList fullRanking(const QString &term)
    {
        return waitTask(m_db->run([term](DbContext &ctx) {
            // Lower bm25 values are better, so ascending rank puts the best row first and the
            // first row seen of a chat is its best. There is no condition on the kind of chat; the
            // tests that compare with this ranking create chats of the default kind alone.
            SqlStatement st(ctx.connection(), QStringLiteral("SELECT conversation_id FROM search_index WHERE "
                                                             "search_index MATCH ? ORDER BY rank, rowid"));
            st.bind(1, AppDatabase::ftsQuery(term));
            QStringList order;
            while (st.step())
                if (!order.contains(st.text(0)))
                    order << st.text(0);
            return order;
        }));
    }

    // This and fullRanking stand among the slots but are not run as tests, because Qt Test calls
    // only slots without parameters.
    static QStringList chatsOf(const QList<SearchHit> &hits)
    {
        QStringList ids;
        for (const SearchHit &h : hits)
            ids << h.conversationId;
        return ids;
    }

    // Rare and common words alike: the best row of each chat, best first, over every matching row.
    // "everywhere" is in 4,400 rows of 40 chats, so the owners of all rows are read at once.
    void everyMatchingRowIsRanked()
    {
        QStringList chats;
        for (int i = 0; i < 40; ++i)
            chats << addChat(QStringLiteral("chat %1").arg(i));
        waitTask(m_db->run([chats](DbContext &ctx) {
            // n counts on across chats while i restarts, so the extra words fall on different rows
            // in each chat. For example, n = 0 gets "seldom" three times, n = 7 once and n = 31
            // twice, which gives rows of unequal score.
            int n = 0;
            for (const QString &chat : chats)
                for (int i = 0; i < 110; ++i, ++n) {
                    auto c = MessagePatch::insert(newId(), chat, i, MessageRole::User,
                                                       QDateTime::currentDateTime(), QDateTime::currentDateTime());
                    QString text = QStringLiteral("everywhere filler words");
                    if (n % 7 == 0)
                        text += QStringLiteral(" seldom");
                    // Each chat has 110 consecutive values of n, so at least three of its rows
                    // contain "rare".
                    if (n % 31 == 0)
                        text += QStringLiteral(" seldom seldom rare");
                    if (n % 13 == 0)
                        text += QStringLiteral(" and a longer tail of words that the row's length tells apart");
                    c.content = text;
                    ctx.insert(c);
                }
        }));
        for (const QString &term : {QStringLiteral("seldom"), QStringLiteral("rare"), QStringLiteral("everywhere"),
                                    QStringLiteral("every fil")}) {
            const QStringList found = chatsOf(search(term));
            QCOMPARE(found, fullRanking(term));
        }
        // The comparison above would also hold if both lists were equally short; this makes sure
        // the common word reaches all 40 chats.
        QCOMPARE(chatsOf(search(QStringLiteral("everywhere"))).size(), 40);
    }

    // 3,732 rows hold the word in the messages of 311 chats (newest) and 40 older chats hold it in
    // their titles: every title hit is listed, and 300 chats in all, in the order of the full ranking.
    void titleHitsAndEveryChatUpToTheLimit()
    {
        QStringList titled;
        for (int i = 0; i < 40; ++i)
            titled << addChat(QStringLiteral("zephyr notes %1").arg(i));
        QStringList chats;
        for (int i = 0; i < 311; ++i)
            chats << addChat(QStringLiteral("chat %1").arg(i));
        waitTask(m_db->run([chats](DbContext &ctx) {
            for (const QString &chat : chats)
                for (int i = 0; i < 12; ++i) {
                    auto c = MessagePatch::insert(newId(), chat, i, MessageRole::User,
                                                       QDateTime::currentDateTime(), QDateTime::currentDateTime());
                    // The messages are alike in word count and number of matches, which puts the
                    // tie rule of the full ranking, index order, to the test.
                    c.content = QStringLiteral("a message that names the zephyr once among other words %1").arg(i);
                    ctx.insert(c);
                }
        }));
        const QList<SearchHit> hits = search(QStringLiteral("zephyr"));
        QCOMPARE(hits.size(), 300);
        // 351 chats match, 40 by title and 311 by message, so the last 51 of the ranking are cut
        // off.
        QCOMPARE(chatsOf(hits), fullRanking(QStringLiteral("zephyr")).mid(0, 300));
        QStringList titleHits;
        for (const SearchHit &h : hits)
            if (h.isTitle)
                titleHits << h.conversationId;
        // Compared as sets because the order is already checked above; here it only matters that
        // no titled chat was cut off.
        QCOMPARE(QSet<QString>(titleHits.cbegin(), titleHits.cend()), QSet<QString>(titled.cbegin(), titled.cend()));
        for (const SearchHit &h : hits)
            if (!h.isTitle)
                QVERIFY2(h.snippet.contains(QStringLiteral("\x01zephyr\x02")), qPrintable(h.snippet));
    }

    // The search's ranking function gives bm25()'s own scores, also for rows of many tokens
    // (lengths stored in several bytes) and queries of several words.
    void rankingEqualsBm25()
    {
        const QString chat = addChat(QStringLiteral("long rows"));
        // SQLite's variable-length integers hold seven bits per byte: 127 is the last length that
        // fits in one byte, 128 needs two and 16384 is the first to need three.
        for (int words : {1, 5, 127, 128, 300, 16384, 20000}) {
            QString text;
            for (int i = 0; i < words; ++i)
                text += (i % 9 == 0 ? QStringLiteral("gamma ") : QStringLiteral("delta "));
            addMessage(chat, text);
        }
        const auto scores = [this](const QString &term) {
            return waitTask(m_db->run([term](DbContext &ctx) {
                // CROSS JOIN stops SQLite from reordering the tables: the match runs first, then
                // each matching row's size record is looked up by id.
                SqlStatement st(ctx.connection(),
                                QStringLiteral("SELECT kv_rank(search_index, d.sz), bm25(search_index) FROM search_index s "
                                               "CROSS JOIN search_index_docsize d ON d.id = s.rowid WHERE search_index MATCH ?"));
                st.bind(1, AppDatabase::ftsQuery(term));
                QList<QPair<double, double>> out;
                while (st.step())
                    out.append({st.real(0), st.real(1)});
                return out;
            }));
        };
        // "long" occurs only in the chat's title, so a title row is scored as well as the message
        // rows.
        for (const QString &term : {QStringLiteral("gamma"), QStringLiteral("delta"), QStringLiteral("gam del"),
                                    QStringLiteral("long")}) {
            const auto pairs = scores(term);
            QVERIFY(!pairs.isEmpty());
            // The doubles must be exactly equal, with no tolerance. On failure they are printed
            // with 17 digits, enough to tell any two doubles apart.
            for (const auto &[ours, bm25] : pairs)
                QVERIFY2(ours == bm25, qPrintable(QStringLiteral("%1 against %2").arg(ours, 0, 'g', 17).arg(bm25, 0, 'g', 17)));
        }
    }

    void openSearchFollowsRenamesAndDeletes()
    {
        const QString chat = addChat(QStringLiteral("Plain"));
        addMessage(chat, QStringLiteral("walrus"));
        auto live = m_db->watchSearch(QStringLiteral("walrus"));
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(live->value()->first().title, QStringLiteral("Plain"));
        waitTask(m_db->renameConversation(chat, QStringLiteral("Walrus facts")));
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(live->value()->first().title, QStringLiteral("Walrus facts"));
        // After the rename both the title and the message match, and either may be the chat's best
        // row, so both outcomes are accepted.
        QVERIFY(live->value()->first().isTitle || !live->value()->first().snippet.isEmpty());
        // "facts" occurs only in the new title, so this hit shows that the index took over the
        // rename.
        QCOMPARE(search(QStringLiteral("facts")).size(), 1);
        waitTask(m_db->deleteConversation(chat));
        QTRY_COMPARE(live->deliveries(), 3);
        QVERIFY(live->value()->isEmpty());
    }

    // A streamed reply's text reaches the index only when it is read, not at every flush: an open
    // search follows each flush all the same, and so does the index once the store has been idle.
    void searchFollowsAStreamingReply()
    {
        const QString chat = addChat(QStringLiteral("Plain"));
        const QString reply = addMessage(chat, QString(), MessageRole::Assistant);
        auto live = m_db->watchSearch(QStringLiteral("walrus"));
        QTRY_COMPARE(live->deliveries(), 1);
        QVERIFY(live->value()->isEmpty());
        MessagePatch flush;
        flush.content = QStringLiteral("The walrus");
        QCOMPARE(waitTask(m_db->updateMessage(reply, flush)), 1);
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(live->value()->size(), 1);
        QCOMPARE(live->value()->first().snippet, QStringLiteral("The \x01walrus\x02"));
        // The flush replaces the text instead of adding to it, so the open search has to lose its
        // hit.
        flush.content = QStringLiteral("The seal");
        QCOMPARE(waitTask(m_db->updateMessage(reply, flush)), 1);
        QTRY_COMPARE(live->deliveries(), 3);
        QVERIFY(live->value()->isEmpty());
        QCOMPARE(search(QStringLiteral("seal")).size(), 1);

        // Left to the idle store: read from a connection of its own, which does not keep the store busy.
        flush.content = QStringLiteral("The narwhal");
        QCOMPARE(waitTask(m_db->updateMessage(reply, flush)), 1);
        SqliteConnection reader(m_db->path());
        const auto pending = [&reader] {
            return std::get<qint64>(reader.scalar(QStringLiteral("SELECT count(*) FROM search_pending")));
        };
        // The macro evaluates pending() again on each try, so the count is polled until the queue
        // is empty. Only then does the direct look at the index below mean anything.
        QTRY_COMPARE_WITH_TIMEOUT(pending(), qint64(0), 10000);
        QCOMPARE(reader.scalar(QStringLiteral("SELECT count(*) FROM search_index WHERE search_index MATCH 'narwhal'")),
                 SqlValue(qint64(1)));

        // More than the idle store reads at a time, as an import leaves them: read piece by piece.
        for (int i = 0; i < 450; ++i)
            addMessage(chat, QStringLiteral("line %1").arg(i));
        // The update has no WHERE and covers the 450 new lines and the reply, hence 451 matches
        // below. Joining to NULL would give NULL in SQL, but the reply has text by now.
        waitTask(m_db->run([](DbContext &ctx) {
            ctx.execute(QStringLiteral("UPDATE messages SET content = content || ' beluga'"));
        }));
        QTRY_COMPARE_WITH_TIMEOUT(pending(), qint64(0), 10000);
        QCOMPARE(reader.scalar(QStringLiteral("SELECT count(*) FROM search_index WHERE search_index MATCH 'beluga'")),
                 SqlValue(qint64(451)));
    }
};

// Needs no display, yet still creates the application object whose event loop the waits above
// depend on.
QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
