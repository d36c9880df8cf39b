/*
 * Checks which stored names confinedPath accepts for a given root, using a real folder tree in a
 * temporary directory. Each row pairs a name with whether a path may come back. The tree holds one
 * allowed photo, a secret beside the root and a link inside the root that leads to it.
 */
#include "core/state/attachment_paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace kv;

class TstAttachmentPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void confined_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("inside") << "ab/photo.png" << true;
        QTest::newRow("dot-dot out") << "../secret.txt" << false;
        QTest::newRow("dot-dot back in") << "ab/../ab/photo.png" << true;
        QTest::newRow("absolute outside") << "OUTSIDE/secret.txt" << false;
        QTest::newRow("link to outside") << "ab/link.txt" << false;
        QTest::newRow("missing") << "ab/none.png" << false;
        QTest::newRow("the folder itself") << "." << false;
        QTest::newRow("empty") << "" << false;
    }
    void confined()
    {
        QFETCH(QString, stored);
        QFETCH(bool, allowed);
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("attachments"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/ab")));
        auto touch = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
        };
        QVERIFY(touch(root + QStringLiteral("/ab/photo.png")));
        QVERIFY(touch(tmp.filePath(QStringLiteral("secret.txt"))));
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("secret.txt")), root + QStringLiteral("/ab/link.txt")));
        // The rows are built without knowing the temporary folder, so OUTSIDE is swapped in here.
        // The name then points at a secret.txt that exists, and its refusal cannot come from a
        // missing file.
        stored.replace(QStringLiteral("OUTSIDE"), tmp.path());
        const auto got = confinedPath(root, stored);
        QCOMPARE(got.has_value(), allowed);
        // Both allowed rows lead to the photo.
        if (got)
            QCOMPARE(*got, QFileInfo(root + QStringLiteral("/ab/photo.png")).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(TstAttachmentPaths)
#include "tst_attachment_paths.moc"
