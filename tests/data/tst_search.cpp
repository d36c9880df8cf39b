#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

class TestSearch : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
    QString m_profile;

    QString addChat(QString title, QString kind = QStringLiteral("chat"))
    {
        const QString id = newId();
        auto c = ConversationsCompanion::insert(id, m_profile, QDateTime::currentDateTime(), QDateTime::currentDateTime());
        c.title = title;
        c.kind = kind;
        waitTask(m_db->insertConversation(c));
        return id;
    }
    QString addMessage(const QString &chat, QString content, QString role = QStringLiteral("user"), bool compacted = false)
    {
        const QString id = newId();
        auto c = MessagesCompanion::insert(id, chat, 0, role, QDateTime::currentDateTime(), QDateTime::currentDateTime());
        c.content = content;
        c.compacted = compacted;
        waitTask(m_db->insertMessageWithNextSeq(c));
        return id;
    }
    QList<SearchHit> search(const QString &input)
    {
        auto live = m_db->watchSearch(input);
        if (!QTest::qWaitFor([&] { return live->deliveries() > 0; }, 5000))
            qFatal("no delivery");
        if (live->hasError())
            qFatal("%s", qPrintable(live->errorMessage()));
        return *live->value();
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    void init()
    {
        m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId()));
        m_profile = newId();
        waitTask(m_db->upsertProfile(ProfilesCompanion::insert(m_profile, QStringLiteral("P"), QStringLiteral("u"),
                                                                     QDateTime::currentDateTime(),
                                                                     QDateTime::currentDateTime())));
    }
    void cleanup() { m_db.reset(); }

    void ftsQuery_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("query");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("whitespace") << " \t\n " << "";
        QTest::newRow("only quotes") << "\"\" \"" << "";
        QTest::newRow("two words") << "hello wor" << "\"hello\"* \"wor\"*";
        QTest::newRow("runs of whitespace") << "  a \t\n b  " << "\"a\"* \"b\"*";
        QTest::newRow("quote inside a word") << "foo\"bar" << "\"foobar\"*";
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
        waitTask(m_db->drain());
        QTest::qWait(30);
        QCOMPARE(live->deliveries(), 1);
    }

    void findsPrefixesAndIgnoresDiacritics()
    {
        const QString chat = addChat(QStringLiteral("Notes"));
        addMessage(chat, QStringLiteral("Hello world, un café"));
        for (const char *q : {"wor", "cafe", "CAFÉ", "hel wor"}) {
            const QList<SearchHit> hits = search(QString::fromUtf8(q));
            QCOMPARE(hits.size(), 1);
            QCOMPARE(hits.first().conversationId, chat);
            QVERIFY(!hits.first().isTitle);
        }
        const SearchHit hit = search(QStringLiteral("wor")).first();
        QVERIFY2(hit.snippet.contains(QStringLiteral("\x01world\x02")), qPrintable(hit.snippet));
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
        QCOMPARE(hits.size(), 2);
        QCOMPARE(hits[0].conversationId, chat);
        QCOMPARE(hits[0].title, QStringLiteral("Rust borrow checker"));
        QCOMPARE(hits[1].conversationId, weaker);
    }

    void kindsRolesAndCompactedRows()
    {
        const QString agent = addChat(QStringLiteral("zebra agent"), QStringLiteral("agent"));
        addMessage(agent, QStringLiteral("zebra"));
        QVERIFY(search(QStringLiteral("zebra")).isEmpty());
        const QString tool = addChat(QStringLiteral("t"));
        addMessage(tool, QStringLiteral("zebra from a tool"), QStringLiteral("tool"));
        const QString summary = addChat(QStringLiteral("s"));
        addMessage(summary, QStringLiteral("zebra summary"), QStringLiteral("summary"));
        const QString compacted = addChat(QStringLiteral("c"));
        addMessage(compacted, QStringLiteral("an old zebra"), QStringLiteral("user"), true);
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
        waitTask(m_db->run([busy](DbContext &ctx) {
            for (int i = 0; i < 400; ++i) {
                auto c = MessagesCompanion::insert(newId(), busy, i, QStringLiteral("user"), QDateTime::currentDateTime(),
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

    // A word found in more rows than the ranking takes ranks only the newest; rarer words keep the
    // full ranking: the best row of each chat, best first.
    void rarerWordsKeepTheFullRanking()
    {
        QStringList chats;
        for (int i = 0; i < 40; ++i)
            chats << addChat(QStringLiteral("chat %1").arg(i));
        waitTask(m_db->run([chats](DbContext &ctx) {
            int n = 0;
            for (const QString &chat : chats)
                for (int i = 0; i < 90; ++i, ++n) {
                    auto c = MessagesCompanion::insert(newId(), chat, i, QStringLiteral("user"),
                                                       QDateTime::currentDateTime(), QDateTime::currentDateTime());
                    QString text = QStringLiteral("everywhere filler words");
                    if (n % 7 == 0)
                        text += QStringLiteral(" seldom");
                    if (n % 31 == 0)
                        text += QStringLiteral(" seldom seldom rare");
                    c.content = text;
                    ctx.insert(c);
                }
        }));
        const auto fullRanking = [this](const QString &term) {
            return waitTask(m_db->run([term](DbContext &ctx) {
                SqlStatement st(ctx.connection(), QStringLiteral("SELECT conversation_id FROM search_index WHERE "
                                                                 "search_index MATCH ? ORDER BY rank"));
                st.bind(1, AppDatabase::ftsQuery(term));
                QStringList order;
                while (st.step())
                    if (!order.contains(st.text(0)))
                        order << st.text(0);
                return order;
            }));
        };
        for (const QString &term : {QStringLiteral("seldom"), QStringLiteral("rare")}) {
            QStringList found;
            for (const SearchHit &h : search(term))
                found << h.conversationId;
            QCOMPARE(found, fullRanking(term));
        }
        // 3,600 rows hold "everywhere": the oldest chats fall out of the ranked rows.
        QStringList found;
        for (const SearchHit &h : search(QStringLiteral("everywhere")))
            found << h.conversationId;
        QVERIFY(found.contains(chats.last()));
        QVERIFY(!found.contains(chats.first()));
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
        QVERIFY(live->value()->first().isTitle || !live->value()->first().snippet.isEmpty());
        QCOMPARE(search(QStringLiteral("facts")).size(), 1);
        waitTask(m_db->deleteConversation(chat));
        QTRY_COMPARE(live->deliveries(), 3);
        QVERIFY(live->value()->isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
