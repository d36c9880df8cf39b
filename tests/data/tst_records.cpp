/*
 * Checks how records and patches are turned into SQLite rows and back: defaults, checks ahead of a
 * write, times, enum words, text and JSON forms, and the constraints of the schema. Every test
 * starts with one stored profile and one conversation of it. Work on the database is passed as a
 * lambda that receives a DbContext, and its return value comes back to the test. Where a value
 * could not be written through a patch, raw SQL stores it first and the typed read is then tested
 * on it.
 */
#include "data/app_database.h"
#include "data/store_fixtures.h"
#include "test_env.h"
#include "wait_task.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {
// A whole second, so the value survives being stored and can be compared directly after a read.
const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1700000000);
}

class TestRecords : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
    // The ids of the two rows that init() creates. Messages and runs in the tests refer to this
    // conversation.
    QString m_profile;
    QString m_chat;

    // Waits for the lambda to run and returns what it returns, or nothing. Tests that expect an
    // error call m_db->run() themselves, because failureOf() needs the task and not its result.
    template<typename F>
    auto run(F fn)
    {
        return waitTask(m_db->run(std::move(fn)));
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_db = std::make_unique<AppDatabase>(m_dir.filePath(newId()));
        m_profile = newId();
        m_chat = newId();
        // The ids are copied into the lambda under new names; naming the members inside it would
        // capture this instead. The profile is inserted first because the conversation refers to
        // it by a foreign key.
        run([p = m_profile, c = m_chat](DbContext &ctx) {
            ctx.insert(ProfilePatch::insert(p, QStringLiteral("P"), QStringLiteral("http://h"), kT0, kT0));
            ctx.insert(ConversationPatch::insert(c, p, kT0, kT0));
        });
    }

    void cleanup() { m_db.reset(); }

    // Inserts rows with nothing but their required values and reads them back, which pins down
    // what each left-out column holds. Columns that may be null must read as empty optionals, not
    // as zero or empty text.
    void requiredColumnsOnlyTakeDefaults()
    {
        // The member ids are copied to locals so that the [=] lambdas below capture the strings
        // themselves.
        const QString p = m_profile, c = m_chat, m = newId(), r = newId(), s = newId(), srv = newId();
        run([=](DbContext &ctx) {
            ctx.insert(MessagePatch::insert(m, c, 0, MessageRole::User, kT0, kT0));
            ctx.insert(AgentRunPatch::insert(r, c, QStringLiteral("task"), kT0));
            // The step refers to the run, so the run has to be inserted before it.
            ctx.insert(AgentStepPatch::insert(s, r, 0, QStringLiteral("model"), kT0));
            ctx.insert(ServerPatch::insert(srv, QStringLiteral("S"), QString(), QStringLiteral("https://x"), kT0,
                                                kT0, kT0));
        });
        const auto profile = run([=](DbContext &ctx) {
            return ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM profiles WHERE id = ?"), {p});
        });
        QVERIFY(profile);
        QCOMPARE(profile->serverType, QStringLiteral("auto"));
        QCOMPARE(profile->sortOrder, 0);
        QVERIFY(!profile->detectedType && !profile->serverId);

        // The optional is dereferenced inside the lambda here, since init() is known to have
        // stored the row.
        const auto conv = run([=](DbContext &ctx) {
            return *ctx.selectOne<Conversation>(QStringLiteral("SELECT * FROM conversations WHERE id = ?"), {c});
        });
        QCOMPARE(conv.title, QStringLiteral("New chat"));
        QCOMPARE(conv.kind, ConversationKind::Chat);
        QVERIFY(conv.thinkingEnabled && conv.toolsEnabled && !conv.pinned);
        QVERIFY(!conv.systemPrompt && !conv.model && !conv.temperature && !conv.maxTokens && !conv.reasoningEffort
                && !conv.contextLimit && !conv.projectPath && !conv.projectBookmark);

        const auto msg = run([=](DbContext &ctx) {
            return *ctx.selectOne<Message>(QStringLiteral("SELECT * FROM messages WHERE id = ?"), {m});
        });
        QCOMPARE(msg.content, QString());
        QCOMPARE(msg.status, MessageStatus::Complete);
        QVERIFY(!msg.compacted);

        const auto runRow = run([=](DbContext &ctx) {
            return *ctx.selectOne<AgentRun>(QStringLiteral("SELECT * FROM agent_runs WHERE id = ?"), {r});
        });
        QCOMPARE(runRow.status, AgentStatus::Queued);
        QCOMPARE(runRow.toolsJson, QStringLiteral("[]"));
        QCOMPARE(runRow.stepLimit, 15);
        // One check for three counters: with no negative ones among them, the sum is 0 only if
        // each is 0.
        QCOMPARE(runRow.stepsUsed + runRow.promptTokens + runRow.completionTokens, 0);
        QVERIFY(!runRow.parentConversationId && !runRow.model && !runRow.result && !runRow.startedAt
                && !runRow.finishedAt);

        const auto step = run([=](DbContext &ctx) {
            return *ctx.selectOne<AgentStep>(QStringLiteral("SELECT * FROM agent_steps WHERE id = ?"), {s});
        });
        QCOMPARE(step.content, QString());
        QCOMPARE(step.index, 0);
        const auto server = run([=](DbContext &ctx) {
            return *ctx.selectOne<Server>(QStringLiteral("SELECT * FROM servers WHERE id = ?"), {srv});
        });
        QCOMPARE(server.keyVersion, 1);
        QCOMPARE(server.host, QString()); // an empty text, not NULL
    }

    // The number picks the write in the switch of checkBeforeWrite(). Rows 0 to 2 are inserts that
    // lack one required column and row 4 passes a null where none is allowed. Rows 3 and 5 must
    // pass, since an update is held only to the columns it brings, even if it brings none.
    void checkBeforeWrite_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("expected"); // a line of the error, or empty when it passes
        QTest::newRow("message without seq") << 0 << QStringLiteral("seq: required but not present");
        QTest::newRow("step without index") << 1 << QStringLiteral("index: required but not present");
        QTest::newRow("setting without value") << 2 << QStringLiteral("value: required but not present");
        QTest::newRow("status-only update") << 3 << QString();
        QTest::newRow("null to a NOT NULL column") << 4 << QStringLiteral("title: cannot be null");
        QTest::newRow("empty update") << 5 << QString();
    }

    // Runs one write against a stored message, then checks the error text, the message and the
    // outbox. The last two show that a refused write had no effect at all.
    void checkBeforeWrite()
    {
        QFETCH(int, which);
        QFETCH(QString, expected);
        const QString c = m_chat, m = newId();
        run([=](DbContext &ctx) { ctx.insert(MessagePatch::insert(m, c, 0, MessageRole::User, kT0, kT0)); });
        // Counted after the message is inserted, so a later difference can only come from the
        // write under test.
        const qint64 outboxBefore = run([](DbContext &ctx) {
            return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM sync_outbox")));
        });
        const QString failure = failureOf(m_db->run([=](DbContext &ctx) -> qint64 {
            switch (which) {
            case 0: {
                MessagePatch mc;
                // Every required field is set except the seq.
                mc.id = newId();
                mc.conversationId = c;
                mc.role = MessageRole::User;
                mc.createdAt = kT0;
                mc.updatedAt = kT0;
                ctx.insert(mc);
                return 1;
            }
            case 1: {
                AgentStepPatch sc;
                sc.id = newId();
                // No run with this id exists. The missing index must be reported all the same,
                // because the check comes before the foreign key is ever looked at.
                sc.runId = QStringLiteral("r");
                sc.kind = QStringLiteral("model");
                sc.createdAt = kT0;
                ctx.insert(sc);
                return 1;
            }
            case 2: {
                SettingPatch s;
                s.key = QStringLiteral("k");
                ctx.insert(s);
                return 1;
            }
            case 3: {
                MessagePatch u;
                u.status = MessageStatus::Stopped;
                // The patch holds just a status, although an insert of the same patch would be
                // refused for its missing columns.
                return ctx.updateByKey(u, m);
            }
            case 4: {
                // Calls the table's check directly with an empty SqlValue, which counts as null.
                // No row is written in this case.
                ColumnValues values{{Conversation::table().column(QStringLiteral("title")), SqlValue{}}};
                Conversation::table().checkWrite(values, false);
                return 1;
            }
            default:
                // A patch without columns is accepted and has nothing to write, so neither the row
                // nor the outbox may change.
                return ctx.updateByKey(MessagePatch{}, m);
            }
        }));
        if (expected.isEmpty()) {
            QVERIFY2(failure.isNull(), qPrintable(failure));
        } else {
            // The error has a line for each column, so one matching line is enough and others may
            // stand around it.
            const QStringList lines = failure.split(QLatin1Char('\n'));
            QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(expected); }),
                     qPrintable(failure));
        }
        const Message row = run([=](DbContext &ctx) {
            return *ctx.selectOne<Message>(QStringLiteral("SELECT * FROM messages WHERE id = ?"), {m});
        });
        // Only the status update changes the row. The update time remains kT0 even then, as
        // updateByKey() does not stamp a time by itself.
        QCOMPARE(row.status, which == 3 ? MessageStatus::Stopped : MessageStatus::Complete);
        QCOMPARE(row.updatedAt, kT0);
        const qint64 outboxAfter = run([](DbContext &ctx) {
            return std::get<qint64>(ctx.scalar(QStringLiteral("SELECT count(*) FROM sync_outbox")));
        });
        QCOMPARE(outboxAfter, outboxBefore + (which == 3 ? 1 : 0)); // refused writes send no SQL
    }

    // An empty patch must produce one error that names all eight required columns, so that a
    // caller does not find them one at a time. textTruncated may be left out and must not be
    // named.
    void allFailuresNamedAtOnce()
    {
        const QString failure = failureOf(m_db->run([](DbContext &ctx) { ctx.insert(AttachmentPatch{}); }));
        for (const char *f : {"id", "messageId", "kind", "name", "mime", "sizeBytes", "storedPath", "createdAt"})
            QVERIFY2(failure.contains(QLatin1String(f) + QLatin1String(": required")), qPrintable(failure));
        QVERIFY(!failure.contains(QLatin1String("textTruncated")));
    }

    // Times are stored in whole seconds and are cut, not rounded: 12:00:00.999 comes back as
    // 12:00:00. They are read as local time. JSON gives milliseconds, so its value is a multiple
    // of 1000.
    void timesKeepWholeSeconds()
    {
        const QDateTime written = QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0, 999));
        const QString c = m_chat, m = newId();
        run([=](DbContext &ctx) { ctx.insert(MessagePatch::insert(m, c, 0, MessageRole::User, written, written)); });
        const Message row = run([=](DbContext &ctx) {
            return *ctx.selectOne<Message>(QStringLiteral("SELECT * FROM messages WHERE id = ?"), {m});
        });
        QCOMPARE(row.createdAt, QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0)));
        QCOMPARE(row.createdAt.timeSpec(), Qt::LocalTime);
        QCOMPARE(row.toJson()["createdAt"].get<qint64>() % 1000, 0);
        // Before the epoch the division truncates toward zero as well.
        QCOMPARE(std::get<qint64>(toSql(QDateTime::fromMSecsSinceEpoch(-1500))), -1);
    }

    // Shows that a record is filled by column names and not by positions, which lets a query join
    // tables or list columns in any order.
    void columnsAreReadByName()
    {
        const QString c = m_chat, m = newId();
        run([=](DbContext &ctx) {
            auto mc = MessagePatch::insert(m, c, 3, MessageRole::Assistant, kT0, kT0);
            mc.tokensPerSecond = 42.0;
            ctx.insert(mc);
            // An integer stored in a REAL column still reads as a double.
            ctx.execute(QStringLiteral("UPDATE messages SET tokens_per_second = 7 WHERE id = ?"), {m});
        });
        // Joined and in another column order, each column named "messages.<name>".
        QString sql = QStringLiteral("SELECT c.id AS \"conversations.id\"");
        // Walks the columns backwards, so a read by position would put the values in the wrong
        // fields. The iterator is decremented before its first use because end() points past the
        // last column.
        for (auto it = Message::table().end(); it != Message::table().begin();) {
            --it;
            sql += QStringLiteral(", m.%1 AS \"messages.%2\"").arg(quoted(it->sql), QLatin1String(it->sql));
        }
        sql += QStringLiteral(" FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?");
        const Message row = run([=](DbContext &ctx) {
            // The last argument is the prefix: a field is looked up as messages.<name>, which
            // keeps it apart from the conversation's id in the same row.
            return ctx.select<Message>(sql, {m}, QStringLiteral("messages")).first();
        });
        QCOMPARE(row.seq, 3);
        QCOMPARE(row.role, MessageRole::Assistant);
        QCOMPARE(*row.tokensPerSecond, 7.0);
        // Without the prefix the NOT NULL columns are missing: the read fails.
        const QString failure = failureOf(m_db->run([=](DbContext &ctx) { return ctx.select<Message>(sql, {m}).size(); }));
        QVERIFY2(failure.contains(QLatin1String("NOT NULL column id")), qPrintable(failure));
    }

    // The alias puts a null under the name base_url without storing one, which the table would not
    // allow. The read must fail and name the column, not return a profile with an empty address.
    void storedNullInNotNullColumnFailsTheRead()
    {
        const QString p = m_profile;
        const QString failure = failureOf(m_db->run([=](DbContext &ctx) {
            return ctx.select<Profile>(QStringLiteral("SELECT id, name, NULL AS base_url, server_type, sort_order, "
                                                      "created_at, updated_at FROM profiles WHERE id = ?"),
                                       {p})
                .size();
        }));
        QVERIFY2(failure.contains(QLatin1String("base_url")), qPrintable(failure));
    }

    // The text forms are compared literally, which fixes the names and the order of the fields. A
    // missing value is written as null and not left out.
    void textAndJsonForms()
    {
        Setting s{QStringLiteral("ui.theme"), QStringLiteral("dark")};
        QCOMPARE(s.toString(), QStringLiteral("Setting(key: ui.theme, value: dark)"));
        Profile p;
        p.id = QStringLiteral("a");
        p.createdAt = p.updatedAt = kT0;
        const auto j = p.toJson();
        QVERIFY(QString::fromStdString(j.dump()).startsWith(
                 QStringLiteral("{\"id\":\"a\",\"name\":\"\",\"baseUrl\":\"\",\"serverType\":\"\",\"detectedType\":null")));
        QVERIFY(j["defaultModel"].is_null() && j["serverId"].is_null() && j["serverEngine"].is_null());
        QVERIFY(p.toString().contains(QLatin1String("detectedType: null, defaultModel: null")));
        // JSON carries milliseconds, a thousand times the number of seconds in the column.
        QCOMPARE(j["createdAt"].get<qint64>(), 1700000000000LL);

        SettingPatch sc;
        sc.key = QStringLiteral("k");
        // A patch tells a column that is not set from one set to a value, and its text form shows
        // that for each column.
        QCOMPARE(sc.toString(), QStringLiteral("SettingPatch(key: Value(k), value: Value.absent(), rowid: Value.absent())"));

        // Equality and hash cover every field.
        Profile q = p;
        QCOMPARE(q, p);
        QCOMPARE(qHash(q), qHash(p));
        q.sortOrder = 1;
        QVERIFY(!(q == p));
    }

    // copyWith() knows three cases: an absent value keeps the field, a present but empty optional
    // clears it, and a text replaces it. The second half checks that toPatch() does not turn a
    // missing detected type into a null.
    void profileCopyAndPatch()
    {
        Profile p;
        p.id = QStringLiteral("a");
        p.defaultModel = QStringLiteral("m1");
        QCOMPARE(p.copyWith(Value<std::optional<QString>>()).defaultModel, std::optional<QString>(QStringLiteral("m1")));
        QCOMPARE(p.copyWith(std::optional<QString>()).defaultModel, std::nullopt);
        QCOMPARE(p.copyWith(QStringLiteral("m2")).defaultModel, std::optional<QString>(QStringLiteral("m2")));

        // A profile without a detected type: the upsert from its patch keeps the stored one.
        const QString id = m_profile;
        run([=](DbContext &ctx) {
            ctx.execute(QStringLiteral("UPDATE profiles SET detected_type = 'ollama' WHERE id = ?"), {id});
        });
        Profile stale = run([=](DbContext &ctx) {
            return *ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM profiles WHERE id = ?"), {id});
        });
        // Makes the record look as if it had been read before the type was stored. Writing it back
        // must not erase what the database has learned since.
        stale.detectedType = std::nullopt;
        stale = stale.copyWith(QStringLiteral("new-model"));
        // The empty field is absent from the patch, so the upsert does not touch that column while
        // the new default model does get written.
        QVERIFY(!stale.toPatch().detectedType.present());
        run([c = stale.toPatch()](DbContext &ctx) { ctx.upsert(c); });
        const Profile after = run([=](DbContext &ctx) {
            return *ctx.selectOne<Profile>(QStringLiteral("SELECT * FROM profiles WHERE id = ?"), {id});
        });
        QCOMPARE(after.detectedType, std::optional<QString>(QStringLiteral("ollama")));
        QCOMPARE(after.defaultModel, std::optional<QString>(QStringLiteral("new-model")));
    }

    // Words a newer version stored: the rows still read, each word as Unknown, and nothing this
    // version writes replaces them.
    void unknownStoredWordsReadAsUnknown()
    {
        const QString p = m_profile, c = m_chat, m = newId(), r = newId();
        run([=](DbContext &ctx) {
            ctx.insert(MessagePatch::insert(m, c, 0, MessageRole::User, kT0, kT0));
            ctx.insert(AgentRunPatch::insert(r, c, QStringLiteral("task"), kT0));
            // Raw SQL is needed for these words, because a patch refuses to write a word it does
            // not know.
            ctx.execute(QStringLiteral("UPDATE messages SET role = 'narrator', status = 'paused' WHERE id = ?"), {m});
            ctx.execute(QStringLiteral("UPDATE agent_runs SET status = 'sleeping' WHERE id = ?"), {r});
            ctx.execute(QStringLiteral("UPDATE conversations SET kind = 'notebook' WHERE id = ?"), {c});
            ctx.execute(QStringLiteral("UPDATE profiles SET server_engine = 'vllm' WHERE id = ?"), {p});
        });
        // Through the store's own queries, from the file.
        const QList<Message> messages = waitTask(m_db->getMessages(c));
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].role, MessageRole::Unknown);
        QCOMPARE(messages[0].status, MessageStatus::Unknown);
        // An unknown word must not fall back to the usual role or status, or a paused message
        // would pass for a complete one.
        QVERIFY(messages[0].role != MessageRole::User && messages[0].status != MessageStatus::Complete);
        QCOMPARE(messages[0].toString().contains(QLatin1String("role: unknown, ")), true);
        const std::optional<Conversation> conversation = waitTask(m_db->getConversation(c));
        QVERIFY(conversation);
        QCOMPARE(conversation->kind, ConversationKind::Unknown);
        const auto runRow = run([=](DbContext &ctx) {
            return ctx.selectOne<AgentRun>(QStringLiteral("SELECT * FROM agent_runs WHERE id = ?"), {r});
        });
        QVERIFY(runRow);
        QCOMPARE(runRow->status, AgentStatus::Unknown);
        const std::optional<Profile> profile = waitTask(m_db->getProfile(p));
        QVERIFY(profile);
        QCOMPARE(profile->serverEngine, std::optional<ServerEngine>(ServerEngine::Unknown));

        // Other columns change; the words stay as stored.
        MessagePatch edit;
        edit.content = QStringLiteral("edited");
        // Only the content is in the patch, so the stored role and status are not written at all.
        QCOMPARE(waitTask(m_db->updateMessage(m, edit)), 1);
        // This record holds Unknown as its engine. The patch made from it has to leave that column
        // out, or the upsert would be refused or the stored word lost.
        run([c = profile->copyWith(QStringLiteral("m2")).toPatch()](DbContext &ctx) { ctx.upsert(c); });
        // Writing Unknown itself is refused before any SQL runs.
        MessagePatch unknown;
        unknown.status = MessageStatus::Unknown;
        const QString failure = failureOf(m_db->updateMessage(m, unknown));
        QVERIFY2(failure.contains(QLatin1String("unknown")), qPrintable(failure));
        const auto stored = run([=](DbContext &ctx) {
            // Setting serves as a carrier for two text columns. Role and status are renamed to key
            // and value, and the second SELECT takes over these names, so its engine and model
            // land in the same fields.
            return ctx.select<Setting>(
                QStringLiteral("SELECT role AS key, status AS value FROM messages WHERE id = ? UNION ALL "
                               "SELECT server_engine, default_model FROM profiles WHERE id = ?"),
                {m, p});
        });
        QCOMPARE(stored.size(), 2);
        // The original words are still there after both writes, while the default model shows that
        // the upsert did take place.
        QCOMPARE(stored[0], (Setting{QStringLiteral("narrator"), QStringLiteral("paused")}));
        QCOMPARE(stored[1], (Setting{QStringLiteral("vllm"), QStringLiteral("m2")}));
    }

    // These rules are enforced by the database itself, so they hold for raw SQL too, and SQLite's
    // own message has to reach the caller.
    void constraintsFailWithSqliteMessage()
    {
        const QString p = m_profile;
        // A referenced profile cannot be deleted; both rows stay.
        QString failure = failureOf(m_db->run([=](DbContext &ctx) {
            // The conversation from init() still refers to this profile, which is what makes the
            // deletion fail.
            return ctx.execute(QStringLiteral("DELETE FROM profiles WHERE id = ?"), {p});
        }));
        QVERIFY2(failure.contains(QLatin1String("FOREIGN KEY constraint failed")), qPrintable(failure));
        // A boolean other than 0 and 1.
        failure = failureOf(m_db->run([=](DbContext &ctx) {
            return ctx.execute(QStringLiteral("UPDATE conversations SET pinned = 2"));
        }));
        QVERIFY2(failure.contains(QLatin1String("CHECK constraint failed")), qPrintable(failure));
        // Outbox numbers are never reused.
        const auto ids = run([=](DbContext &ctx) {
            // Removes the newest entry and then changes a profile, which queues another one. If
            // the highest id was 2, the next must be 3 or more; a plain SQLite rowid would hand
            // out 2 again.
            const qint64 top = std::get<qint64>(ctx.scalar(QStringLiteral("SELECT max(id) FROM sync_outbox")));
            ctx.execute(QStringLiteral("DELETE FROM sync_outbox WHERE id = ?"), {top});
            ctx.execute(QStringLiteral("UPDATE profiles SET name = 'x'"));
            // Both numbers are read within the same run, so no other write can come between them.
            return std::make_pair(top, std::get<qint64>(ctx.scalar(QStringLiteral("SELECT max(id) FROM sync_outbox"))));
        });
        QVERIFY(ids.second > ids.first);
    }
};

// The tests need an application object but no GUI. The moc file follows the class because Q_OBJECT
// is used in this source file.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
