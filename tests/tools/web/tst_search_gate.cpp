/*
 * Drives a search gate against a local fake HTTP server and judges it mainly by the requests that
 * arrive, the waits it asks for and the messages it fails with. The fixture gives the gate a sleep
 * that records the wait and moves a fake clock, so retry tests take no real time. Tests with
 * several callers start detached coroutines that report into a shared Pending object, while the
 * server holds its replies until the test releases them. The second half of the deadline test
 * builds its own gate with no sleep or clock passed in and runs in real time on shortened limits.
 */
#include "core/client/connection_errors.h"
#include "fake_clock.h"
#include "fake_http_server.h"
#include "tools/web/search_gate.h"
#include "wait_task.h"
#include "drain_events.h"

#include <QTest>
#include <QTimer>

using namespace kv;
using namespace std::chrono_literals;
using kv::test::FakeClock;
using kv::test::FakeHttpServer;
using kv::test::FakeReply;
using kv::test::waitTask;

namespace {

FakeReply searxngHits(const QString &title = "T")
{
    nlohmann::ordered_json body = {{"results", {{{"title", title.toStdString()}, {"url", "https://hit.test/"}}}}};
    return FakeReply::json(200, body);
}

FakeReply braveHits()
{
    return FakeReply::json(200, QByteArray(R"({"web":{"results":[{"title":"B","url":"https://brave.test/"}]}})"));
}

// A gate on a fake clock whose sleeps return at once, moving the clock on.
struct Fixture {
    FakeClock clock;
    std::shared_ptr<QList<qint64>> sleeps = std::make_shared<QList<qint64>>();
    std::shared_ptr<SearchGate> gate;
    FakeHttpServer server;

    explicit Fixture(SearchGate::Limits limits = {})
    {
        // The lambda gets copies and not the fixture, so it stays valid if the gate outlives it.
        // Moving time through the copied clock relies on copies of FakeClock sharing one time.
        const auto recorded = sleeps;
        FakeClock c = clock;
        // The body has no suspension point, so it finishes inside the call and its captures are
        // used while the lambda is still there. The cancellation token is ignored, as there is no
        // real wait to cut short.
        SearchGate::Sleep sleep = [recorded, c](std::chrono::milliseconds d, CancellationTokenPtr) mutable
            -> QCoro::Task<> {
            recorded->append(d.count());
            c.advance(d);
            co_return;
        };
        gate = SearchGate::create(sleep, clock.msecsFunction(), limits);
    }

    std::shared_ptr<const SearchProvider> searxng() const
    {
        return std::make_shared<SearxngProvider>(WebHttpClient::create(), server.baseUrl());
    }
    std::shared_ptr<const SearchProvider> brave() const
    {
        return std::make_shared<BraveProvider>(WebHttpClient::create(), "k", server.baseUrl());
    }

    SearchOutcome search(SearchProviders providers, const QString &query = "q", int count = 5)
    {
        return waitTask(gate->search(std::move(providers), query, count));
    }

    // The SearchFailed message, or "" when the search succeeded.
    QString failure(SearchProviders providers, const QString &query = "q")
    {
        // Just SearchFailed is turned into text. Another exception type escapes into the test, so
        // a wrong kind of error cannot pass for the empty string that means success.
        try {
            (void)search(std::move(providers), query);
        } catch (const SearchFailed &e) {
            return e.message();
        }
        return {};
    }
};

// Starts a search and keeps what it ended with.
struct Pending {
    // Outcome and cancelled both stay unset when the search failed in some other way, so a test
    // has to look at them after done.
    std::optional<SearchOutcome> outcome;
    bool cancelled = false;
    bool done = false;
};

// The arguments are taken by value because the coroutine outlives the full expression that called
// it. The task starts running at once and goes on when the returned object is dropped, which is
// why callers ignore it.
QCoro::Task<> start(std::shared_ptr<SearchGate> gate, SearchProviders providers, QString query,
                    SearchGate::Call call, std::shared_ptr<Pending> into)
{
    try {
        into->outcome = co_await gate->search(std::move(providers), std::move(query), 5, call);
    } catch (const WebRequestCancelled &) {
        into->cancelled = true;
    } catch (...) {
    }
    // Set last and on all three endings, so a test waiting for done also wakes up after a failure
    // and never sees a half-filled result.
    into->done = true;
}

} // namespace

class TestSearchGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void retriesWithFixedWaits()
    {
        Fixture f;
        f.server.on("GET", "/search")
            .replyOnce(FakeReply::error(503, "busy"))
            .replyOnce(FakeReply::error(503, "busy"))
            .reply(searxngHits());
        const SearchOutcome out = f.search({f.searxng()});
        QCOMPARE(out.providerId, QStringLiteral("searxng"));
        QCOMPARE(out.results.size(), 1);
        QCOMPARE(f.server.requestCount(), 3);
        // Three attempts have two gaps: 2 s after the first 503 and 5 s after the second. The
        // exact list also shows that nothing is waited for after the success.
        QCOMPARE(*f.sleeps, (QList<qint64>{2000, 5000}));
    }

    void downProvidersAreSkippedUnlessLast()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(FakeReply::error(503, "busy"));
        f.server.on("GET", "/res/v1/web/search").reply(braveHits());
        QCOMPARE(f.failure({f.searxng()}), QStringLiteral("searxng: HTTP 503 from 127.0.0.1: busy"));
        // One try and two retries. Having failed them all, the provider is marked down, which the
        // next steps build on.
        QCOMPARE(f.server.requestCount(), 3);

        // 30 s later it is still down: skipped while a fallback exists.
        f.clock.advance(30s);
        f.server.clearLog();
        const SearchOutcome out = f.search({f.searxng(), f.brave()}, "other");
        QCOMPARE(out.providerId, QStringLiteral("brave"));
        QCOMPARE(f.server.requests("GET", "/search").size(), 0);

        // Down and last: asked once, no retries.
        f.server.clearLog();
        // Brave answers first here, so the search succeeds and the provider that is down is not
        // reached.
        QCOMPARE(f.failure({f.brave(), f.searxng()}, "third").isEmpty(), true);
        f.server.on("GET", "/res/v1/web/search").reply(FakeReply::error(429, "slow"));
        // The query has to be new: "third" has just succeeded for the same providers and count, so
        // repeating it would be served from the cache and ask nobody.
        QCOMPARE(f.failure({f.brave(), f.searxng()}, "fourth"),
                 QStringLiteral("brave: it is limiting how often it can be asked (HTTP 429); "
                                "searxng: HTTP 503 from 127.0.0.1: busy"));
        // The log was last cleared before "third", so this count covers two searches: none from
        // "third" and one from "fourth".
        QCOMPARE(f.server.requests("GET", "/search").size(), 1);

        // Both down now: the first is skipped, the last asked once.
        f.server.clearLog();
        // The 429 of the previous step has put brave into the down state too, so its message now
        // tells of the skip and not of a status code.
        QCOMPARE(f.failure({f.brave(), f.searxng()}, "fifth"),
                 QStringLiteral("brave: not answering a moment ago; searxng: HTTP 503 from 127.0.0.1: busy"));
        QCOMPARE(f.server.requestCount(), 1);

        // After 60 s a provider counts as answering again.
        f.clock.advance(70s);
        f.server.clearLog();
        (void)f.failure({f.searxng()}, "sixth");
        // Three requests mean the full round of retries is back. A provider still down and last in
        // the list would have been asked once.
        QCOMPARE(f.server.requestCount(), 3);
    }

