/*
 * Checks SyncFolder's static helpers from two sides: the exact text they produce, and what they do
 * to files in a real temporary directory. The name and record tests compare whole strings, so a
 * change in padding, member order or date format fails here. The listing and writing tests build
 * their own TempDir and then read the folder back, looking for leftovers as well as results. The
 * test slots share only kId, so they do not depend on the order they run in.
 */
#include "sync/sync_folder.h"
#include "temp_dir.h"

#include <QFile>
#include <QTest>

using namespace kv;

namespace {

const char *kId = "0b3f5c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f";

} // namespace

class TestSyncFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void changeFileNames_data()
    {
        QTest::addColumn<qint64>("stamp");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("padded") << qint64(42) << 7 << QStringLiteral("0000000000042-0007-messages-%1.json");
        QTest::newRow("now") << qint64(1765870000123) << 0 << QStringLiteral("1765870000123-0000-messages-%1.json");
        // Both numbers are wider than their padding of 13 and 4 digits, and must come out whole
        // rather than truncated.
        QTest::newRow("never cut") << qint64(12345678901234) << 12345
                                   << QStringLiteral("12345678901234-12345-messages-%1.json");
    }
    void changeFileNames()
    {
        QFETCH(qint64, stamp);
        QFETCH(int, counter);
        QFETCH(QString, expected);
        const QString id = QString::fromLatin1(kId);
        QCOMPARE(SyncFolder::changeFileName(stamp, counter, QStringLiteral("messages"), id), expected.arg(id));
    }

    void deviceRecordKeepsItsMemberOrder()
    {
        const QDateTime seen(QDate(2026, 3, 4), QTime(5, 6, 7, 8));
        // Comparing the dumped text, not parsed JSON, is what makes member order count; the 8 ms
        // must appear as .008.
        QCOMPARE(QString::fromStdString(SyncFolder::deviceRecord("d1", "desk", seen).dump()),
                 QStringLiteral("{\"id\":\"d1\",\"name\":\"desk\",\"lastSeen\":\"2026-03-04T05:06:07.008\",\"v\":1}"));
    }

    void listingSeesPlaceholdersInCodeOrder()
    {
        test::TempDir dir;
        for (const char *name : {"b.json", "B.json", "a.json", ".c.json.icloud", "x.json.tmp"})
            dir.write(QString::fromLatin1(name), "{}");
        dir.mkdir(QStringLiteral("sub"));
        // Plain code order puts '.' before 'B' and 'B' before 'a'. Temporary files are listed too,
        // so callers have to skip them.
        QCOMPARE(SyncFolder::fileNames(dir.path()),
                 QStringList({".c.json.icloud", "B.json", "a.json", "b.json", "x.json.tmp"}));
        QCOMPARE(SyncFolder::folderNames(dir.path()), QStringList({"sub"}));
        QVERIFY(SyncFolder::fileNames(dir.filePath(QStringLiteral("none"))).isEmpty());

        QVERIFY(SyncFolder::isPlaceholder(QStringLiteral(".c.json.icloud")));
        QVERIFY(!SyncFolder::isPlaceholder(QStringLiteral(".icloud")));
        QVERIFY(!SyncFolder::isPlaceholder(QStringLiteral("c.json.icloud")));
        QCOMPARE(SyncFolder::placeholderTarget(QStringLiteral(".c.json.icloud")), QStringLiteral("c.json"));
        QCOMPARE(SyncFolder::placeholderName(QStringLiteral("c.json")), QStringLiteral(".c.json.icloud"));
    }

    void writesReplaceThroughATemporary()
    {
        test::TempDir dir;
        const QString target = dir.write(QStringLiteral("devices/d.json"), "old");
        // The leftover is longer than the new content, so writing over it without truncating would
        // leave its tail behind.
        dir.write(QStringLiteral("devices/d.json.tmp"), "stale half file that is longer");
        SyncFolder::writeAtomic(target, "new");
        QCOMPARE(dir.read(QStringLiteral("devices/d.json")), QByteArray("new"));
        QVERIFY(!dir.exists(QStringLiteral("devices/d.json.tmp")));

        // 3145745 bytes: the odd 17 leave a short last block for a copy that works in chunks.
        const QByteArray big(3 * 1024 * 1024 + 17, 'z');
        const QString source = dir.write(QStringLiteral("local/f.bin"), big);
        SyncFolder::copyAtomic(source, dir.filePath(QStringLiteral("shared/attachments/f.bin")));
        QCOMPARE(dir.read(QStringLiteral("shared/attachments/f.bin")), big);
        QVERIFY(!dir.exists(QStringLiteral("shared/attachments/f.bin.tmp")));

        // A missing source must throw and leave neither a target nor a temporary.
        QVERIFY_THROWS_EXCEPTION(SyncError, SyncFolder::copyAtomic(dir.filePath(QStringLiteral("missing")),
                                                                   dir.filePath(QStringLiteral("out/m"))));
        QVERIFY(!dir.exists(QStringLiteral("out/m")));
        QVERIFY(!dir.exists(QStringLiteral("out/m.tmp")));
    }

};

QTEST_GUILESS_MAIN(TestSyncFiles)
#include "tst_sync_files.moc"
