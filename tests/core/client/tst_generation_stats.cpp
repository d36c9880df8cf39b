/*
 * Checks the speed, delay and duration worked out for one chat reply, the live estimate made while
 * text still streams, and the short texts for token and byte counts. Times are offsets in
 * milliseconds from one fixed start, so results are exact; a single live check reads the real
 * clock. The two formatters run from data tables, where Qt Test calls the function ending in _data
 * first and then the test once per row.
 */
#include "core/client/chat_delta.h"
#include "core/client/generation_stats.h"

#include <QTest>

using namespace kv;

namespace {

const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);

QDateTime at(qint64 ms)
{
    return kStart.addMSecs(ms);
}

} // namespace

class TestGenerationStats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Server timings beat the clock: 300 tokens over the 8.7 s from first token to end would give
    // about 34.5 per second, yet 42.5 is kept, and 812.6 ms replaces the measured 300 ms.
    void serverFiguresWin()
    {
        const GenerationStats s = GenerationStats::compute(at(9000), at(300), kStart, ChatTimings{42.5, 812.6},
                                                           ChatUsage{10, 300, std::nullopt});
        QCOMPARE(s.tokensPerSecond, std::optional<double>(42.5));
        QCOMPARE(s.timeToFirstTokenMs, std::optional<int>(813));
        QCOMPARE(s.durationMs, 9000);
        // halves away from zero
        QCOMPARE(GenerationStats::compute(at(1), std::nullopt, kStart, ChatTimings{std::nullopt, 812.5}, std::nullopt)
                     .timeToFirstTokenMs,
                 std::optional<int>(813));
    }

    void ownClockWithoutTimings()
    {
        // The clock speed counts from the first token, not from the start: 300 tokens / (6500 -
        // 1500) ms = 60 per second.
        const GenerationStats s =
            GenerationStats::compute(at(6500), at(1500), kStart, std::nullopt, ChatUsage{5, 300, std::nullopt});
        QCOMPARE(s, (GenerationStats{60.0, 1500, 6500}));
        // timings without a speed fall back to the clock for the speed only
        const GenerationStats t = GenerationStats::compute(at(6500), at(1500), kStart,
                                                           ChatTimings{std::nullopt, 99.0}, ChatUsage{5, 300, 7});
        // The speed still uses the measured first token at 1500 ms, although the reported delay is
        // the server's 99 ms.
        QCOMPARE(t, (GenerationStats{60.0, 99, 6500}));
    }

    void missingInputs()
    {
        // A speed needs a token count, a first-token time, a span above zero and at least one
        // token. Each case here lacks one of these and must give no speed instead of zero or
        // infinity, while the duration stays known.
        QCOMPARE(GenerationStats::compute(at(2000), at(500), kStart, std::nullopt, std::nullopt),
                 (GenerationStats{std::nullopt, 500, 2000}));
        QCOMPARE(GenerationStats::compute(at(2000), std::nullopt, kStart, std::nullopt, ChatUsage{1, 50, {}}),
                 (GenerationStats{std::nullopt, std::nullopt, 2000}));
        QCOMPARE(GenerationStats::compute(at(2000), at(2000), kStart, std::nullopt, ChatUsage{1, 50, {}}),
                 (GenerationStats{std::nullopt, 2000, 2000}));
        QCOMPARE(GenerationStats::compute(at(2000), at(100), kStart, std::nullopt, ChatUsage{1, 0, {}}),
                 (GenerationStats{std::nullopt, 100, 2000}));
    }

    void estimate()
    {
        // Four units of the first argument count as one token: 400 / 4 = 100 tokens over 2 s is 50
        // per second.
        QCOMPARE(GenerationStats::estimate(400, kStart, at(2000)), std::optional<double>(50.0));
        // Too little time has passed for a steady figure; 500 ms in the next case is enough.
        QCOMPARE(GenerationStats::estimate(400, kStart, at(400)), std::nullopt);
        QCOMPARE(GenerationStats::estimate(400, kStart, at(500)), std::optional<double>(200.0));
        QCOMPARE(GenerationStats::estimate(0, kStart, at(2000)), std::nullopt);
        QCOMPARE(GenerationStats::estimate(400, std::nullopt, at(2000)), std::nullopt);
        // Without an end time the estimate runs up to now. At least 10 s have passed, so 10.0 is
        // the ceiling, and the lower bound leaves about one second for a slow machine.
        const auto live = GenerationStats::estimate(400, QDateTime::currentDateTimeUtc().addSecs(-10));
        QVERIFY(live && *live > 9.0 && *live <= 10.0);
    }

    void tokens_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0";
        QTest::newRow("999") << qint64(999) << "999";
        QTest::newRow("1000") << qint64(1000) << "1.0k";
        // 1.25 is exact in binary, so rounding half to even would print 1.2k here.
        QTest::newRow("1250 tie up") << qint64(1250) << "1.3k";
        QTest::newRow("9999") << qint64(9999) << "10.0k";
        QTest::newRow("10000") << qint64(10000) << "10k";
        QTest::newRow("10500 half up") << qint64(10500) << "11k";
        QTest::newRow("999499") << qint64(999499) << "999k";
        // The unit is chosen before rounding, so 999.5 becomes 1000k and not 1.00M.
        QTest::newRow("999500") << qint64(999500) << "1000k";
        QTest::newRow("999999") << qint64(999999) << "1000k";
        QTest::newRow("1000000") << qint64(1000000) << "1.00M";
        QTest::newRow("1234567") << qint64(1234567) << "1.23M";
    }
    void tokens()
    {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(formatTokens(n), text);
    }

    void bytes_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        // Just under 1024 * 1024, the value stays in KB and rounds up to 1024.0.
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1.2 MB") << qint64(1258291) << "1.2 MB";
        // MB is the largest unit here: 5 * 1024 = 5120. Starting from qint64 keeps the product
        // from overflowing int.
        QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << "5120.0 MB";
    }
    void bytes()
    {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(formatBytes(n), text);
    }
};

QTEST_GUILESS_MAIN(TestGenerationStats)
#include "tst_generation_stats.moc"
