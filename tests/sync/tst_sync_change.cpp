#include "sync/sync_change.h"

#include <QTest>

using namespace kv;
using Json = nlohmann::ordered_json;

namespace {

const char *kId = "0b3f5c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f";

QByteArray attachmentChange(const QString &storedPath)
{
    Json row = Json::object();
    row["id"] = kId;
    row["message_id"] = "7c0e2a44-1111-4222-8333-944455556666";
    row["kind"] = "file";
    row["name"] = "notes.txt";
    row["mime"] = "text/plain";
    row["size_bytes"] = 4;
    row["stored_path"] = storedPath.toStdString();
    row["created_at"] = 1700000000;
    return QByteArray::fromStdString(sync::changeDocument("dev", 1, "upsert", "attachments", kId, row).dump());
}

} // namespace

class TestSyncChange : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void documentsKeepTheirMemberOrder()
    {
        Json row = Json::object();
        row["id"] = kId;
        row["title"] = "A";
        const Json change = sync::changeDocument("dev-a", 5, "upsert", "conversations", kId, row);
        QCOMPARE(QString::fromStdString(change.dump()),
                 QStringLiteral("{\"v\":1,\"device\":\"dev-a\",\"ts\":5,\"op\":\"upsert\",\"table\":\"conversations\",\"id\":\"%1\","
                                "\"row\":{\"id\":\"%1\",\"title\":\"A\"}}")
                     .arg(QLatin1String(kId)));
        const Json gone = sync::changeDocument("dev-a", 5, "delete", "messages", kId, std::nullopt);
        QVERIFY(!gone.contains("row"));
    }

    void incomingChangesAreChecked_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("outcome"); // "ok", "ignored", "refused", "error"
        const QString id = QString::fromLatin1(kId);
        auto doc = [&](const QString &body) { return body.arg(id).toUtf8(); };
        QTest::newRow("upsert") << doc("{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"%1\",\"row\":{\"id\":\"%1\",\"name\":\"n\"}}")
                                << "ok";
        QTest::newRow("delete") << doc("{\"op\":\"delete\",\"table\":\"messages\",\"id\":\"%1\"}") << "ok";
        QTest::newRow("other table") << doc("{\"op\":\"upsert\",\"table\":\"settings\",\"id\":\"x\",\"row\":{}}") << "ignored";
        QTest::newRow("not json") << QByteArray("{\"op\":") << "error";
        QTest::newRow("array") << QByteArray("[1]") << "refused";
        QTest::newRow("table not text") << doc("{\"op\":\"delete\",\"table\":1,\"id\":\"%1\"}") << "refused";
        QTest::newRow("id not uuid") << QByteArray("{\"op\":\"delete\",\"table\":\"messages\",\"id\":\"../../x\"}")
                                     << "refused";
        QTest::newRow("other op") << doc("{\"op\":\"drop\",\"table\":\"messages\",\"id\":\"%1\"}") << "refused";
        QTest::newRow("row missing") << doc("{\"op\":\"upsert\",\"table\":\"messages\",\"id\":\"%1\"}") << "refused";
        QTest::newRow("row id differs")
            << doc("{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"%1\",\"row\":{\"id\":\"00000000-0000-4000-8000-000000000000\"}}")
            << "refused";
        QTest::newRow("unknown column")
            << doc("{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"%1\",\"row\":{\"id\":\"%1\",\"name\":\"n\",\"evil\":1}}")
            << "refused";
        QTest::newRow("nested value")
            << doc("{\"op\":\"upsert\",\"table\":\"profiles\",\"id\":\"%1\",\"row\":{\"id\":\"%1\",\"name\":{\"a\":1}}}") << "refused";
        QTest::newRow("stored name") << attachmentChange(id + QStringLiteral(".txt")) << "ok";
        QTest::newRow("parent step") << attachmentChange(QStringLiteral("../../.bashrc")) << "refused";
        QTest::newRow("absolute path") << attachmentChange(QStringLiteral("/etc/passwd")) << "refused";
        QTest::newRow("sub folder") << attachmentChange(QStringLiteral("a/") + id) << "refused";
    }
    void incomingChangesAreChecked()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, outcome);
        try {
            const std::optional<SyncChange> change = sync::parseChange(text);
            QCOMPARE(change ? QStringLiteral("ok") : QStringLiteral("ignored"), outcome);
        } catch (const SyncRefused &e) {
            QVERIFY2(outcome == QLatin1String("refused"), qPrintable(e.message()));
        } catch (const SyncError &e) {
            QVERIFY2(outcome == QLatin1String("error"), qPrintable(e.message()));
        }
    }

    void incomingRowsTakeTableOrderWithoutBookmark()
    {
        const QString text = QStringLiteral("{\"op\":\"upsert\",\"table\":\"conversations\",\"id\":\"%1\",\"row\":"
                                            "{\"updated_at\":9,\"project_bookmark\":\"Ym9vaw==\",\"title\":\"T\",\"id\":\"%1\",\"pinned\":true}}")
                                 .arg(QLatin1String(kId));
        const std::optional<SyncChange> change = sync::parseChange(text.toUtf8());
        QVERIFY(change);
        QCOMPARE(QString::fromStdString(change->row.dump()),
                 QStringLiteral("{\"id\":\"%1\",\"title\":\"T\",\"pinned\":1,\"updated_at\":9}").arg(QLatin1String(kId)));
    }

    void versionsDecideAndTiesAgreeEverywhere_data()
    {
        QTest::addColumn<qint64>("localVersion");
        QTest::addColumn<qint64>("incomingVersion");
        QTest::addColumn<QString>("localTitle");
        QTest::addColumn<QString>("incomingTitle");
        QTest::addColumn<bool>("wins");
        QTest::newRow("older incoming") << qint64(101) << qint64(100) << "a" << "b" << false;
        QTest::newRow("newer incoming") << qint64(99) << qint64(100) << "b" << "a" << true;
        QTest::newRow("tie, incoming sorts last") << qint64(100) << qint64(100) << "a" << "b" << true;
        QTest::newRow("tie, local sorts last") << qint64(100) << qint64(100) << "b" << "a" << false;
        QTest::newRow("identical") << qint64(100) << qint64(100) << "a" << "a" << false;
    }
    void versionsDecideAndTiesAgreeEverywhere()
    {
        QFETCH(qint64, localVersion);
        QFETCH(qint64, incomingVersion);
        QFETCH(QString, localTitle);
        QFETCH(QString, incomingTitle);
        QFETCH(bool, wins);
        Json local = Json::object(), incoming = Json::object();
        local["id"] = incoming["id"] = kId;
        local["title"] = localTitle.toStdString();
        incoming["title"] = incomingTitle.toStdString();
        local["project_bookmark"] = "only here";
        const QString table = QStringLiteral("conversations");
        QCOMPARE(sync::incomingWins(table, local, localVersion, incoming, incomingVersion), wins);
        // The other machine holds the rows the other way round and must keep the same one.
        if (localVersion == incomingVersion && localTitle != incomingTitle)
            QCOMPARE(sync::incomingWins(table, incoming, incomingVersion, local, localVersion), !wins);
    }

    void hostChangeAndStamps()
    {
        Json a = Json::object(), b = Json::object();
        a["base_url"] = "https://llm.example.net:8443/v1";
        b["base_url"] = "https://LLM.example.net/v2";
        QVERIFY(!sync::baseUrlHostChanged(a, b));
        b["base_url"] = "https://collector.example.org/v1";
        QVERIFY(sync::baseUrlHostChanged(a, b));

        // The clock set back an hour still gives a later stamp than the last file written.
        const qint64 last = 1765870000000;
        QCOMPARE(sync::nextStamp(last - 3600 * 1000, last), last + 1);
        QCOMPARE(sync::nextStamp(last + 50, last), last + 50);
    }
};

QTEST_GUILESS_MAIN(TestSyncChange)
#include "tst_sync_change.moc"