    void refusalsAreNotRetried()
    {
        Fixture f;
        f.server.on("GET", "/res/v1/web/search").reply(FakeReply::error(401, "no"));
        QCOMPARE(f.failure({f.brave()}), QStringLiteral("brave: The server rejected the API key (HTTP 401)."));
        // A rejected key would be rejected again, so the gate gives up after one request, unlike
        // the three it spends on a 503.
        QCOMPARE(f.server.requestCount(), 1);
        f.server.on("GET", "/search").reply(FakeReply::bytes(200, "<html>", "text/html"));
        // Just the start is compared, because the rest of the text comes from the JSON library. An
        // unreadable body counts as final, like the 401.
        QVERIFY(f.failure({f.searxng()}).startsWith("searxng: [json.exception.parse_error"));
        QCOMPARE(f.server.requests("GET", "/search").size(), 1);
    }

    void cache()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(searxngHits());
        (void)f.search({f.searxng()}, "Two  Words");
        QCOMPARE(f.server.requestCount(), 1);
        (void)f.search({f.searxng()}, "  two words ");
        (void)f.search({f.searxng()}, "TWO\tWORDS");
        // Case, outer blanks and the kind or number of inner blanks do not matter: both spellings
        // become "two words" and hit the first entry.
        QCOMPARE(f.server.requestCount(), 1);
        (void)f.search({f.searxng()}, "two words", 3);
        QCOMPARE(f.server.requestCount(), 2);
        (void)f.search({f.searxng(), f.brave()}, "two words");
        // The provider list is part of the key, so adding a fallback misses the cache even though
        // searxng answers again.
        QCOMPARE(f.server.requestCount(), 3);
        // The first entry for "two words" with count 5 reaches an age of ten minutes and is no
        // longer used.
        f.clock.advance(10min);
        (void)f.search({f.searxng()}, "two words");
        QCOMPARE(f.server.requestCount(), 4);
        QCOMPARE(SearchGate::key({f.searxng(), f.brave()}, "  Two \n Words ", 5), QStringLiteral("searxng+brave|5|two words"));
    }

    void cacheKeepsTwoHundred()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(searxngHits());
        // The last of these 201 different queries is one more than the cache holds, so storing it
        // pushes out the oldest entry, "1".
        for (int i = 1; i <= 201; ++i)
            (void)f.search({f.searxng()}, QString::number(i));
        QCOMPARE(f.server.requestCount(), 201);
        (void)f.search({f.searxng()}, "201");
        (void)f.search({f.searxng()}, "2");
        // "1" must be asked after this check: it is a miss, and storing its answer would push out
        // another entry.
        QCOMPARE(f.server.requestCount(), 201);
        (void)f.search({f.searxng()}, "1");
        QCOMPARE(f.server.requestCount(), 202);
    }

    void why_data()
    {
        // The number picks the exception that why() builds. Kind 0 does not use the text column,
        // so its row leaves that empty.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString longText = QString("word\n").repeated(60); // 300 characters
        QTest::newRow("429") << 0 << "" << "it is limiting how often it can be asked (HTTP 429)";
        QTest::newRow("connection") << 1 << "Timed out   waiting\nfor x." << "Timed out waiting for x.";
        QTest::newRow("unavailable") << 2 << " engines\tdown " << "engines down";
        // 32 times "word " is exactly 160 characters, the last one a blank. It stays in front of
        // the ellipsis, which makes 161 in all.
        QTest::newRow("300 characters with newlines")
            << 3 << longText << (QString("word ").repeated(32).left(160) + QChar(0x2026));
    }
    void why()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        std::exception_ptr e;
        switch (kind) {
        case 0: e = std::make_exception_ptr(ConnectionException::fromStatus(429, "x", QUrl("https://b.test/"))); break;
        case 1: e = std::make_exception_ptr(ConnectionException(ConnectionErrorKind::timeout, text)); break;
        case 2: e = std::make_exception_ptr(SearchUnavailable(text)); break;
        default: e = std::make_exception_ptr(std::runtime_error(text.toStdString())); break;
        }
        const QString got = SearchGate::why(e);
        QCOMPARE(got, expected);
        QVERIFY(!got.contains('\n'));
    }

    void identicalSearchesShareOneRun()
    {
        Fixture f;
        // Holding the reply keeps the first run open and the cache empty, so the second search can
        // avoid a request just by joining that run.
        f.server.on("GET", "/search").reply(searxngHits().holdHead("go"));
        auto a = std::make_shared<Pending>();
        auto b = std::make_shared<Pending>();
        start(f.gate, {f.searxng()}, "same", {}, a);
        start(f.gate, {f.searxng()}, "SAME", {}, b);
        QVERIFY(f.server.waitForRequests(1));
        f.server.release("go");
        QTRY_VERIFY_WITH_TIMEOUT(a->done && b->done, 10000);
        QVERIFY(a->outcome && b->outcome);
        QCOMPARE(f.server.requestCount(), 1);
    }

    // A cancelled caller leaves; the run goes on for the others and stops when the last one left.
    void cancellation()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(searxngHits().holdHead("go"));
        auto ta = CancellationToken::create();
        auto a = std::make_shared<Pending>();
        auto b = std::make_shared<Pending>();
        start(f.gate, {f.searxng()}, "shared", {.cancel = ta}, a);
        start(f.gate, {f.searxng()}, "shared", {}, b);
        QVERIFY(f.server.waitForRequests(1));
        ta->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(a->done, 10000);
        QVERIFY(a->cancelled);
        f.server.release("go");
        QTRY_VERIFY_WITH_TIMEOUT(b->done, 10000);
        QVERIFY(b->outcome);
        QCOMPARE(f.server.requestCount(), 1);

        // Both callers of a run cancel: its request is aborted and the next queued search starts.
        f.server.clearLog();
        auto tc = CancellationToken::create();
        auto td = CancellationToken::create();
        auto c = std::make_shared<Pending>();
        auto d = std::make_shared<Pending>();
        auto e = std::make_shared<Pending>();
        // A new query is needed, since "shared" has been answered and would now come from the
        // cache without a request.
        start(f.gate, {f.searxng()}, "held", {.cancel = tc}, c);
        start(f.gate, {f.searxng()}, "held", {.cancel = td}, d);
        start(f.gate, {f.searxng()}, "queued behind", {}, e);
        QVERIFY(f.server.waitForRequests(1));
        QVERIFY(f.server.settle()); // a second search sent at once is logged before the marker
        QCOMPARE(f.server.requestCount(), 1); // one search at a time
        tc->cancel();
        // An abort would close the search's connection before the marker's request arrives.
        QVERIFY(f.server.settle());
        // A disconnect that has already happened may still wait in the event queue. Handling it
        // first keeps the zero below from passing too early.
        test::drainEvents();
        QCOMPARE(f.server.clientDisconnects(), 0);
        td->cancel();
        // The same search asked right then is a new run, not the abandoned one.
        auto again = std::make_shared<Pending>();
        start(f.gate, {f.searxng()}, "held", {}, again);
        QVERIFY(f.server.waitForClientDisconnects(1));
        QVERIFY(f.server.waitForRequests(2));
        // The new "held" search went to the back of the queue, so the one that was already waiting
        // gets its turn first.
        QCOMPARE(f.server.lastRequest().queryItem("q"), QStringLiteral("queued behind"));
        f.server.release("go");
        QTRY_VERIFY_WITH_TIMEOUT(e->done, 10000);
        QVERIFY(e->outcome);
        QVERIFY(c->cancelled && d->cancelled);
        // The third request belongs to the new "held" run. Had it joined the abandoned run, it
        // would have ended with that one and no request would come.
        QVERIFY(f.server.waitForRequests(3));
        f.server.release("go");
        QTRY_VERIFY_WITH_TIMEOUT(again->done, 10000);
        QVERIFY(again->outcome);

        // A caller cancelled while queued leaves the queue at once and never reaches the provider.
        f.server.clearLog();
        auto tg = CancellationToken::create();
        auto running = std::make_shared<Pending>();
        auto waiting = std::make_shared<Pending>();
        start(f.gate, {f.searxng()}, "running", {}, running);
        start(f.gate, {f.searxng()}, "waiting", {.cancel = tg}, waiting);
        QVERIFY(f.server.waitForRequests(1));
        tg->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(waiting->done, 10000);
        QVERIFY(waiting->cancelled);
        // The first search is still held by the server, so the queued one ended without waiting
        // for its turn.
        QVERIFY(!running->done);
        f.server.release("go");
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 10000);
        QVERIFY(f.server.settle()); // the cancelled search, had it been sent, is logged before the marker
        QCOMPARE(f.server.requestCount(), 1);
    }

    void deadline()
    {
        // Nothing left of the deadline: no provider is asked.
        Fixture f;
        f.server.on("GET", "/search").reply(searxngHits());
        // 500 ms are left. The limits further down are a tenth of the defaults, so the default
        // minShare is 1 s, which is more than that. Both providers are passed over and the message
        // names them in list order.
        try {
            (void)waitTask(f.gate->search({f.searxng(), f.brave()}, "q", 5, {.deadline = f.clock.msecsSinceEpoch() + 500}));
            QFAIL("no failure");
        } catch (const SearchFailed &e) {
            QCOMPARE(e.message(), QStringLiteral("searxng: not asked, time ran out; brave: not asked, time ran out"));
        }
        QCOMPARE(f.server.requestCount(), 0);

        // Real time, all limits at a tenth: a preferred provider that never answers leaves the
        // fallback its share of the deadline.
        SearchGate::Limits tenth;
        tenth.firstRetryWait = 200ms;
        tenth.secondRetryWait = 500ms;
        tenth.minShareForRetry = 500ms;
        tenth.minShare = 100ms;
        tenth.downFor = 6s;
        tenth.braveGap = 110ms;
        tenth.tavilyGap = 50ms;
        tenth.otherGap = 150ms;
        const auto gate = SearchGate::create({}, {}, tenth);
        FakeHttpServer server;
        server.on("GET", "/search").reply(FakeReply::never("n"));
        server.on("GET", "/res/v1/web/search").reply(braveHits());
        const auto silent = std::make_shared<SearxngProvider>(WebHttpClient::create(), server.baseUrl(), 2s);
        const auto brave = std::make_shared<BraveProvider>(WebHttpClient::create(), "k", server.baseUrl(), 2s);
        // The deadline is taken from the gate's own clock, since it is compared with that one.
        // Three full tries of the silent provider would take 2 + 0.2 + 2 + 0.5 + 2 = 6.7 s, past
        // the 5.5 s allowed, so the gate has to stop it early for brave to be asked.
        const SearchOutcome out = waitTask(gate->search({silent, brave}, "q", 5, {.deadline = gate->now() + 5500}));
        QCOMPARE(out.providerId, QStringLiteral("brave"));
        server.releaseAll();
    }
};

// Supplies the application object that timers and network need. The moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestSearchGate)
#include "tst_search_gate.moc"
