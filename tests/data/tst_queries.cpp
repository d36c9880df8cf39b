/*
 * Exercises the query methods of AppDatabase against a real database file and checks what they
 * return, how many rows they touch and what the live lists deliver. Each test builds its rows from
 * the top down, because a chat needs a profile id, a message a chat id and an attachment a message
 * id. Calls return coroutine tasks, which the wait helpers run to their end before the next line.
 * Tests of live lists let one delivery arrive before they write again, so that the delivery count
 * tells which write caused it. A new database for each test lets the checks count whole tables.
 */
#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace kv;
using namespace kv::test;

namespace {

// Times are offsets in seconds from a fixed moment in November 2023. A row stamped with the
// current clock is therefore far later than at(100), which is how the tests tell a stamped row
// from an untouched one.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(1700000000 + secs); }

} // namespace

// Holds the database under test and the helpers that fill it. The helpers wait for their write, so
// a returned id belongs to a row that is already stored.
class TestQueries : public QObject {
    Q_OBJECT
private:
    // One directory serves all tests. It is declared before the database, so it is also destroyed
    // after it.
    QTemporaryDir m_dir;
    // Replaced by init() and reset by cleanup(). Live queries are locals of a test, so they are
    // gone before the database is.
    std::unique_ptr<AppDatabase> m_db;

    // Blocks until the task has finished and hands its result over. A QCoro task can only be
    // moved, hence the by-value parameter and the move.
    template<typename T>
    T wait(QCoro::Task<T> task)
    {
        return waitTask(std::move(task));
    }
    // For a task without a result both overloads match, and the plain function is preferred over
    // the template.
    void wait(QCoro::Task<> task) { waitTask(std::move(task)); }

    // The created offset fills both the creation and the update time. Sort and created are
    // separate parameters because the profile order depends on both.
    QString addProfile(QString name, qint64 sort, qint64 created, std::optional<QString> model = std::nullopt)
    {
        const QString id = newId();
        auto c = ProfilePatch::insert(id, name, QStringLiteral("http://h"), at(created), at(created));
        c.sortOrder = sort;
        c.defaultModel = model;
        wait(m_db->upsertProfile(c));
        return id;
    }
    // Model and system prompt get fixed values so that a change of profile can be seen to clear
    // the first and keep the second. Only the update time varies, as the conversation list sorts
    // by it.
    QString addChat(const QString &profile, qint64 updated = 0, ConversationKind kind = ConversationKind::Chat)
    {
        const QString id = newId();
        auto c = ConversationPatch::insert(id, profile, at(0), at(updated));
        c.kind = kind;
        c.model = QStringLiteral("old-model");
        c.systemPrompt = QStringLiteral("be brief");
        wait(m_db->insertConversation(c));
        return id;
    }
    // Takes the seq as given, without looking at the rows already there. Tests use this to leave
    // gaps or to give two messages the same seq, which insertMessageWithNextSeq() would not do.
    QString addMessage(const QString &chat, qint64 seq, MessageRole role = MessageRole::User,
                       MessageStatus status = MessageStatus::Complete, qint64 created = 0)
    {
        const QString id = newId();
        auto c = MessagePatch::insert(id, chat, seq, role, at(created), at(created));
        c.status = status;
        wait(m_db->insertMessage(c));
        return id;
    }
    // The stored path is built from the new id, so no two attachments share one even though they
    // all have the same name.
    QString addAttachment(const QString &message)
    {
        const QString id = newId();
        wait(m_db->insertAttachment(AttachmentPatch::insert(id, message, QStringLiteral("file"), QStringLiteral("a.txt"),
                                                                 QStringLiteral("text/plain"), 3, id + QStringLiteral(".txt"),
                                                                 at(0))));
        return id;
    }
    // An attachment row whose message id the user turn must replace with its own.
    static AttachmentPatch attachmentFor(const QString &messageId)
    {
        const QString id = newId();
        return AttachmentPatch::insert(id, messageId, QStringLiteral("file"), QStringLiteral("a.txt"),
                                            QStringLiteral("text/plain"), 3, id + QStringLiteral(".txt"), at(0));
    }
    // The table name is put into the SQL text because a bound parameter cannot stand for a table;
    // callers pass literals only. std::get throws if the scalar is anything but an integer.
    qint64 countRows(const QString &table)
    {
        return wait(m_db->run([table](DbContext &ctx) {
            return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(table)));
        }));
    }

