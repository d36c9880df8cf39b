/*
 * Feeds metrics text straight to ServerStats::parseOstrel, with no server or network involved, and
 * compares the fields that come back. One long sample holds well-formed and odd lines side by
 * side, so each check also shows that an odd line does not disturb its neighbours. Two short tests
 * cover the ends of the range: empty text gives an empty result, and a malformed number throws.
 */
#include "adapters/server_stats.h"
#include "core/client/wire_json.h"

#include <QTest>

using namespace kv;

class TestServerStats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void metrics()
    {
        // The order matters for memory_current: a labelled 7, then 1.5e9, then 99, so both a
        // last-wins reader and one that ignores labels would give another result.
        const QString text = QStringLiteral(
            "# HELP ostrel_memory_current_bytes bytes\n"
            "# TYPE ostrel_memory_current_bytes gauge\n"
            "ostrel_memory_current_bytes{device=\"gpu\"} 7\n"
            "ostrel_memory_current_bytes 1.5e9\n"
            "ostrel_memory_current_bytes 99\n"
            "ostrel_memory_limit_bytes\t2.5\n"
            "ostrel_memory_peak_bytes -2.5\n"
            "ostrel_memory_pressure{state=\"normal\"} 0\n"
            "ostrel_memory_pressure{state=\"critical\"} 1\n"
            "ostrel_thermal_state{state=\"serious\",zone=\"a\"} 1\n"
            "ostrel_cache_hits_total 12\n"
            "ostrel_cache_reused_tokens_total 3.4e3\n"
            "ostrel_prefill_tokens_per_second 812.25\n"
            "ostrel_decode_tokens_per_second 40\n"
            "ostrel_requests_completed_total_extra 5\n"
            "ostrel_scheduler_queued 0\n"
            "ostrel_kv_pages_active\n"
            "12\n"
            "ostrel_drafted_tokens_total 10 1700000000\n");
        const ServerStats s = ServerStats::parseOstrel(text);
        QCOMPARE(s.memoryCurrent, 1500000000LL); // labelled line skipped, first plain line wins
        QCOMPARE(s.memoryLimit, 3LL);            // halves away from zero
        QCOMPARE(s.memoryPeak, -3LL);
        // The state whose sample is 1 is taken. The normal line carries 0 and is passed over even
        // though it comes first.
        QCOMPARE(s.memoryPressure, QStringLiteral("critical"));
        QVERIFY(!s.thermalState);               // another label in the set
        QCOMPARE(s.cacheHits, 12LL);
        QCOMPARE(s.cacheReusedTokens, 3400LL);
        QCOMPARE(s.prefillTokensPerSecond, 812.25);
        QCOMPARE(s.decodeTokensPerSecond, 40.0);
        QVERIFY(!s.requestsCompleted);          // a longer name is another metric
        QCOMPARE(s.schedulerQueued, 0LL);
        QVERIFY(!s.kvPagesActive);              // the value may not sit on the next line
        // The number after the value is a timestamp in this text format; it neither spoils the
        // line nor replaces the 10.
        QCOMPARE(s.draftedTokens, 10LL);
        // A metric that the text never mentions stays unset, which differs from schedulerQueued,
        // where 0 was reported.
        QVERIFY(!s.acceptedDraftTokens);
    }

    void emptyText()
    {
        QCOMPARE(ServerStats::parseOstrel(QString()), ServerStats{});
    }

    void badNumberFails()
    {
        // A known metric with an unreadable value fails the whole parse instead of leaving that
        // one field unset.
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)ServerStats::parseOstrel(QStringLiteral("ostrel_kv_pages_cache 1.2.3\n")));
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)ServerStats::parseOstrel(QStringLiteral("ostrel_decode_tokens_per_second e\n")));
    }
};

QTEST_GUILESS_MAIN(TestServerStats)
#include "tst_server_stats.moc"
