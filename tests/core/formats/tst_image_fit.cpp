/*
 * Sends generated images and undecodable bytes through ImageFit::forModel and checks the size,
 * type and bytes that come back, then which results its cache keeps. The cache outlives a call, so
 * the tests use different keys to stay clear of each other's entries. The cache tests store a
 * scaled image first and then ask again with junk of the same length: a changed result can then
 * come from nowhere but the cache.
 */
#include "core/formats/image_fit.h"
#include "wait_task.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QImageReader>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

namespace {

QByteArray encode(int w, int h, const char *format, QImage::Format pixels = QImage::Format_RGB32)
{
    QImage image(w, h, pixels);
    // A QImage made from a size and format starts with uninitialised pixels, so it has to be
    // filled before drawing.
    image.fill(QColor(40, 120, 200));
    // a diagonal line, so the encoder has some detail to keep
    for (int i = 0; i < std::min(w, h); ++i)
        image.setPixelColor(i, i, Qt::white);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// Decodes the pixels instead of asking the reader for the size in the header, so a PNG with a good
// header and broken data gives a null image, whose size of 0x0 matches no row.
QSize decodedSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read().size();
}

FittedImage fitted(const QByteArray &bytes, const QString &mime, const QString &key)
{
    return waitTask(ImageFit::forModel(bytes, mime, key));
}

} // namespace

class TestImageFit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scaling_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QSize>("expected"); // invalid: unchanged
        // Scaling keeps the proportions: 2000x1000 becomes 1788x894, still 2:1, and 4032x3024
        // becomes 1460x1095, still 4:3.
        QTest::newRow("2000x1000 png") << encode(2000, 1000, "png") << "image/png" << QSize(1788, 894);
        QTest::newRow("4032x3024 jpeg") << encode(4032, 3024, "jpg") << "image/jpeg" << QSize(1460, 1095);
        // These two rows close in on the limit from both sides: 1265x1265 is 1,600,225 pixels and
        // is scaled, 1264x1265 is 1,598,960 and is left alone.
        QTest::newRow("1265x1265 just over") << encode(1265, 1265, "png") << "image/png" << QSize(1264, 1264);
        QTest::newRow("1264x1265 just under") << encode(1264, 1265, "png") << "image/png" << QSize();
        QTest::newRow("small jpeg stays jpeg") << encode(640, 480, "jpg") << "image/jpeg" << QSize();
        QTest::newRow("svg is not decodable")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"4000\"/>") << "image/svg+xml"
            << QSize();
        QTest::newRow("garbage") << QByteArray("not an image at all") << "image/png" << QSize();
        // WebP cannot scale while decoding, and the whole frame is over the reader's default allocation cap.
        QTest::newRow("6000x6000 webp") << encode(6000, 6000, "webp") << "image/webp" << QSize(1264, 1264);
    }
    void scaling()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, mime);
        QFETCH(QSize, expected);
        // The row's name serves as the cache key, so no row is answered from another's entry.
        const FittedImage r = fitted(bytes, mime, QString::fromLatin1(QTest::currentDataTag()));
        // A default QSize is -1x-1 and so invalid, which marks the rows whose bytes and type must
        // come back untouched.
        if (!expected.isValid()) {
            QVERIFY(!r.changed);
            QCOMPARE(r.bytes, bytes);
            QCOMPARE(r.mime, mime);
            return;
        }
        QVERIFY(r.changed);
        QCOMPARE(r.mime, QStringLiteral("image/png"));
        QVERIFY(r.bytes.startsWith("\x89PNG\r\n"));
        QCOMPARE(decodedSize(r.bytes), expected);
    }

    // A cached answer is found by key and length alone, so same-length bytes that cannot be decoded
    // show whether the second call decoded anything.
    void secondCallHitsTheCache()
    {
        const QByteArray big = encode(2000, 1000, "png");
        const QByteArray junk(big.size(), 'x');
        const FittedImage first = fitted(big, QStringLiteral("image/png"), QStringLiteral("a.png"));
        QVERIFY(first.changed);
        const FittedImage again = fitted(junk, QStringLiteral("image/png"), QStringLiteral("a.png"));
        QVERIFY(again.changed);
        QCOMPARE(again.bytes, first.bytes);
        // another key, or another length, is another entry
        QVERIFY(!fitted(junk, QStringLiteral("image/png"), QStringLiteral("b.png")).changed);
        // One byte longer under the same key: the lookup misses, the junk fails to decode and
        // comes back unchanged.
        QVERIFY(!fitted(junk + 'x', QStringLiteral("image/png"), QStringLiteral("a.png")).changed);
    }

    // Had the first, unchanged answer been stored, the second call with the same key and length
    // would return the small PNG instead of the junk.
    void unchangedResultsAreNotCached()
    {
        const QByteArray small = encode(100, 100, "png");
        QVERIFY(!fitted(small, QStringLiteral("image/png"), QStringLiteral("s.png")).changed);
        const QByteArray junk(small.size(), 'x');
        const FittedImage r = fitted(junk, QStringLiteral("image/png"), QStringLiteral("s.png"));
        QCOMPARE(r.bytes, junk);
    }

    void leastRecentlyUsedLeavesFirst()
    {
        const QByteArray big = encode(1300, 1300, "png");
        const QByteArray junk(big.size(), 'x');
        const auto key = [](int i) { return QStringLiteral("lru-%1.png").arg(i); };
        // 1300x1300 is above the size limit, so each call stores a scaled result; twelve of them
        // fill the cache and push out whatever earlier tests left.
        for (int i = 0; i < 12; ++i)
            QVERIFY(fitted(big, QStringLiteral("image/png"), key(i)).changed);
        // touching entry 0 makes entry 1 the least recently used
        QVERIFY(fitted(junk, QStringLiteral("image/png"), key(0)).changed);
        // Key 12 is new, so this call needs the real image; storing it as the thirteenth entry
        // evicts entry 1.
        QVERIFY(fitted(big, QStringLiteral("image/png"), key(12)).changed);
        // The miss on key 1 stores nothing, as junk gives an unchanged result, so it evicts none
        // of the entries checked next.
        QVERIFY(!fitted(junk, QStringLiteral("image/png"), key(1)).changed);
        QVERIFY(fitted(junk, QStringLiteral("image/png"), key(0)).changed);
        QVERIFY(fitted(junk, QStringLiteral("image/png"), key(2)).changed);
        QVERIFY(fitted(junk, QStringLiteral("image/png"), key(12)).changed);
    }
};

QTEST_GUILESS_MAIN(TestImageFit)
#include "tst_image_fit.moc"