private Q_SLOTS:
    // Qt Test calls this once, before the first init() opens a database.
    void initTestCase() { isolateHome(); }
    // Runs before each test and also before each data row. The new id as file name gives every run
    // an empty database in the shared directory.
    void init() { m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId())); }
    void cleanup() { m_db.reset(); }

    // Setting a key twice must replace its value, so two rows remain after three writes. Deleting
    // returns the number of rows removed: 1 the first time, 0 once the key is gone.
    void settings()
    {
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("never"))), std::nullopt);
        wait(m_db->setSetting(QStringLiteral("a"), QStringLiteral("1")));
        wait(m_db->setSetting(QStringLiteral("a"), QStringLiteral("2")));
        // An empty value is still a value: reading it gives an optional that holds an empty
        // string, while the key that was not set gives nullopt.
        wait(m_db->setSetting(QStringLiteral("empty"), QString()));
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("2")));
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("empty"))), std::optional<QString>(QString()));
        QCOMPARE(countRows(QStringLiteral("settings")), 2);
        QCOMPARE(wait(m_db->deleteSetting(QStringLiteral("a"))), 1);
        QCOMPARE(wait(m_db->deleteSetting(QStringLiteral("a"))), 0);
        QCOMPARE(wait(m_db->getAllSettings()), (SettingsMap{{QStringLiteral("empty"), QString()}}));
    }

    // Each row names a prefix and the keys that must survive it. An SQL LIKE pattern would fail
    // here: the underscore in a_b. would also match aXb.x, the percent sign in 50% would also
    // match 50x.x, and LIKE ignores ASCII case by default, so TOOLS.TIER.x would go with the tool
    // tiers. An empty prefix matches every key.
    void deleteSettingsWithPrefix_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("tool tiers") << "tools.tier." << QStringList{"50%.x", "50x.x", "TOOLS.TIER.x", "a_b.x", "aXb.x", "tools.maxSteps"};
        QTest::newRow("underscore is literal") << "a_b." << QStringList{"50%.x", "50x.x", "TOOLS.TIER.x", "aXb.x", "tools.maxSteps", "tools.tier.fs.write", "tools.tier.shell"};
        QTest::newRow("percent is literal") << "50%" << QStringList{"50x.x", "TOOLS.TIER.x", "a_b.x", "aXb.x", "tools.maxSteps", "tools.tier.fs.write", "tools.tier.shell"};
        QTest::newRow("empty prefix") << "" << QStringList{};
    }

    // Stores the same eight keys for each data row, so the expected count of deleted rows is 8
    // minus the survivors. For tools.tier. that is 8 - 6 = 2, for a_b. it is 8 - 7 = 1.
    void deleteSettingsWithPrefix()
    {
        QFETCH(QString, prefix);
        QFETCH(QStringList, left);
        for (const char *k : {"tools.tier.shell", "tools.tier.fs.write", "tools.maxSteps", "TOOLS.TIER.x", "a_b.x", "aXb.x",
                              "50%.x", "50x.x"})
            wait(m_db->setSetting(QLatin1String(k), QStringLiteral("v")));
        // Opened after the keys are written, so the first delivery already holds all eight. The
        // deletion then accounts for the second one, however many rows it removes.
        auto live = m_db->watchAllSettings();
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(wait(m_db->deleteSettingsWithPrefix(prefix)), 8 - left.size());
        QTRY_COMPARE(live->deliveries(), 2);
        // keys() returns the keys in sorted order, so the expected list is sorted before the
        // comparison.
        left.sort();
        QCOMPARE(live->value()->keys(), left);
    }

    // Profiles are listed by sort order first and by creation time second. A and B share sort 0
    // and are split by their times 0 and 10; C was created at 5, before B, but its sort 1 puts it
    // last. The heir is the active profile, or the first other one in this order.
    void profileHeirs()
    {
        const QString a = addProfile(QStringLiteral("A"), 0, 0);
        QCOMPARE(wait(m_db->heirOfProfile(a)), std::nullopt); // the only profile
        const QString b = addProfile(QStringLiteral("B"), 0, 10);
        const QString c = addProfile(QStringLiteral("C"), 1, 5);
        auto live = m_db->watchProfiles();
        QTRY_COMPARE(live->deliveries(), 1);
        QStringList order;
        for (const Profile &p : *live->value())
            order << p.name;
        QCOMPARE(order, (QStringList{"A", "B", "C"}));

        QCOMPARE(wait(m_db->heirOfProfile(a))->id, b); // no active profile: the first other
        // The active profile is an ordinary setting that holds its id, so a test can switch it
        // with setSetting().
        wait(m_db->setSetting(QStringLiteral("activeProfileId"), c));
        QCOMPARE(wait(m_db->heirOfProfile(a))->id, c);
        QCOMPARE(wait(m_db->heirOfProfile(c))->id, a); // the active one itself: first other
    }

    // The deleted profile is the active one here, so its heir is the first other profile, B. The
    // chat loses its old model because B has no default to give it, but keeps its system prompt.
    void deletingAProfileHandsChatsToItsHeir()
    {
        const QString a = addProfile(QStringLiteral("A"), 0, 0, QStringLiteral("a-model"));
        const QString b = addProfile(QStringLiteral("B"), 1, 0); // no default model
        wait(m_db->setSetting(QStringLiteral("activeProfileId"), a));
        const QString chat = addChat(a, 7);
        // The clock is cut to whole seconds because stored times are. With milliseconds kept, a
        // start at 12:00:00.700 would be later than a hand-over stored as 12:00:00, and the check
        // below would fail at random.
        const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
        wait(m_db->deleteProfile(a));
        const Conversation moved = *wait(m_db->getConversation(chat));
        QCOMPARE(moved.profileId, b);
        QCOMPARE(moved.model, std::nullopt);
        QCOMPARE(moved.systemPrompt, std::optional<QString>(QStringLiteral("be brief")));
        // A new version, so that other machines take the hand-over.
        QVERIFY(moved.updatedAt >= before);
        QCOMPARE(wait(m_db->getProfile(a)), std::nullopt);
    }

    // Without another profile there is no heir, so the chats are deleted instead of moved,
    // together with everything that hangs on them.
    void deletingTheLastProfileDeletesEverythingOfIt()
    {
        const QString a = addProfile(QStringLiteral("A"), 0, 0);
        const QString chat = addChat(a);
        const QString agentChat = addChat(a, 0, ConversationKind::Agent);
        const QString m = addMessage(chat, 0);
        addAttachment(m);
        addMessage(agentChat, 0);
        // A run whose conversation is the agent chat, started from the chat, with a step.
        const QString run = newId();
        auto rc = AgentRunPatch::insert(run, agentChat, QStringLiteral("t"), at(0));
        // The run now refers to both conversations, through two different columns. Neither chat
        // may be held back by it when the profile goes.
        rc.parentConversationId = chat;
        wait(m_db->insertAgentRun(rc));
        wait(m_db->insertAgentStep(AgentStepPatch::insert(newId(), run, 0, QStringLiteral("model"), at(0))));

        wait(m_db->deleteProfile(a));
        for (const char *t : {"profiles", "conversations", "messages", "attachments", "agent_runs", "agent_steps"})
            QCOMPARE(countRows(QLatin1String(t)), 0);
        // The index must lose its entries along with the messages, or a search would still hit
        // deleted text.
        QCOMPARE(countRows(QStringLiteral("search_index")), 0);
    }

    // A profile is bound to a server by two fields, the server id and the engine. One profile is
    // made for each engine, so that a lookup by server and engine has a wrong answer to avoid.
    void forgettingAServerUnbindsItsProfiles()
    {
        const QString server = newId();
        wait(m_db->upsertServer(ServerPatch::insert(server, QStringLiteral("S"), QStringLiteral("mac.local"),
                                                         QStringLiteral("https://mac:8446"), at(0), at(0), at(0))));
        QStringList bound;
        for (const ServerEngine engine : {ServerEngine::Ostrel, ServerEngine::Router}) {
            const QString id = newId();
            auto c = ProfilePatch::insert(id, wordOf(engine), QStringLiteral("http://h"), at(0), at(3));
            c.serverId = server;
            c.serverEngine = engine;
            wait(m_db->upsertProfile(c));
            bound << id;
        }
        // The loop above creates the Ostrel profile first and the Router profile second, hence
        // index 1.
        QCOMPARE(wait(m_db->profileForEngine(server, ServerEngine::Router))->id, bound[1]);
        QCOMPARE(wait(m_db->getServerByHost(QStringLiteral("mac.local")))->id, server);
        auto servers = m_db->watchServers();
        QTRY_COMPARE(servers->deliveries(), 1);
        QCOMPARE(servers->value()->size(), 1);

        wait(m_db->deleteServer(server));
        QTRY_COMPARE(servers->deliveries(), 2);
        QVERIFY(servers->value()->isEmpty());
        for (const QString &id : bound) {
            const Profile p = *wait(m_db->getProfile(id));
            // Both fields are cleared together; an engine without its server would be half a
            // binding. The update time stays at(3), so the unbinding does not count as a new
            // version of the profile.
            QVERIFY(!p.serverId && !p.serverEngine);
            QCOMPARE(p.updatedAt, at(3));
        }
        QCOMPARE(wait(m_db->getServer(server)), std::nullopt);
    }

    // Pinned chats come first, then the rest by update time, latest first. The agent chat has the
    // latest time, at(9), and still must not show up in the list. The second half checks which
    // writes stamp a new time: renaming and touching do, pinning and a plain patch do not.
    void conversationListOrderAndUpdateRules()
    {
        const QString p = addProfile(QStringLiteral("P"), 0, 0);
        const QString older = addChat(p, 1);
        const QString newer = addChat(p, 2);
        const QString newest = addChat(p, 3);
        addChat(p, 9, ConversationKind::Agent);
        auto live = m_db->watchAllConversations();
        // Reads the list at the moment of the call, so it is used only after the expected delivery
        // has arrived.
        auto ids = [&] {
            QStringList out;
            for (const Conversation &c : *live->value())
                out << c.id;
            return out;
        };
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(ids(), (QStringList{newest, newer, older}));

        QCOMPARE(wait(m_db->setPinned(older, true)), 1);
        QTRY_COMPARE(live->deliveries(), 2);
        // The oldest chat, at(1), moves to the top through its pin alone; the check that follows
        // shows its time unchanged.
        QCOMPARE(ids(), (QStringList{older, newest, newer}));
        QCOMPARE(wait(m_db->getConversation(older))->updatedAt, at(1));

        QCOMPARE(wait(m_db->renameConversation(newer, QStringLiteral("Renamed"))), 1);
        QTRY_COMPARE(live->deliveries(), 3);
        // The renamed chat now carries the current time and passes newest, which is still at(3).
        // It stays below the pinned one, whose pin outweighs any time.
        QCOMPARE(ids(), (QStringList{older, newer, newest}));
        QVERIFY(wait(m_db->getConversation(newer))->updatedAt > at(100));

        // A patch writes just the columns that were set on it. Setting the title this way leaves
        // the update time alone, unlike renameConversation(), and touchConversation() is the call
        // that moves only the time.
        ConversationPatch onlyTitle;
        onlyTitle.title = QStringLiteral("x");
        QCOMPARE(wait(m_db->updateConversation(newest, onlyTitle)), 1);
        QCOMPARE(wait(m_db->getConversation(newest))->updatedAt, at(3));
        QVERIFY(wait(m_db->touchConversation(newest)) == 1);
        QVERIFY(wait(m_db->getConversation(newest))->updatedAt > at(100));
        QCOMPARE(wait(m_db->renameConversation(newId(), QStringLiteral("nobody"))), 0);
    }

    // The deletion has to arrive as a delivery of an empty optional. A watcher that was merely
    // left without news would go on showing the deleted chat.
    void watchedConversationBecomesNullWhenDeleted()
    {
        const QString p = addProfile(QStringLiteral("P"), 0, 0);
        const QString chat = addChat(p);
        auto live = m_db->watchConversation(chat);
        QTRY_COMPARE(live->deliveries(), 1);
        QVERIFY(live->value()->has_value());
        wait(m_db->deleteConversation(chat));
        QTRY_COMPARE(live->deliveries(), 2);
        QVERIFY(!live->value()->has_value());
    }

    // The moved chat drops its model since the new profile has no default one. Its update time
    // stays at(4), in contrast to the hand-over in deleteProfile(), which stamps a new one.
    void moveConversation()
    {
        const QString a = addProfile(QStringLiteral("A"), 0, 0, QStringLiteral("m-a"));
        const QString b = addProfile(QStringLiteral("B"), 0, 0);
        const QString chat = addChat(a, 4);
        wait(m_db->moveConversation(chat, newId())); // no such profile: nothing changes
        QCOMPARE(wait(m_db->getConversation(chat))->profileId, a);
        wait(m_db->moveConversation(chat, b));
        const Conversation c = *wait(m_db->getConversation(chat));
        QCOMPARE(c.profileId, b);
        QCOMPARE(c.model, std::nullopt);
        QCOMPARE(c.updatedAt, at(4));
    }

    // The next seq is the highest one plus one, and 0 for an empty chat. Gaps are not filled: 0, 1
    // and 5 lead to 6, not to 2.
    void nextSeq_data()
    {
        QTest::addColumn<QList<qint64>>("present");
        QTest::addColumn<qint64>("next");
        QTest::newRow("none") << QList<qint64>{} << qint64(0);
        QTest::newRow("0") << QList<qint64>{0} << qint64(1);
        QTest::newRow("0 1 5") << QList<qint64>{0, 1, 5} << qint64(6);
    }

    void nextSeq()
    {
        QFETCH(QList<qint64>, present);
        QFETCH(qint64, next);
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        for (qint64 s : present)
            addMessage(chat, s);
        QCOMPARE(wait(m_db->nextSeq(chat)), next);
        // The seq of -1 is overwritten by insertMessageWithNextSeq(), which returns the number it
        // chose. Nothing was inserted since the nextSeq() call above, so both must agree.
        auto c = MessagePatch::insert(newId(), chat, -1, MessageRole::User, at(0), at(0));
        QCOMPARE(wait(m_db->insertMessageWithNextSeq(c)), next);
    }

    // All twenty inserts are started before the first is awaited. Were the number read in one step
    // and the row written in another, two of them could read the same maximum.
    void insertsWithNextSeqNeverCollide()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        std::vector<QCoro::Task<qint64>> tasks;
        for (int i = 0; i < 20; ++i)
            tasks.push_back(m_db->insertMessageWithNextSeq(
                MessagePatch::insert(newId(), chat, -1, MessageRole::User, at(0), at(0))));
        // A set drops duplicates, so a size of 20 means twenty different numbers. With a next seq
        // of 20 the highest is 19, which leaves exactly 0 to 19.
        QSet<qint64> seqs;
        for (auto &t : tasks)
            seqs.insert(waitTask(std::move(t)));
        QCOMPARE(seqs.size(), 20);
        QCOMPARE(wait(m_db->nextSeq(chat)), 20);
    }

    // User turns, assistant rows and tool rows, all issued before any is awaited: each row takes
    // its own seq with no gap, and each turn lands with its attachments and the conversation's touch.
    void userTurnsAndReplyRowsNeverShareASeq()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        std::vector<QCoro::Task<qint64>> tasks;
        QStringList turns;
        for (int i = 0; i < 30; ++i) {
            const QString id = newId();
            // Of the thirty rows, ten are user turns, ten assistant rows and ten tool rows, in
            // turn, so the two insert methods compete for numbers.
            if (i % 3 == 0) {
                turns << id;
                // One attachment names a message that does not exist and the other has an empty
                // id. Both must be found under the turn's own id below.
                tasks.push_back(m_db->insertUserTurn(MessagePatch::insert(id, chat, -1, MessageRole::User, at(i), at(i)),
                                                     {attachmentFor(QStringLiteral("elsewhere")), attachmentFor(QString())}));
            } else {
                const MessageRole role = i % 3 == 1 ? MessageRole::Assistant : MessageRole::Tool;
                tasks.push_back(m_db->insertMessageWithNextSeq(MessagePatch::insert(id, chat, -1, role, at(i), at(i))));
            }
        }
        QList<qint64> seqs;
        for (auto &t : tasks)
            seqs << waitTask(std::move(t));
        // Which task gets which number is left open. After sorting, the value at each index must
        // equal the index, which rules out gaps and duplicates in one pass.
        std::sort(seqs.begin(), seqs.end());
        for (qsizetype i = 0; i < seqs.size(); ++i)
            QCOMPARE(seqs[i], i);
        const QList<Message> rows = wait(m_db->getMessages(chat));
        QCOMPARE(rows.size(), 30);
        for (const QString &turn : std::as_const(turns)) {
            const QList<Attachment> attachments = wait(m_db->getAttachments(turn));
            QCOMPARE(attachments.size(), 2);
        }
        QVERIFY(wait(m_db->getConversation(chat))->updatedAt > at(0));
    }

    // A user turn is a message, its attachments and a new time on the conversation, written in one
    // transaction. If one part fails, none of them may stay.
    void aFailingAttachmentRollsBackTheWholeUserTurn()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        const QString first = addMessage(chat, 0);
        const QString taken = addAttachment(first);
        AttachmentPatch clash = attachmentFor(QString());
        // Reusing the id of a stored attachment makes the insert fail on its key. The valid
        // attachment is passed ahead of it, so the failure comes late in the turn and not at its
        // start.
        clash.id = taken;
        const QString turn = newId();
        const AttachmentPatch fresh = attachmentFor(QString());
        const QString failure = failureOf(m_db->insertUserTurn(
            MessagePatch::insert(turn, chat, -1, MessageRole::User, at(9), at(9)), {fresh, clash}));
        QVERIFY(!failure.isEmpty());
        const QList<Message> rows = wait(m_db->getMessages(chat));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().id, first);
        QVERIFY(wait(m_db->getAttachments(turn)).isEmpty());
        // The one attachment left is the one stored beforehand. The conversation time is back
        // at(0) and seq 1 is free again, so the failed turn left no trace.
        QCOMPARE(countRows(QStringLiteral("attachments")), 1);
        QCOMPARE(wait(m_db->getConversation(chat))->updatedAt, at(0));
        QCOMPARE(wait(m_db->nextSeq(chat)), 1);
    }

    // Messages are ordered by seq and, where that is equal, by creation time. Two rows share seq
    // 1, and the one created at 2 must come before the one created at 5 although it was inserted
    // later.
    void transcriptOrderAndPatching()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        const QString late = addMessage(chat, 1, MessageRole::User, MessageStatus::Complete, 5);
        const QString early = addMessage(chat, 1, MessageRole::User, MessageStatus::Complete, 2);
        const QString first = addMessage(chat, 0);
        const QString other = addMessage(addChat(addProfile(QStringLiteral("Q"), 0, 0)), 0);
        auto live = m_db->watchMessages(chat);
        auto ids = [&] {
            QStringList out;
            for (const Message &m : *live->value())
                out << m.id;
            return out;
        };
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(ids(), (QStringList{first, early, late}));

        // A streaming flush: one updated row, patched in place.
        MessagePatch flush;
        flush.content = QStringLiteral("partial text");
        flush.updatedAt = at(50);
        // Index 1 is the row called early, so the new text must show there and the order must not
        // change, even though its update time is now the latest.
        QCOMPARE(wait(m_db->updateMessage(early, flush)), 1);
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(live->value()->at(1).content, QStringLiteral("partial text"));
        QCOMPARE(live->value()->at(1).updatedAt, at(50));

        // An update in another conversation delivers the same list again.
        QCOMPARE(wait(m_db->updateMessage(other, flush)), 1);
        QTRY_COMPARE(live->deliveries(), 3);
        QCOMPARE(ids(), (QStringList{first, early, late}));

        const QString added = addMessage(chat, 2);
        QTRY_COMPARE(live->deliveries(), 4);
        QCOMPARE(ids(), (QStringList{first, early, late, added}));
        // The live list has been through several deliveries by now and must still equal a complete
        // new read, field by field.
        QCOMPARE(wait(m_db->getMessages(chat)), *live->value());
    }

    // The given seq is included: from 4 on, the rows 4 to 7 go and 0 to 3 stay. Attachments go
    // with their messages.
    void deleteMessagesFromASeq()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        QStringList messages, attachments;
        for (int s = 0; s < 8; ++s) {
            messages << addMessage(chat, s);
            attachments << addAttachment(messages.last());
        }
        wait(m_db->deleteMessagesFrom(chat, 4));
        QList<qint64> seqs;
        for (const Message &m : wait(m_db->getMessages(chat)))
            seqs << m.seq;
        QCOMPARE(seqs, (QList<qint64>{0, 1, 2, 3}));
        // All eight message ids are asked for. The four deleted ones simply find nothing, so 4
        // attachments come back; an empty id list gives an empty result.
        QCOMPARE(wait(m_db->getAttachmentsForMessages(messages)).size(), 4);
        QCOMPARE(wait(m_db->getAttachments(messages[3])).first().id, attachments[3]);
        QVERIFY(wait(m_db->getAttachmentsForMessages({})).isEmpty());

        wait(m_db->deleteMessage(messages[3]));
        QCOMPARE(wait(m_db->getMessages(chat)).size(), 3);
        QCOMPARE(countRows(QStringLiteral("attachments")), 3);
    }

    // Folding marks messages as part of a summary but keeps them, so that it can be undone.
    // Undoing clears both marks and deletes the summary, which takes the four rows to three.
    void compactionMarksAndUndo()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        const QString m0 = addMessage(chat, 0), m1 = addMessage(chat, 1), keep = addMessage(chat, 2);
        const QString summary = addMessage(chat, 3, MessageRole::Summary);
        QCOMPARE(wait(m_db->markCompacted({m0, m1}, summary)), 2);
        QHash<QString, QDateTime> marked;
        for (const Message &m : wait(m_db->getMessages(chat))) {
            const bool folded = m.id == m0 || m.id == m1;
            QCOMPARE(m.compacted, folded);
            QCOMPARE(m.compactedInto, folded ? std::optional<QString>(summary) : std::nullopt);
            // The rows started out at(0), so a time after at(100) can only come from the marking.
            // The equality also checks the reverse: unmarked rows must not be stamped.
            QVERIFY(folded == (m.updatedAt > at(100)));
            // The time of each mark is kept for the check after the undo, where a restored row has
            // to be later than its own mark.
            marked.insert(m.id, m.updatedAt);
        }
        wait(m_db->undoCompaction(summary));
        const QList<Message> after = wait(m_db->getMessages(chat));
        QCOMPARE(after.size(), 3);
        for (const Message &m : after) {
            QVERIFY(!m.compacted && !m.compactedInto);
            // Restored rows are strictly newer than their mark (even within the same second); others keep theirs.
            if (m.id == keep)
                QCOMPARE(m.updatedAt, marked.value(m.id));
            else
                QVERIFY(m.updatedAt > marked.value(m.id));
        }
        // A summary with nothing folded into it is deleted all the same.
        const QString lone = addMessage(chat, 4, MessageRole::Summary);
        wait(m_db->undoCompaction(lone));
        QCOMPARE(wait(m_db->getMessages(chat)).size(), 3);
    }

    // Counts only complete assistant messages of the given profile that are later than the given
    // time, newest first and at most 200. Each row that must be left out breaks just one of these
    // rules; agent chats do count.
    void recentAssistantMessages()
    {
        const QString p = addProfile(QStringLiteral("P"), 0, 0);
        const QString q = addProfile(QStringLiteral("Q"), 0, 0);
        const QString chat = addChat(p), agent = addChat(p, 0, ConversationKind::Agent), foreign = addChat(q);
        // The extra 400 ms test the border: stored times are whole seconds, so the row at 100 must
        // stay out and the row at 101 must come in.
        const QDateTime since = at(100).addMSecs(400);
        QStringList expected;
        for (const char *status : {"streaming", "error", "stopped", "interrupted"})
            addMessage(chat, 0, MessageRole::Assistant, fromWord<MessageStatus>(QString::fromLatin1(status)), 200);
        addMessage(chat, 0, MessageRole::Assistant, MessageStatus::Complete, 100); // exactly at since
        addMessage(chat, 0, MessageRole::User, MessageStatus::Complete, 200);
        addMessage(foreign, 0, MessageRole::Assistant, MessageStatus::Complete, 200);
        // The expected ids are collected newest first, 300 before 101, since the result is
        // compared with its order.
        expected << addMessage(agent, 0, MessageRole::Assistant, MessageStatus::Complete, 300);
        expected << addMessage(chat, 0, MessageRole::Assistant, MessageStatus::Complete, 101);
        QStringList got;
        for (const Message &m : wait(m_db->recentAssistantMessages(p, since)))
            got << m.id;
        QCOMPARE(got, expected);

        wait(m_db->run([chat](DbContext &ctx) {
            // These rows are created at 1000 to 1249. The cap of 200 keeps 1249 down to 1050,
            // which also pushes out the two rows expected above.
            for (int i = 0; i < 250; ++i)
                ctx.insert(MessagePatch::insert(newId(), chat, i, MessageRole::Assistant, at(1000 + i), at(0)));
        }));
        const QList<Message> capped = wait(m_db->recentAssistantMessages(p, since));
        QCOMPARE(capped.size(), 200);
        QCOMPARE(capped.first().createdAt, at(1249));
    }

    // The first delivery comes even when there is nothing to show, as an empty list. After that,
    // writes to attachments and to messages both cause a new one.
    void attachmentsOfAConversationLive()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0));
        const QString m = addMessage(chat, 0);
        auto live = m_db->watchAttachmentsForConversation(chat);
        QTRY_COMPARE(live->deliveries(), 1);
        QVERIFY(live->value()->isEmpty());
        addAttachment(m);
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(live->value()->size(), 1);
        // A write to messages alone delivers the list again.
        MessagePatch c;
        c.status = MessageStatus::Stopped;
        wait(m_db->updateMessage(m, c));
        QTRY_COMPARE(live->deliveries(), 3);
        QCOMPARE(live->value()->size(), 1);
    }

    // The live list of runs holds the newest 200. Out of 250 runs created a second apart, run-249
    // is first and run-050 last.
    void agentRuns()
    {
        const QString chat = addChat(addProfile(QStringLiteral("P"), 0, 0), 0, ConversationKind::Agent);
        wait(m_db->run([chat](DbContext &ctx) {
            for (int i = 0; i < 250; ++i) {
                // The number is padded to three digits, giving run-007 for 7. The tool call id
                // below is not padded, so the lookup by call-7 must lead to run-007.
                auto c = AgentRunPatch::insert(QStringLiteral("run-%1").arg(i, 3, 10, QLatin1Char('0')), chat,
                                                    QStringLiteral("t"), at(i));
                c.toolCallId = QStringLiteral("call-%1").arg(i);
                c.toolsJson = QStringLiteral("[\"web_search\",\"fetch_url\"]");
                ctx.insert(c);
            }
        }));
        auto live = m_db->watchAgentRuns();
        QTRY_COMPARE(live->deliveries(), 1);
        QCOMPARE(live->value()->size(), 200);
        QCOMPARE(live->value()->first().id, QStringLiteral("run-249"));
        QCOMPARE(live->value()->last().id, QStringLiteral("run-050"));

        AgentRunPatch done;
        done.status = AgentStatus::Done;
        done.finishedAt = at(999);
        // Finishing a run delivers the list again with the new status in it. The run keeps its
        // first place.
        QCOMPARE(wait(m_db->updateAgentRun(QStringLiteral("run-249"), done)), 1);
        QTRY_COMPARE(live->deliveries(), 2);
        QCOMPARE(live->value()->first().status, AgentStatus::Done);
        const auto byCall = wait(m_db->getAgentRunByToolCall(QStringLiteral("call-7")));
        QCOMPARE(byCall->id, QStringLiteral("run-007"));
        QCOMPARE(byCall->toolsJson, QStringLiteral("[\"web_search\",\"fetch_url\"]"));
        QCOMPARE(wait(m_db->getAgentRunByToolCall(QStringLiteral("none"))), std::nullopt);

        // A conversation that a run refers to can be deleted: its runs and steps go first.
        wait(m_db->insertAgentStep(AgentStepPatch::insert(newId(), QStringLiteral("run-001"), 0,
                                                               QStringLiteral("report"), at(0))));
        wait(m_db->deleteConversation(chat));
        QCOMPARE(countRows(QStringLiteral("agent_runs")), 0);
        QCOMPARE(countRows(QStringLiteral("agent_steps")), 0);
    }

    // Wiping empties every table, the outbox of changes waiting to be sent included. The deletions
    // it makes must not be queued as changes themselves.
    void wipeAllLeavesNothingQueued()
    {
        const QString p = addProfile(QStringLiteral("P"), 0, 0);
        const QString chat = addChat(p);
        addAttachment(addMessage(chat, 0));
        wait(m_db->upsertServer(ServerPatch::insert(newId(), QStringLiteral("S"), QStringLiteral("h"), QStringLiteral("c"),
                                                         at(0), at(0), at(0))));
        wait(m_db->setSetting(QStringLiteral("sync.enabled"), QStringLiteral("1")));
        auto settings = m_db->watchAllSettings();
        QTRY_COMPARE(settings->deliveries(), 1);
        // Checked beforehand because the zero expected after the wipe would prove nothing if the
        // outbox had been empty all along.
        QVERIFY(countRows(QStringLiteral("sync_outbox")) > 0);

        wait(m_db->wipeAll());
        for (const char *t : {"profiles", "servers", "conversations", "messages", "attachments", "agent_runs",
                              "agent_steps", "settings", "search_index", "sync_outbox"})
            QCOMPARE(countRows(QLatin1String(t)), 0);
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("sync.importing"))), std::nullopt);
        // The watcher opened before the wipe stays usable and receives the emptied settings.
        QTRY_COMPARE(settings->deliveries(), 2);
        QVERIFY(settings->value()->isEmpty());
        // Capture is on again afterwards.
        addProfile(QStringLiteral("New"), 0, 0);
        // Exactly one change, the new profile, is queued. The sync.enabled setting was wiped with
        // the others, so queueing does not depend on it.
        QCOMPARE(countRows(QStringLiteral("sync_outbox")), 1);
    }
};

// Creates a QCoreApplication, as no test needs a GUI. The moc file has to be included afterwards
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestQueries)
#include "tst_queries.moc"
