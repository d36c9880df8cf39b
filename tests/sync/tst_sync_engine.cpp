// Two machines (two data folders with their own databases) exchanging through one shared folder.
#include "sync_machine.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

Json readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

// A column of a row as text ("" when the row is absent).
QString field(const std::optional<Json> &row, const char *column)
{
    if (!row || !row->contains(column))
        return QString();
    const Json &v = (*row)[column];
    return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}

Json withoutBookmark(Json row)
{
    row.erase("project_bookmark");
    return row;
}

struct Chat {
    QString profile, conversation, question, answer, attachment, storedName;
};

// A profile, a conversation with a bookmark, two messages and an attachment whose file is on disk.
Chat makeChat(SyncMachine &m)
{
    Chat c{newId(), newId(), newId(), newId(), newId(), QString()};
    c.storedName = newId() + QStringLiteral(".txt");
    waitTask(m.db->upsertProfile(
        ProfilePatch::insert(c.profile, QStringLiteral("Lab"), QStringLiteral("http://10.0.0.5:8080"), atSecs(0), atSecs(0))));
    ConversationPatch conv = ConversationPatch::insert(c.conversation, c.profile, atSecs(1), atSecs(1));
    conv.title = QStringLiteral("Plans");
    conv.projectBookmark = QStringLiteral("bookmark-of-this-machine");
    waitTask(m.db->insertConversation(conv));
    MessagePatch q = MessagePatch::insert(c.question, c.conversation, 0, MessageRole::User, atSecs(2), atSecs(2));
    q.content = QStringLiteral("What is in the file?");
    waitTask(m.db->insertMessage(q));
    MessagePatch a = MessagePatch::insert(c.answer, c.conversation, 1, MessageRole::Assistant, atSecs(3), atSecs(3));
    a.content = QStringLiteral("A list.");
    waitTask(m.db->insertMessage(a));
    m.data.write(QStringLiteral("attachments/") + c.storedName, "milk\neggs\n");
    waitTask(m.db->insertAttachment(AttachmentPatch::insert(c.attachment, c.question, QStringLiteral("file"),
                                                                 QStringLiteral("list.txt"), QStringLiteral("text/plain"),
                                                                 10, c.storedName, atSecs(2))));
    return c;
}

QString changeDir(const TempDir &shared, const QString &device)
{
    return shared.filePath(QStringLiteral("changes/") + device);
}

QStringList changeFiles(const TempDir &shared, const QString &device)
{
    return SyncFolder::fileNames(changeDir(shared, device));
}

// A change file in another machine's folder, written by hand.
void writeChange(const TempDir &shared, const QString &device, const QString &name, const QByteArray &text)
{
    shared.write(QStringLiteral("changes/%1/%2").arg(device, name), text);
}

QByteArray profileChange(const QString &id, const QString &name, qint64 updatedAt)
{
    Json row = Json::object();
    row["id"] = id.toStdString();
    row["name"] = name.toStdString();
    row["base_url"] = "http://10.0.0.9:8080";
    row["created_at"] = 1700000000;
    row["updated_at"] = updatedAt;
    return QByteArray::fromStdString(sync::changeDocument("x", 1, "upsert", "profiles", id, row).dump());
}

} // namespace

class TestSyncEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void firstRunWritesOnlyTheDeviceRecord()
    {
        TempDir shared;
        SyncMachine a;
        QVERIFY(a.exportTo(shared.path()).isEmpty());
        QVERIFY(a.importFrom(shared.path()).isEmpty());
        QVERIFY(!shared.exists(QStringLiteral("changes")));
        const Json record = readJson(shared.filePath(QStringLiteral("devices/%1.json").arg(a.deviceId)));
        QCOMPARE(keysOf(record), QStringList({"id", "name", "lastSeen", "v"}));
        QCOMPARE(QString::fromStdString(record["id"].get<std::string>()), a.deviceId);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                    .match(QString::fromStdString(record["lastSeen"].get<std::string>()))
                    .hasMatch());
        QCOMPARE(waitTask(a.engine(shared.path())->devices()).size(), 1);
    }

    void chatArrivesEqualAndEditsComeBack()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        a.clock.set(QDateTime::fromMSecsSinceEpoch(1765870000123));

        const SyncReport sent = a.exportTo(shared.path());
        QCOMPARE(sent.sent, 5);
        QVERIFY(sent.errors.isEmpty());
        QCOMPARE(a.outboxSize(), 0);

        // Names and members as every machine expects them; parents first.
        const QStringList names = changeFiles(shared, a.deviceId);
        const QStringList tables{"profiles", "conversations", "messages", "messages", "attachments"};
        QCOMPARE(names.size(), tables.size());
        for (int i = 0; i < names.size(); ++i) {
            const QString pattern = QStringLiteral("^1765870000123-%1-%2-[0-9a-f-]{36}\\.json$")
                                        .arg(i, 4, 10, QLatin1Char('0'))
                                        .arg(tables[i]);
            QVERIFY2(QRegularExpression(pattern).match(names[i]).hasMatch(), qPrintable(names[i]));
            const Json doc = readJson(changeDir(shared, a.deviceId) + QLatin1Char('/') + names[i]);
            QCOMPARE(keysOf(doc), QStringList({"v", "device", "ts", "op", "table", "id", "row"}));
            QCOMPARE(doc["ts"].get<qint64>(), 1765870000123);
            QCOMPARE(field(doc, "op"), QStringLiteral("upsert"));
        }
        const Json conversationDoc = readJson(changeDir(shared, a.deviceId) + QLatin1Char('/') + names[1]);
        QVERIFY(!conversationDoc["row"].contains("project_bookmark"));
        QCOMPARE(keysOf(conversationDoc["row"]).first(), QStringLiteral("id"));

        const SyncReport got = b.importFrom(shared.path());
        QCOMPARE(got.received, 5);
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join('\n')));
        for (const auto &[table, id] : std::initializer_list<std::pair<QString, QString>>{
                 {"profiles", c.profile}, {"messages", c.question}, {"messages", c.answer}, {"attachments", c.attachment}})
            QCOMPARE(QString::fromStdString(b.row(table, id)->dump()), QString::fromStdString(a.row(table, id)->dump()));
        const Json bConversation = *b.row(QStringLiteral("conversations"), c.conversation);
        QVERIFY(bConversation["project_bookmark"].is_null());
        QCOMPARE(QString::fromStdString(withoutBookmark(bConversation).dump()),
                 QString::fromStdString(withoutBookmark(*a.row(QStringLiteral("conversations"), c.conversation)).dump()));
        QCOMPARE(b.data.read(QStringLiteral("attachments/") + c.storedName), QByteArray("milk\neggs\n"));
        QCOMPARE(shared.read(QStringLiteral("attachments/") + c.storedName), QByteArray("milk\neggs\n"));
        // What arrived is not sent back out.
        QCOMPARE(b.outboxSize(), 0);
        QCOMPARE(b.setting(QStringLiteral("sync.importing")), std::optional<QString>(QStringLiteral("0")));
        QCOMPARE(b.setting(QStringLiteral("sync.cursor.") + a.deviceId), std::optional<QString>(names.last()));
        QCOMPARE(b.exportTo(shared.path()).sent, 0);
        // Nothing is applied twice.
        QVERIFY(b.importFrom(shared.path()).isEmpty());

        // B edits the answer, renames the chat and deletes the question with its attachment.
        MessagePatch edit;
        edit.content = QStringLiteral("A shopping list.");
        edit.updatedAt = atSecs(50);
        QCOMPARE(waitTask(b.db->updateMessage(c.answer, edit)), 1);
        ConversationPatch rename;
        rename.title = QStringLiteral("Shopping");
        rename.updatedAt = atSecs(50);
        QCOMPARE(waitTask(b.db->updateConversation(c.conversation, rename)), 1);
        waitTask(b.db->deleteMessage(c.question));
        QCOMPARE(b.exportTo(shared.path()).sent, 4);

        const SyncReport back = a.importFrom(shared.path());
        QCOMPARE(back.received, 2);
        QCOMPARE(back.deleted, 2);
        QCOMPARE(field(a.row(QStringLiteral("messages"), c.answer), "content"), QStringLiteral("A shopping list."));
        const Json aConversation = *a.row(QStringLiteral("conversations"), c.conversation);
        QCOMPARE(field(aConversation, "title"), QStringLiteral("Shopping"));
        QCOMPARE(field(aConversation, "project_bookmark"), QStringLiteral("bookmark-of-this-machine"));
        QVERIFY(!a.row(QStringLiteral("messages"), c.question));
        QVERIFY(!a.row(QStringLiteral("attachments"), c.attachment));
        QVERIFY(a.data.exists(QStringLiteral("attachments/") + c.storedName)); // files are never deleted
        QCOMPARE(a.outboxSize(), 0);
    }

    void incomingDeleteOfAChatTakesItsRowsAlong()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        const QString run = newId(), step = newId();
        waitTask(a.db->insertAgentRun(AgentRunPatch::insert(run, c.conversation, QStringLiteral("t"), atSecs(4))));
        waitTask(a.db->insertAgentStep(AgentStepPatch::insert(step, run, 0, QStringLiteral("tool"), atSecs(5))));
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).received, 7);
        QVERIFY(b.row(QStringLiteral("agent_steps"), step));

        waitTask(a.db->deleteConversation(c.conversation));
        (void)a.exportTo(shared.path());
        const SyncReport got = b.importFrom(shared.path());
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join('\n')));
        for (const auto &[table, id] : std::initializer_list<std::pair<QString, QString>>{
                 {"conversations", c.conversation}, {"messages", c.question}, {"messages", c.answer},
                 {"attachments", c.attachment}, {"agent_runs", run}, {"agent_steps", step}})
            QVERIFY2(!b.row(table, id), qPrintable(table));
        QVERIFY(b.row(QStringLiteral("profiles"), c.profile));
        QCOMPARE(b.outboxSize(), 0);
    }

    void aRowGoneBeforeItsExportLeavesAsADelete()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());

        // B writes into the chat while A deletes it; B's pending insert has no row left to send.
        const QString note = newId();
        waitTask(b.db->insertMessage(
            MessagePatch::insert(note, c.conversation, 2, MessageRole::User, atSecs(40), atSecs(40))));
        waitTask(a.db->deleteConversation(c.conversation));
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).deleted, 4);
        QVERIFY(!b.row(QStringLiteral("messages"), note));
        QCOMPARE(b.exportTo(shared.path()).sent, 1);
        const QString last = changeFiles(shared, b.deviceId).last();
        QVERIFY(last.contains(QStringLiteral("-messages-") + note));
        const Json doc = readJson(changeDir(shared, b.deviceId) + QLatin1Char('/') + last);
        QCOMPARE(field(doc, "op"), QStringLiteral("delete"));
        QVERIFY(!doc.contains("row"));
        QCOMPARE(b.outboxSize(), 0);
    }

    void anIncomingProfileDeleteHandsItsChatsToTheHeir()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        const QString heir = newId();
        waitTask(a.db->upsertProfile(ProfilePatch::insert(heir, QStringLiteral("Heir"),
                                                               QStringLiteral("http://10.0.0.7:8080"), atSecs(1), atSecs(1))));
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());

        waitTask(a.db->deleteProfile(c.profile));
        (void)a.exportTo(shared.path());
        const SyncReport got = b.importFrom(shared.path());
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join('\n')));
        QVERIFY(!b.row(QStringLiteral("profiles"), c.profile));
        QCOMPARE(field(b.row(QStringLiteral("conversations"), c.conversation), "profile_id"), heir);
        QVERIFY(b.row(QStringLiteral("messages"), c.answer));
        QCOMPARE(b.outboxSize(), 0);
    }

    void concurrentEditsResolveTheSameEverywhere_data()
    {
        QTest::addColumn<qint64>("versionA");
        QTest::addColumn<qint64>("versionB");
        QTest::addColumn<QString>("titleA");
        QTest::addColumn<QString>("titleB");
        QTest::addColumn<QString>("kept");
        QTest::newRow("A is newer") << qint64(101) << qint64(100) << "from A" << "from B" << "from A";
        QTest::newRow("B is newer") << qint64(100) << qint64(101) << "from A" << "from B" << "from B";
        QTest::newRow("same second, B sorts last") << qint64(100) << qint64(100) << "from A" << "from B" << "from B";
        QTest::newRow("same second, A sorts last") << qint64(100) << qint64(100) << "zz from A" << "from B"
                                                   << "zz from A";
    }
    void concurrentEditsResolveTheSameEverywhere()
    {
        QFETCH(qint64, versionA);
        QFETCH(qint64, versionB);
        QFETCH(QString, titleA);
        QFETCH(QString, titleB);
        QFETCH(QString, kept);
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());

        for (auto [m, title, version] : {std::tuple{&a, titleA, versionA}, std::tuple{&b, titleB, versionB}}) {
            ConversationPatch edit;
            edit.title = title;
            edit.updatedAt = atSecs(version);
            QCOMPARE(waitTask(m->db->updateConversation(c.conversation, edit)), 1);
        }
        (void)a.exportTo(shared.path());
        (void)b.exportTo(shared.path());
        (void)a.importFrom(shared.path());
        (void)b.importFrom(shared.path());
        for (SyncMachine *m : {&a, &b}) {
            const Json row = *m->row(QStringLiteral("conversations"), c.conversation);
            QCOMPARE(field(row, "title"), kept);
            QCOMPARE(m->outboxSize(), 0);
        }
    }

    // Each bad file is followed by a good one from the same machine.
    void hostileFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QString id = newId();
        Json attachment = Json::object();
        attachment["id"] = id.toStdString();
        attachment["message_id"] = newId().toStdString();
        attachment["kind"] = "file";
        attachment["name"] = "x";
        attachment["mime"] = "text/plain";
        attachment["size_bytes"] = 1;
        attachment["created_at"] = 1700000000;
        auto withPath = [&](const char *path) {
            Json row = attachment;
            row["stored_path"] = path;
            return QByteArray::fromStdString(sync::changeDocument("x", 1, "upsert", "attachments", id, row).dump());
        };
        QTest::newRow("parent steps in stored path") << withPath("../escaped.txt");
        QTest::newRow("absolute stored path") << withPath("/tmp/escaped.txt");
        QTest::newRow("id not a UUID")
            << QByteArray("{\"v\":1,\"op\":\"delete\",\"table\":\"messages\",\"id\":\"1 OR 1=1\"}");
        QTest::newRow("unknown column")
            << QByteArray::fromStdString(
                   "{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"" + id.toStdString() + "\",\"row\":{\"id\":\"" +
                   id.toStdString() + "\",\"name\":\"n\",\"base_url\":\"u\",\"created_at\":1,\"updated_at\":1,"
                                      "\"name\\\" = 'x'; --\":1}}");
        QTest::newRow("row of another id")
            << QByteArray::fromStdString("{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"" + id.toStdString() +
                                         "\",\"row\":{\"id\":\"" + newId().toStdString() + "\",\"name\":\"n\"}}");
        QTest::newRow("not JSON") << QByteArray("{\"v\":1,\"op\":\"ups");
    }
    void hostileFilesAreRefused()
    {
        QFETCH(QByteArray, text);
        TempDir shared;
        SyncMachine b;
        const QString sender = newId(), other = newId();
        // What a copy through "../escaped.txt" would take.
        shared.write(QStringLiteral("escaped.txt"), "gotcha");
        const QString bad = QStringLiteral("1765870000000-0000-attachments-x.json");
        const QString good = QStringLiteral("1765870000001-0000-profiles-y.json");
        writeChange(shared, sender, bad, text);
        const QString profile = newId(), elsewhere = newId();
        writeChange(shared, sender, good, profileChange(profile, QStringLiteral("after"), 10));
        writeChange(shared, other, good, profileChange(elsewhere, QStringLiteral("other machine"), 10));

        for (int run = 0; run < 2; ++run) {
            const SyncReport got = b.importFrom(shared.path());
            const bool reported = !got.errors.isEmpty() && got.errors.first().startsWith(sender + QLatin1Char('/') + bad + ": ");
            // Reported at every run, and nothing of that machine after it is applied.
            QVERIFY(reported);
        }
        QVERIFY(b.row(QStringLiteral("profiles"), elsewhere));
        QVERIFY(!b.row(QStringLiteral("profiles"), profile));
        QCOMPARE(b.setting(QStringLiteral("sync.cursor.") + sender), std::optional<QString>());
        QVERIFY(!b.data.exists(QStringLiteral("escaped.txt")));
        QVERIFY(QDir(b.attachmentsDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QCOMPARE(b.outboxSize(), 0);
        QCOMPARE(b.setting(QStringLiteral("sync.importing")).value_or(QStringLiteral("0")), QStringLiteral("0"));
    }

    // A newer version's change file (a column this one does not know) holds that machine's
    // later changes back until it can be read, instead of being passed over for good.
    void unreadableChangeWaitsUntilReplaced()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).received, 5);

        ConversationPatch rename;
        rename.title = QStringLiteral("Renamed on A");
        rename.updatedAt = atSecs(10);
        QCOMPARE(waitTask(a.db->updateConversation(c.conversation, rename)), 1);
        QCOMPARE(a.exportTo(shared.path()).sent, 1);
        MessagePatch edit;
        edit.content = QStringLiteral("Edited later on A");
        edit.updatedAt = atSecs(11);
        QCOMPARE(waitTask(a.db->updateMessage(c.answer, edit)), 1);
        a.clock.advance(std::chrono::seconds(1));
        QCOMPARE(a.exportTo(shared.path()).sent, 1);

        const QStringList names = changeFiles(shared, a.deviceId);
        const QString renameName = names[names.size() - 2];
        QVERIFY(renameName.contains(QLatin1String("-conversations-")));
        const QString renamePath = changeDir(shared, a.deviceId) + QLatin1Char('/') + renameName;
        Json doc = readJson(renamePath);
        const Json valid = doc;
        doc["row"]["colour_tag"] = "teal";
        shared.write(QStringLiteral("changes/%1/%2").arg(a.deviceId, renameName), QByteArray::fromStdString(doc.dump()));

        const std::optional<QString> cursorBefore = b.setting(QStringLiteral("sync.cursor.") + a.deviceId);
        for (int run = 0; run < 2; ++run) {
            const SyncReport got = b.importFrom(shared.path());
            QCOMPARE(got.errors.size(), 1);
            QVERIFY2(got.errors.first().startsWith(a.deviceId + QLatin1Char('/') + renameName + QStringLiteral(": ")),
                     qPrintable(got.errors.first()));
            QVERIFY(got.errors.first().contains(QLatin1String("colour_tag")));
            QCOMPARE(got.received, 0);
            QCOMPARE(b.setting(QStringLiteral("sync.cursor.") + a.deviceId), cursorBefore);
            QCOMPARE(field(b.row(QStringLiteral("conversations"), c.conversation), "title"), QStringLiteral("Plans"));
            QCOMPARE(field(b.row(QStringLiteral("messages"), c.answer), "content"), QStringLiteral("A list."));
        }

        shared.write(QStringLiteral("changes/%1/%2").arg(a.deviceId, renameName), QByteArray::fromStdString(valid.dump()));
        const SyncReport got = b.importFrom(shared.path());
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join(QLatin1Char('\n'))));
        QCOMPARE(got.received, 2);
        QCOMPARE(field(b.row(QStringLiteral("conversations"), c.conversation), "title"), QStringLiteral("Renamed on A"));
        QCOMPARE(field(b.row(QStringLiteral("messages"), c.answer), "content"), QStringLiteral("Edited later on A"));
        QCOMPARE(b.setting(QStringLiteral("sync.cursor.") + a.deviceId), std::optional<QString>(names.last()));
    }

    // Both changes keep the row's version when done as plain updates; on the other machine the
    // tie rule then keeps the old row (compacted 1 sorts after 0, the higher profile id after the lower).
    void undoneCompactionShowsOnTheOtherMachine()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        const QString summary = newId();
        MessagePatch s = MessagePatch::insert(summary, c.conversation, 2, MessageRole::Summary, atSecs(4), atSecs(4));
        s.content = QStringLiteral("They talked about a list.");
        waitTask(a.db->insertMessage(s));
        QCOMPARE(waitTask(a.db->markCompacted({c.question, c.answer}, summary)), 2);
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).received, 6);
        QCOMPARE(field(b.row(QStringLiteral("messages"), c.answer), "compacted"), QStringLiteral("1"));

        waitTask(a.db->undoCompaction(summary));
        a.clock.advance(std::chrono::seconds(1));
        QCOMPARE(a.exportTo(shared.path()).sent, 3);
        const SyncReport got = b.importFrom(shared.path());
        QVERIFY(got.errors.isEmpty());
        QCOMPARE(got.received, 2);
        QCOMPARE(got.deleted, 1);
        for (const QString &id : {c.question, c.answer}) {
            QCOMPARE(field(b.row(QStringLiteral("messages"), id), "compacted"), QStringLiteral("0"));
            QCOMPARE(field(b.row(QStringLiteral("messages"), id), "compacted_into"), QStringLiteral("null"));
            QCOMPARE(b.row(QStringLiteral("messages"), id), a.row(QStringLiteral("messages"), id));
        }
        QVERIFY(!b.row(QStringLiteral("messages"), summary));
    }

    void chatsHandedToAnHeirFollowOnTheOtherMachine()
    {
        TempDir shared;
        SyncMachine a, b;
        const QString leaving = QStringLiteral("ffffffff-0000-4000-8000-000000000000");
        const QString heirOnA = QStringLiteral("00000000-0000-4000-8000-000000000001");
        const QString heirOnB = QStringLiteral("00000000-0000-4000-8000-000000000002");
        for (const QString &id : {leaving, heirOnA, heirOnB}) {
            ProfilePatch p = ProfilePatch::insert(id, id.left(4), QStringLiteral("http://10.0.0.5:8080"), atSecs(0), atSecs(0));
            p.defaultModel = QStringLiteral("model-") + id.right(1);
            waitTask(a.db->upsertProfile(p));
        }
        const QString chat = newId();
        waitTask(a.db->insertConversation(ConversationPatch::insert(chat, leaving, atSecs(1), atSecs(1))));
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).received, 4);
        // Which profile is active is each machine's own choice, so the heirs differ.
        waitTask(a.db->setSetting(QStringLiteral("activeProfileId"), heirOnA));
        waitTask(b.db->setSetting(QStringLiteral("activeProfileId"), heirOnB));

        waitTask(a.db->deleteProfile(leaving));
        a.clock.advance(std::chrono::seconds(1));
        QCOMPARE(a.exportTo(shared.path()).sent, 2);
        const SyncReport got = b.importFrom(shared.path());
        QVERIFY(got.errors.isEmpty());
        QCOMPARE(field(b.row(QStringLiteral("conversations"), chat), "profile_id"), heirOnA);
        QCOMPARE(field(b.row(QStringLiteral("conversations"), chat), "model"), QStringLiteral("model-1"));
        QVERIFY(!b.row(QStringLiteral("profiles"), leaving));
    }

    void tablesThatDoNotTravelArePassedOver()
    {
        TempDir shared;
        SyncMachine b;
        const QString sender = newId();
        const QString name = QStringLiteral("1765870000000-0000-settings-k.json");
        writeChange(shared, sender, name,
                    "{\"op\":\"upsert\",\"table\":\"settings\",\"id\":\"activeProfileId\",\"row\":{\"key\":\"activeProfileId\","
                    "\"value\":\"x\"}}");
        QVERIFY(b.importFrom(shared.path()).isEmpty());
        QCOMPARE(b.setting(QStringLiteral("sync.cursor.") + sender), std::optional<QString>(name));
        QCOMPARE(b.setting(QStringLiteral("activeProfileId")), std::optional<QString>());
    }

    void clockSetBackLosesNothing()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        QCOMPARE(b.importFrom(shared.path()).received, 5);

        a.clock.advance(std::chrono::hours(-1));
        MessagePatch edit;
        edit.content = QStringLiteral("written after the clock went back");
        edit.updatedAt = atSecs(60);
        QCOMPARE(waitTask(a.db->updateMessage(c.answer, edit)), 1);
        QCOMPARE(a.exportTo(shared.path()).sent, 1);
        const QStringList names = changeFiles(shared, a.deviceId);
        QVERIFY(names.last().compare(*b.setting(QStringLiteral("sync.cursor.") + a.deviceId)) > 0);
        QCOMPARE(b.importFrom(shared.path()).received, 1);
        QCOMPARE(field(b.row(QStringLiteral("messages"), c.answer), "content"), QStringLiteral("written after the clock went back"));
    }

    void streamingRepliesWaitWithTheirFiles()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());

        // A reply still streaming, with a file one of its tools produced.
        const QString reply = newId(), produced = newId();
        const QString storedName = newId() + QStringLiteral(".pdf");
        MessagePatch m = MessagePatch::insert(reply, c.conversation, 2, MessageRole::Assistant, atSecs(9), atSecs(9));
        m.status = MessageStatus::Streaming;
        waitTask(a.db->insertMessage(m));
        a.data.write(QStringLiteral("attachments/") + storedName, "%PDF-1.4");
        waitTask(a.db->insertAttachment(AttachmentPatch::insert(produced, reply, QStringLiteral("file"),
                                                                     QStringLiteral("report.pdf"),
                                                                     QStringLiteral("application/pdf"), 8, storedName,
                                                                     atSecs(9))));
        const SyncReport waiting = a.exportTo(shared.path());
        QCOMPARE(waiting.sent, 0);
        QCOMPARE(waiting.skipped, 2);
        QCOMPARE(a.outboxSize(), 2);

        MessagePatch done;
        done.status = MessageStatus::Complete;
        done.updatedAt = atSecs(10);
        QCOMPARE(waitTask(a.db->updateMessage(reply, done)), 1);
        QCOMPARE(a.exportTo(shared.path()).sent, 2);
        QCOMPARE(b.importFrom(shared.path()).received, 2);
        QCOMPARE(field(b.row(QStringLiteral("messages"), reply), "status"), QStringLiteral("complete"));
        QCOMPARE(b.data.read(QStringLiteral("attachments/") + storedName), QByteArray("%PDF-1.4"));
    }

    void chatMovedToANewProfileArrivesParentFirst()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());

        // The chat's own change comes first in the outbox, the new profile after it.
        ConversationPatch rename;
        rename.title = QStringLiteral("Moved");
        rename.updatedAt = atSecs(20);
        QCOMPARE(waitTask(a.db->updateConversation(c.conversation, rename)), 1);
        const QString fresh = newId();
        waitTask(a.db->upsertProfile(
            ProfilePatch::insert(fresh, QStringLiteral("New"), QStringLiteral("http://10.0.0.6:8080"), atSecs(21), atSecs(21))));
        waitTask(a.db->moveConversation(c.conversation, fresh));
        QCOMPARE(a.exportTo(shared.path()).sent, 2);

        const SyncReport got = b.importFrom(shared.path());
        QVERIFY2(got.errors.isEmpty(), qPrintable(got.errors.join('\n')));
        QCOMPARE(got.received, 2);
        QCOMPARE(field(b.row(QStringLiteral("conversations"), c.conversation), "profile_id"), fresh);
    }

    // A message written on B into a chat from A reaches C, which reads B's folder before A's.
    void aChildBeforeItsParentWaitsAndApplies()
    {
        TempDir shared;
        SyncMachine a(QStringLiteral("ffffffff-0000-4000-8000-000000000000"));
        SyncMachine b(QStringLiteral("00000000-0000-4000-8000-000000000000"));
        SyncMachine c(QStringLiteral("88888888-0000-4000-8000-000000000000"));
        const Chat chat = makeChat(a);
        (void)a.exportTo(shared.path());
        (void)b.importFrom(shared.path());
        const QString reply = newId();
        waitTask(b.db->insertMessage(
            MessagePatch::insert(reply, chat.conversation, 2, MessageRole::User, atSecs(30), atSecs(30))));
        QCOMPARE(b.exportTo(shared.path()).sent, 1);

        const SyncReport first = c.importFrom(shared.path());
        QVERIFY2(first.errors.isEmpty(), qPrintable(first.errors.join('\n')));
        QCOMPARE(first.received, 5);
        QVERIFY(!c.row(QStringLiteral("messages"), reply));
        QVERIFY(c.setting(QStringLiteral("sync.parked.") + b.deviceId));
        QCOMPARE(c.setting(QStringLiteral("sync.cursor.") + b.deviceId),
                 std::optional<QString>(changeFiles(shared, b.deviceId).last()));

        const SyncReport second = c.importFrom(shared.path());
        QCOMPARE(second.received, 1);
        QVERIFY(c.row(QStringLiteral("messages"), reply));
        QVERIFY(!c.setting(QStringLiteral("sync.parked.") + b.deviceId));
        QVERIFY(c.importFrom(shared.path()).isEmpty());
    }

    void aLaterDeleteSupersedesAWaitingChange()
    {
        TempDir shared;
        SyncMachine b;
        const QString sender = newId(), message = newId();
        Json row = Json::object();
        row["id"] = message.toStdString();
        row["conversation_id"] = newId().toStdString(); // never arrives
        row["seq"] = 0;
        row["role"] = "user";
        row["created_at"] = 1700000000;
        row["updated_at"] = 1700000000;
        writeChange(shared, sender, QStringLiteral("1765870000000-0000-messages-%1.json").arg(message),
                    QByteArray::fromStdString(sync::changeDocument("x", 1, "upsert", "messages", message, row).dump()));
        (void)b.importFrom(shared.path());
        QVERIFY(b.setting(QStringLiteral("sync.parked.") + sender));
        writeChange(shared, sender, QStringLiteral("1765870000001-0000-messages-%1.json").arg(message),
                    QByteArray::fromStdString(sync::changeDocument("x", 1, "delete", "messages", message, std::nullopt).dump()));
        QCOMPARE(b.importFrom(shared.path()).deleted, 1);
        QVERIFY(!b.setting(QStringLiteral("sync.parked.") + sender));
    }

    void placeholdersHoldTheRestBack()
    {
        TempDir shared;
        SyncMachine a(QStringLiteral("11111111-0000-4000-8000-000000000000"));
        SyncMachine later(QStringLiteral("22222222-0000-4000-8000-000000000000"));
        SyncMachine b;
        makeChat(a);
        (void)a.exportTo(shared.path());
        makeChat(later);
        (void)later.exportTo(shared.path());

        // The last two files of A are still in the cloud.
        const QStringList names = changeFiles(shared, a.deviceId);
        const QString dir = changeDir(shared, a.deviceId);
        for (const QString &name : names.mid(3))
            QVERIFY(QFile::rename(dir + QLatin1Char('/') + name, dir + QLatin1Char('/') + SyncFolder::placeholderName(name)));

        const SyncReport got = b.importFrom(shared.path());
        QCOMPARE(got.awaitingDownload, 2);
        QCOMPARE(got.received, 0); // neither A's downloaded files nor the next machine's
        QCOMPARE(b.downloads.size(), 2);
        for (const QString &path : b.downloads)
            QVERIFY(path.startsWith(dir + QStringLiteral("/.")) && path.endsWith(QStringLiteral(".json.icloud")));
        QVERIFY(!b.setting(QStringLiteral("sync.cursor.") + a.deviceId));

        for (const QString &name : names.mid(3))
            QVERIFY(QFile::rename(dir + QLatin1Char('/') + SyncFolder::placeholderName(name), dir + QLatin1Char('/') + name));
        const SyncReport after = b.importFrom(shared.path());
        QCOMPARE(after.received, 10);
        QCOMPARE(after.awaitingDownload, 0);
    }

    void attachmentFilesThatArriveLateAreCopiedIn()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        // The file is still a placeholder in the shared folder.
        const QString file = shared.filePath(QStringLiteral("attachments/") + c.storedName);
        const QString placeholder = shared.filePath(QStringLiteral("attachments/") + SyncFolder::placeholderName(c.storedName));
        QVERIFY(QFile::rename(file, placeholder));

        const SyncReport got = b.importFrom(shared.path());
        QCOMPARE(got.received, 5);
        QCOMPARE(got.awaitingDownload, 1);
        QVERIFY(b.downloads.contains(placeholder));
        QVERIFY(b.row(QStringLiteral("attachments"), c.attachment));
        QVERIFY(!b.data.exists(QStringLiteral("attachments/") + c.storedName));

        QVERIFY(QFile::rename(placeholder, file));
        const SyncReport later = b.importFrom(shared.path());
        QCOMPARE(later.awaitingDownload, 0);
        QCOMPARE(b.data.read(QStringLiteral("attachments/") + c.storedName), QByteArray("milk\neggs\n"));
        QVERIFY(!b.data.exists(QStringLiteral("attachments/") + c.storedName + QStringLiteral(".tmp")));
        QVERIFY(!b.setting(QStringLiteral("sync.missingFiles")));
    }

    void aFileWhoseRowWentIsNoLongerAwaited()
    {
        TempDir shared;
        SyncMachine a, b;
        const Chat c = makeChat(a);
        (void)a.exportTo(shared.path());
        QVERIFY(QFile::remove(shared.filePath(QStringLiteral("attachments/") + c.storedName)));
        QCOMPARE(b.importFrom(shared.path()).awaitingDownload, 1);

        waitTask(a.db->deleteMessage(c.question));
        (void)a.exportTo(shared.path());
        const SyncReport got = b.importFrom(shared.path());
        QCOMPARE(got.deleted, 2);
        QCOMPARE(got.awaitingDownload, 0);
        QVERIFY(!b.setting(QStringLiteral("sync.missingFiles")));
    }

    void anUnwritableFolderKeepsChangesPending()
    {
        TempDir shared;
        SyncMachine a;
        makeChat(a);
        // The device folder's place is taken by a file: every write fails, nothing is lost.
        shared.write(QStringLiteral("changes/%1").arg(a.deviceId), "not a folder");
        QVERIFY_THROWS_EXCEPTION(SyncError, a.exportTo(shared.path()));
        QCOMPARE(a.outboxSize(), 5);
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_sync_engine.moc"
