/*
 * Follows a change from the write to the export and back. Writes add entries to sync_outbox,
 * pendingSyncChanges() folds them to one per row, and clearSyncChanges() removes what an export
 * has read. The other direction is tested through whileImporting(), which applies rows without
 * capturing them, and through the JSON form of single rows. Every test starts with one profile,
 * one conversation and an empty outbox, and wait() makes each step finish before the next begins.
 */
#include "data/app_database.h"
#include "data/change_capture.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;
using json = nlohmann::ordered_json;

namespace {
// Times are offsets from a fixed instant, so stored rows do not depend on the clock.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(1700000000 + secs); }
} // namespace

class TestChangeCapture : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
    QString m_profile, m_chat;

    template<typename T>
    T wait(QCoro::Task<T> task)
    {
        return waitTask(std::move(task));
    }
    // Tasks without a result choose this overload, since a plain function is preferred to an
    // equally good template.
    void wait(QCoro::Task<> task) { waitTask(std::move(task)); }

    // Shows the entries as stored. Use pendingSyncChanges() for the folded view, which can list
    // fewer.
    QList<std::pair<QString, QString>> outbox() // (row_id, op) in capture order
    {
        return wait(m_db->run([](DbContext &ctx) {
            QList<std::pair<QString, QString>> out;
            for (const SyncOutboxData &d : ctx.select<SyncOutboxData>(QStringLiteral("SELECT * FROM sync_outbox ORDER BY id")))
                out.append({d.rowId, d.op});
            return out;
        }));
    }
    // Deletes the entries but not the AUTOINCREMENT counter, so later ids continue from where they
    // were and do not start at 1 again.
    void clearOutbox()
    {
        wait(m_db->run([](DbContext &ctx) { ctx.execute(QStringLiteral("DELETE FROM sync_outbox")); }));
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    void init()
    {
        m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId()));
        m_profile = newId();
        m_chat = newId();
        // The profile comes first because the conversation refers to it. Both writes are captured,
        // hence the clearing at the end: tests count entries from zero.
        wait(m_db->upsertProfile(ProfilePatch::insert(m_profile, QStringLiteral("P"), QStringLiteral("u"), at(0), at(0))));
        wait(m_db->insertConversation(ConversationPatch::insert(m_chat, m_profile, at(0), at(0))));
        clearOutbox();
    }
    void cleanup() { m_db.reset(); }

    void operationsAreCaptured()
    {
        const QString m = newId(), a = newId();
        wait(m_db->insertMessage(MessagePatch::insert(m, m_chat, 0, MessageRole::User, at(0), at(0))));
        wait(m_db->insertAttachment(AttachmentPatch::insert(a, m, QStringLiteral("file"), QStringLiteral("n"),
                                                                 QStringLiteral("t"), 1, QStringLiteral("s"), at(0))));
        ConversationPatch same;
        same.title = QStringLiteral("New chat"); // equal to the stored value: still captured
        QCOMPARE(wait(m_db->updateConversation(m_chat, same)), 1);
        // Deleting the conversation takes its message and attachment along, and those deletes are
        // captured too, children before parents.
        wait(m_db->deleteConversation(m_chat));
        using E = std::pair<QString, QString>;
        const QString up = QStringLiteral("upsert"), del = QStringLiteral("delete");
        // Each of the three rows has exactly two entries, its first and its last, so none has been
        // replaced and the count is 3 * 2 = 6.
        QCOMPARE(outbox(), (QList<E>{{m, up}, {a, up}, {m_chat, up}, {a, del}, {m, del}, {m_chat, del}}));
        QCOMPARE(wait(m_db->countSyncChanges()), 6);
    }

    void pendingChangesFold()
    {
        const QString m = newId(), other = newId();
        wait(m_db->insertMessage(MessagePatch::insert(m, m_chat, 0, MessageRole::User, at(0), at(0))));
        wait(m_db->insertMessage(MessagePatch::insert(other, m_chat, 1, MessageRole::User, at(0), at(0))));
        MessagePatch c;
        c.content = QStringLiteral("x");
        QCOMPARE(wait(m_db->updateMessage(m, c)), 1);
        wait(m_db->deleteMessage(m));
        // Captured were m upsert, other upsert, m upsert and m delete. The table keeps the first,
        // second and fourth; folding gives m with "delete", then other with "upsert".
        const QList<SyncOutboxData> pending = wait(m_db->pendingSyncChanges());
        QCOMPARE(pending.size(), 2);
        QCOMPARE(pending[0].rowId, m); // at the place of its first entry
        QCOMPARE(pending[0].op, QStringLiteral("delete"));
        QCOMPARE(pending[0].tbl, QStringLiteral("messages"));
        QCOMPARE(pending[1].rowId, other);
        // The folded entry has the id of the row's latest entry but the place of its first. Ids in
        // this list are therefore not ascending.
        QVERIFY(pending[0].id > pending[1].id);
        QVERIFY(qAbs(pending[0].createdAt - QDateTime::currentSecsSinceEpoch()) < 60);
        // The update between the row's first and last entry is no longer kept.
        QCOMPARE(wait(m_db->countSyncChanges()), 3);
    }

    void clearKeepsLaterEntries()
    {
        // Entries 3, 7 and 9 of one message; clearing the entry with id 7 keeps 9.
        const QString m = newId();
        // Writes the outbox directly so that the ids are known, without going through the triggers
        // on the synced tables.
        wait(m_db->run([m](DbContext &ctx) {
            for (qint64 id : {3, 7, 9})
                ctx.execute(QStringLiteral("INSERT INTO sync_outbox (id, tbl, row_id, op, created_at) VALUES (?, "
                                           "'messages', ?, 'upsert', 0)"),
                            {id, m});
            // Uses the same row id under another table. It must survive the clear although 5 is
            // below 7, which shows that the table name is compared as well.
            ctx.execute(QStringLiteral("INSERT INTO sync_outbox (id, tbl, row_id, op, created_at) VALUES (5, "
                                       "'conversations', ?, 'upsert', 0)"),
                        {m});
        }));
        // Stands for an entry an export has read. Clearing it removes this row's entries up to id
        // 7, so 3 and 7 go, and 9, written later, stays.
        SyncOutboxData exported{7, QStringLiteral("messages"), m, QStringLiteral("upsert"), 0};
        wait(m_db->clearSyncChanges({exported}));
        QList<qint64> left;
        for (const SyncOutboxData &d : wait(m_db->run([](DbContext &ctx) {
                 return ctx.select<SyncOutboxData>(QStringLiteral("SELECT * FROM sync_outbox ORDER BY id"));
             })))
            left << d.id;
        QCOMPARE(left, (QList<qint64>{5, 9}));
    }

    // The outbox keeps a row's first and last entry only; folding it must give what folding every
    // entry would. The model keeps every entry, numbered as AUTOINCREMENT numbers them.
    void boundedOutboxFoldsLikeEveryEntry_data()
    {
        QTest::addColumn<quint32>("seed");
        // Fixed seeds make a failing sequence of random steps repeatable.
        for (quint32 seed : {1u, 2u, 3u, 4u, 5u})
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }
    void boundedOutboxFoldsLikeEveryEntry()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        struct Row {
            QString tbl, id;
            // Tracks whether the row is in the database, which decides whether a step may insert
            // or must update or delete.
            bool exists = false;
        };
        QList<Row> rows;
        for (int i = 0; i < 3; ++i)
            rows.append({QStringLiteral("messages"), newId()});
        // The messages belong to m_chat, not to these conversations. Deleting one of these
        // therefore removes no messages, and every step causes exactly one capture, as the model
        // assumes.
        for (int i = 0; i < 2; ++i)
            rows.append({QStringLiteral("conversations"), newId()});
        QList<SyncOutboxData> model; // every entry
        // Entries cleared by init() have already used up ids. If its two writes took 1 and 2, the
        // stored counter is 2 and the model must begin at 3; with no counter yet it begins at 1.
        qint64 nextId = wait(m_db->run([](DbContext &ctx) {
                            const SqlValue v = ctx.scalar(
                                QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'sync_outbox'"));
                            return isNull(v) ? qint64(0) : std::get<qint64>(v);
                        })) + 1;
        // For the entries A1, B2, A3 this gives A3, B2: the later entry overwrites the slot of the
        // first. The stored positions stay valid because the list only grows.
        auto expected = [&model] {
            QList<SyncOutboxData> out; // per row: the latest entry, at the place of its first
            QHash<QString, int> place;
            for (const SyncOutboxData &e : model) {
                const QString key = e.tbl + QLatin1Char('/') + e.rowId;
                if (place.contains(key)) {
                    out[place[key]] = e;
                } else {
                    place.insert(key, int(out.size()));
                    out.append(e);
                }
            }
            return out;
        };
        // Leaves out the creation time, which the model does not know and sets to 0. Texts also
        // make a failed comparison readable.
        auto summary = [](const QList<SyncOutboxData> &list) {
            QStringList out;
            for (const SyncOutboxData &e : list)
                out << QStringLiteral("%1 %2/%3 %4").arg(e.id).arg(e.tbl, e.rowId, e.op);
            return out;
        };
        for (int step = 0; step < 150; ++step) {
            Row &row = rows[int(rng.bounded(qsizetype(rows.size())))];
            // A row that is missing can only be inserted. One that exists is deleted about one
            // time in four and updated otherwise, so rows come back after a delete and such
            // histories are folded as well.
            const bool remove = row.exists && rng.bounded(4) == 0;
            QString sql;
            SqlValues binds{row.id};
            if (!row.exists && row.tbl == QLatin1String("messages")) {
                sql = QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, created_at, updated_at) "
                                     "VALUES (?, ?, 0, 'user', 0, 0)");
                binds.push_back(m_chat);
            } else if (!row.exists) {
                sql = QStringLiteral("INSERT INTO conversations (id, profile_id, created_at, updated_at) VALUES (?, ?, 0, 0)");
                binds.push_back(m_profile);
            } else if (remove) {
                sql = QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(row.tbl);
            } else {
                sql = QStringLiteral("UPDATE %1 SET updated_at = updated_at + 1 WHERE id = ?").arg(row.tbl);
            }
            // Plain SQL is enough, since capture is done by triggers in the database and not by
            // the store's methods.
            wait(m_db->run([sql, binds](DbContext &ctx) { ctx.execute(sql, binds); }));
            // The number goes up with every capture, even when the table drops an older entry,
            // because AUTOINCREMENT does not reuse ids.
            model.append({nextId++, row.tbl, row.id, remove ? QStringLiteral("delete") : QStringLiteral("upsert"), 0});
            row.exists = !remove;
            // Compares after steps 29, 59, 89, 119 and 149, so the fold is checked along the way
            // and at the end.
            if (step % 30 == 29 || step == 149) {
                QCOMPARE(summary(wait(m_db->pendingSyncChanges())), summary(expected()));
                QCOMPARE(wait(m_db->run([](DbContext &ctx) {
                             // The largest number of entries for one row must be exactly 2. It
                             // cannot be less: 30 steps over 5 rows hit some row at least twice.
                             return ctx.scalar(QStringLiteral("SELECT max(n) FROM (SELECT count(*) AS n FROM sync_outbox "
                                                              "GROUP BY tbl, row_id)"));
                         })),
                         SqlValue(qint64(2)));
            }
        }
    }

    void longReplyKeepsTwoEntriesAndLaterOnesSurviveTheClear()
    {
        const QString m = newId(), other = newId();
        wait(m_db->insertMessage(MessagePatch::insert(m, m_chat, 0, MessageRole::Assistant, at(0), at(0))));
        // One insert and 1000 updates make 1001 captures, yet only the first and the latest are
        // stored. The folded list then has a single entry with the id of the last update.
        for (int i = 0; i < 1000; ++i) {
            MessagePatch flush;
            flush.content = QStringLiteral("token ").repeated(i);
            QCOMPARE(wait(m_db->updateMessage(m, flush)), 1);
        }
        QCOMPARE(wait(m_db->countSyncChanges()), 2);
        const QList<SyncOutboxData> read = wait(m_db->pendingSyncChanges());
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].op, QStringLiteral("upsert"));

        // Written while the export runs: kept by the clear, the row's last op counting.
        wait(m_db->insertMessage(MessagePatch::insert(other, m_chat, 1, MessageRole::User, at(0), at(0))));
        MessagePatch flush;
        flush.content = QStringLiteral("more");
        QCOMPARE(wait(m_db->updateMessage(m, flush)), 1);
        // A second update replaces the entry of the one before it, and the delete replaces this
        // one. The entry that was read may thus be gone already, so the clear has to work by id
        // limit: it must still remove the row's older first entry.
        QCOMPARE(wait(m_db->updateMessage(m, flush)), 1);
        wait(m_db->deleteMessage(m));
        wait(m_db->clearSyncChanges(read));
        const QList<SyncOutboxData> left = wait(m_db->pendingSyncChanges());
        QCOMPARE(left.size(), 2);
        // With its first entry cleared, m now stands at the place of its delete, which was
        // captured after the insert of other.
        QCOMPARE(left[0].rowId, other);
        QCOMPARE(left[1].rowId, m);
        QCOMPARE(left[1].op, QStringLiteral("delete"));
        QVERIFY(left[1].id > read[0].id);
    }

    void whileImportingCapturesNothing()
    {
        // The import flag is itself a row in settings, so even an import that writes only messages
        // reaches this watcher.
        auto settings = m_db->watchAllSettings();
        QTRY_COMPARE(settings->deliveries(), 1);
        const QString m = newId();
        // The job reads m_chat from the worker thread; the test thread is blocked in wait()
        // meanwhile and cannot change it. The job's return value is passed on to the caller.
        const int answer = wait(m_db->whileImporting([this, m](DbContext &ctx) {
            json row = {{"id", m.toStdString()},       {"conversation_id", m_chat.toStdString()},
                        {"seq", 0},                    {"role", "user"},
                        {"content", "imported"},       {"created_at", 1700000000},
                        {"updated_at", 1700000000}};
            change_capture::upsertSyncRow(ctx, QStringLiteral("messages"), row);
            return 42;
        }));
        QCOMPARE(answer, 42);
        QVERIFY(outbox().isEmpty());
        // The flag row stays after the import and reads "0"; only "1" silences capture.
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("sync.importing"))), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(wait(m_db->getMessages(m_chat)).first().content, QStringLiteral("imported"));
        QTRY_COMPARE(settings->deliveries(), 2); // one notification for the whole import

        // A failing import: its writes roll back, the flag reads "0", the error reaches the caller.
        const QString failure = failureOf(m_db->whileImporting([this](DbContext &ctx) {
            // This first write is valid and would succeed alone. The message after it names a
            // conversation that does not exist, so the unchanged title below proves that the whole
            // import was rolled back.
            json conversation = *change_capture::syncRowJson(ctx, QStringLiteral("conversations"), m_chat);
            conversation["title"] = "changed";
            change_capture::upsertSyncRow(ctx, QStringLiteral("conversations"), conversation);
            change_capture::upsertSyncRow(ctx, QStringLiteral("messages"),
                                          json{{"id", "x"}, {"conversation_id", "missing"}, {"seq", 0}, {"role", "user"},
                                               {"created_at", 0}, {"updated_at", 0}});
        }));
        QVERIFY2(failure.contains(QLatin1String("FOREIGN KEY")), qPrintable(failure));
        QCOMPARE(wait(m_db->getConversation(m_chat))->title, QStringLiteral("New chat"));
        QCOMPARE(wait(m_db->getSetting(QStringLiteral("sync.importing"))), std::optional<QString>(QStringLiteral("0")));
        QVERIFY(outbox().isEmpty());
        // Capture is on again.
        wait(m_db->touchConversation(m_chat));
        QCOMPARE(outbox().size(), 1);
    }

    void syncRowsRoundTrip()
    {
        // A missing row is an empty answer, not an error. An unknown table does fail, as the last
        // check of this test shows.
        QCOMPARE(wait(m_db->syncRowJson(QStringLiteral("messages"), newId())), std::nullopt);
        const QString run = newId(), step = newId();
        wait(m_db->insertAgentRun(AgentRunPatch::insert(run, m_chat, QStringLiteral("t"), at(0))));
        json row = {{"id", step.toStdString()}, {"run_id", run.toStdString()}, {"index", 0},
                    {"kind", "model"},          {"created_at", 1700000000}};
        wait(m_db->upsertSyncRow(QStringLiteral("agent_steps"), row));
        // The same id with a new index must update the stored step, not add a second one or fail
        // on the key.
        row["index"] = 5;
        wait(m_db->upsertSyncRow(QStringLiteral("agent_steps"), row));
        const json stored = *wait(m_db->syncRowJson(QStringLiteral("agent_steps"), step));
        // Comparing the dumped text also fixes the key order, since ordered_json keeps keys as
        // they were added. Columns that were not given come back too: title as null, content as an
        // empty string.
        QCOMPARE(QString::fromStdString(stored.dump()),
                 QStringLiteral("{\"id\":\"%1\",\"run_id\":\"%2\",\"index\":5,\"kind\":\"model\",\"title\":null,"
                                "\"content\":\"\",\"prompt_tokens\":null,\"completion_tokens\":null,"
                                "\"created_at\":1700000000}")
                     .arg(step, run));

        // An unknown key is refused before any SQL runs.
        const qint64 before = wait(m_db->countSyncChanges());
        // A valid change is sent along with the unknown key. If the row were written in part,
        // index would read 9 instead of 5.
        row["index"] = 9;
        row["evil"] = 1;
        const QString failure = failureOf(m_db->upsertSyncRow(QStringLiteral("agent_steps"), row));
        QVERIFY2(failure.contains(QLatin1String("evil")), qPrintable(failure));
        QCOMPARE((*wait(m_db->syncRowJson(QStringLiteral("agent_steps"), step)))["index"].get<int>(), 5);
        QCOMPARE(wait(m_db->countSyncChanges()), before);
        // The table settings is not synced, so writing to it this way must be refused even though
        // the table exists.
        QVERIFY(!failureOf(m_db->upsertSyncRow(QStringLiteral("settings"), json{{"key", "a"}})).isNull());

        auto runs = m_db->watchAgentRuns();
        QTRY_COMPARE(runs->deliveries(), 1);
        // Only the second delete touches agent_runs, so one more delivery is expected, and its
        // list is empty. Deletes made through the sync methods must wake watchers like other
        // writes.
        wait(m_db->deleteSyncRow(QStringLiteral("agent_steps"), step));
        wait(m_db->deleteSyncRow(QStringLiteral("agent_runs"), run));
        QTRY_COMPARE(runs->deliveries(), 2);
        QVERIFY(runs->value()->isEmpty());
        QVERIFY(failureOf(m_db->syncRowJson(QStringLiteral("nope"), step)).contains(QLatin1String("no such table")));
    }

    void syncRowKeepsColumnOrderOnUpgradedFiles()
    {
        const QString path = m_dir.filePath(newId());
        // Opening this file upgrades it from schema version 1. Columns added to an existing table
        // sit at its end, so the JSON keys must follow Conversation::table() and not the order in
        // the file.
        const FixtureIds ids = buildVersionFile(path, 1);
        AppDatabase db(path);
        const json row = *waitTask(db.syncRowJson(QStringLiteral("conversations"), ids.quietChat));
        QStringList keys;
        for (auto it = row.begin(); it != row.end(); ++it)
            keys << QString::fromStdString(it.key());
        QStringList expected;
        for (const ColumnSpec &c : Conversation::table())
            expected << QLatin1String(c.sql);
        QCOMPARE(keys, expected);
        QCOMPARE(row["thinking_enabled"].get<int>(), 0);
        QCOMPARE(row["reasoning_effort"].get<std::string>(), "none");
        QVERIFY(row["project_path"].is_null());
    }

    void rowVersion_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<qint64>("version");
        // The first usable time wins: updated_at comes before created_at, and a null finished_at
        // gives way to started_at. Without a usable time the version is 0.
        QTest::newRow("updated_at first") << R"({"created_at":1,"updated_at":5})" << qint64(5);
        QTest::newRow("run without finish") << R"({"finished_at":null,"started_at":7,"created_at":1})" << qint64(7);
        QTest::newRow("attachment") << R"({"id":"a","created_at":3})" << qint64(3);
        QTest::newRow("none of the four") << R"({"id":"a","title":"x"})" << qint64(0);
        QTest::newRow("a real is cut toward zero") << R"({"updated_at":12.9})" << qint64(12);
        // The text "9" is not converted; the search goes on to created_at and gives 2.
        QTest::newRow("a text is passed over") << R"({"updated_at":"9","created_at":2})" << qint64(2);
    }

    void rowVersion()
    {
        QFETCH(QString, row);
        QFETCH(qint64, version);
        // A static call on parsed JSON, so the result depends on the row alone and not on the
        // database that init() opened.
        QCOMPARE(AppDatabase::rowVersion(json::parse(row.toStdString())), version);
    }
};

QTEST_GUILESS_MAIN(TestChangeCapture)
#include "tst_change_capture.moc"
