#include "tools/web/fetch_url_tool.h"

#include "closed_port.h"
#include "core/async/work_pool.h"
#include "fake_http_server.h"
#include "recorded_sleep.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "tools/project/read_tools.h"
#include "tools/readable_text.h"
#include "tools/tool_log_store.h"
#include "tools/tool_registry.h"
#include "wait_task.h"
#include "zip_writer.h"

#include <QSemaphore>
#include <QTcpServer>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>


using namespace kv;
using namespace kv::test;

namespace {

// An upper limit in real milliseconds. The QTRY macros return as soon as their condition holds, so
// a generous value costs time only when a test fails.
constexpr int kWaitMs = 30000;

// site.test is the fake server on 127.0.0.1, which this test alone admits; inner.test is 127.0.0.2.
QCoro::Task<HostLookup> testLookup(QString host)
{
    if (host == QLatin1String("site.test"))
        co_return HostLookup{{QHostAddress(QStringLiteral("127.0.0.1"))}, std::nullopt};
    // This name must resolve rather than fail: the redirect test expects the message about a
    // private address, which needs an address to judge.
    if (host == QLatin1String("inner.test"))
        co_return HostLookup{{QHostAddress(QStringLiteral("127.0.0.2"))}, std::nullopt};
    // No addresses and an error text. The text reaches the caller word for word, as in "Could not
    // resolve nowhere.test: Host not found".
    co_return HostLookup{{}, QStringLiteral("Host not found")};
}

bool admitFakeServer(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::LocalHost) || UrlSafety::isPublicAddress(address);
}

// Builds a redirect answer. A null location leaves the header out altogether, which is how the "no
// location" rows are made; an empty but non-null one would still send the header.
FakeReply redirect(int status, const QByteArray &location)
{
    FakeReply reply = FakeReply::bytes(status, "moved", "text/plain");
    if (!location.isNull())
        reply.header("Location", location);
    return reply;
}

// A body of n bytes of plain text with a line break every 100.
QByteArray plainBody(qsizetype n)
{
    // 99 characters and the line break make exactly 100 bytes.
    QByteArray line(99, 'x');
    line += '\n';
    QByteArray body;
    body.reserve(n);
    // Whole lines are added until the size is reached or passed, then the excess is cut off. For n
    // = 2002 that is 21 lines, 2100 bytes, cut back to 2002, so the last line may be short and
    // lack its break.
    while (body.size() < n)
        body += line;
    body.truncate(n);
    return body;
}

// One server, one fake clock, one gate and one tool per test. Members are initialised in the order
// they are declared, and the tool is made in the constructor's body because it needs the finished
// gate.
struct Rig {
    explicit Rig(FakeHttpServer::Scheme scheme = FakeHttpServer::Scheme::Http, int maxTokens = 6000,
                 FetchLimits limits = FetchLimits())
        : server(scheme)
    {
        tool = std::make_shared<FetchUrlTool>(maxTokens, defaultWebClientMaker(), gate,
                                              UrlSafety(&testLookup, &admitFakeServer), limits);
    }

    FakeHttpServer server;
    std::shared_ptr<RecordedSleeps> sleeps = RecordedSleeps::create();
    // Reads sleeps, so it must stay declared after it. The gate takes its time from the same clock
    // that its sleep function advances; with two separate clocks a recorded wait would not count
    // as time passed.
    std::shared_ptr<HostGate> gate = std::make_shared<HostGate>(sleepFunction(sleeps), sleeps->clock.msecsFunction());
    std::shared_ptr<FetchUrlTool> tool;

    // Gives a URL with the name site.test and the fake server's real port. The path is filled in
    // last, because a further arg call could take a percent sequence in it for a placeholder. An
    // empty path yields the bare base, without a slash at the end.
    [[nodiscard]] QString site(const QString &path) const
    {
        const QString scheme = server.baseUrl().scheme();
        return QStringLiteral("%1://site.test:%2%3").arg(scheme).arg(server.port()).arg(path);
    }

    // Runs one call to its end and returns its result. It blocks the test meanwhile, so a test
    // that has to cancel or look at something midway uses fetchInto instead. Without a token the
    // call cannot be cancelled.
    ToolResult fetch(const QString &url, CancellationTokenPtr token = {})
    {
        ToolContext context;
        context.cancel = std::move(token);
        return waitTask(tool->execute(ToolArgs{{"url", url.toStdString()}}, context));
    }
};

// The exact wrapper expected around a page's text. Both values go in with one arg call, so percent
// sequences in the URL, such as %22, are not replaced again. Nothing is escaped here: callers pass
// the URL and text already in their expected form. With an empty text it serves to measure the
// wrapper alone.
QString page(const QString &url, const QString &text)
{
    return QStringLiteral("<fetched_page url=\"%1\" untrusted=\"true\">\n%2\n</fetched_page>").arg(url, text);
}

// Starts a call without blocking and fills out when it completes, so has_value tells whether the
// call has ended. The tool, URL and token are taken by value because the coroutine goes on after
// the caller's expression is over; the object behind out must live until then.
QCoro::Task<> fetchInto(std::shared_ptr<FetchUrlTool> tool, QString url, CancellationTokenPtr token,
                        std::optional<ToolResult> *out)
{
    ToolContext context;
    context.cancel = token;
    ToolArgs arguments = ToolArgs::object();
    arguments["url"] = url.toStdString();
    *out = co_await tool->execute(arguments, context);
}

// The expected text is the title, a blank line and the paragraph. The nav element is there to be
// left out.
const QByteArray kHtml = "<html><head><title>Site</title></head><body><nav>Menu</nav><p>Hello page.</p></body></html>";

} // namespace

// Qt Test runs each slot as a test, except those ending in _data: they fill the table for their
// namesake, which then runs once per row. Tests that build a Rig in their body thus start every
// row with a new server, clock and gate.
class TestFetchUrlTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The page is asked for with the three headers and the name it was given, at the address the
    // check vetted (the system resolver has never heard of site.test).
    void fetchesThePageByName()
    {
        Rig rig;
        // The route is registered by path alone; the query a=1 of the request is recorded
        // separately and checked below.
        rig.server.on("GET", "/page").reply(FakeReply::bytes(200, kHtml, "text/html; charset=utf-8"));
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/page?a=1")));
        QCOMPARE(result.content, page(rig.site(QStringLiteral("/page?a=1")), QStringLiteral("Site\n\nHello page.")));
        QVERIFY(!result.isError);
        QCOMPARE(result.sources, QStringList{rig.site(QStringLiteral("/page?a=1"))});
        QCOMPARE(result.meta, ToolMeta{});

        const RecordedRequest request = rig.server.lastRequest();
        QCOMPARE(request.method, QStringLiteral("GET"));
        QCOMPARE(request.query, QStringLiteral("a=1"));
        QCOMPARE(request.header("User-Agent"), FetchUrlTool::kUserAgent);
        // The line before compares with the tool's own constant and would follow any change to it.
        // This one pins the start of the value itself.
        QVERIFY(request.header("User-Agent").startsWith("Mozilla/5.0 (compatible; Korvane; +http"));
        QCOMPARE(request.header("Accept"), QByteArray("text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5"));
        QCOMPARE(request.header("Accept-Language"), QByteArray("en-GB,en;q=0.9"));
        // The header carries the name and port of the URL, although the connection went to
        // 127.0.0.1.
        QCOMPARE(request.header("Host"), QStringLiteral("site.test:%1").arg(rig.server.port()).toUtf8());
        QVERIFY(!request.tls);
    }

    void redirects_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("answer"); // the page's URL, or "Error: …" (%1 = the fake's port)

        QTest::newRow("absolute location") << "/abs" << "http://site.test:%1/final";
        // The location ../final?from=rel is resolved against /a/rel: the directory is /a/, one
        // step up is /, which gives /final?from=rel. The host in the answer stays site.test, not
        // the address behind it.
        QTest::newRow("relative location, against the named URL") << "/a/rel" << "http://site.test:%1/final?from=rel";
        // /hop1 leads through /hop2, /hop3, /hop4 and /hop5 to /final: five redirects, the most
        // that are followed, and six requests.
        QTest::newRow("five hops") << "/hop1" << "http://site.test:%1/final";
        // /hop0 puts one more step in front. The sixth redirect, from /hop5, is refused, so /final
        // is not asked for.
        QTest::newRow("six hops") << "/hop0" << "Error: Too many redirects.";
        QTest::newRow("no location") << "/lost" << "Error: Redirect without a location from http://site.test:%1/lost";
        // A 304 is handled like the other 3xx answers here, so without a location it ends in the
        // same error and not in an empty page.
        QTest::newRow("304 without location")
            << "/stale" << "Error: Redirect without a location from http://site.test:%1/stale";
        // Here the address stands in the location itself; in the next row it appears only after
        // the lookup, hence the different messages.
        QTest::newRow("into 127.0.0.2") << "/inner-ip" << "Error: Private or local IP addresses are blocked.";
        QTest::newRow("to a name of 127.0.0.2")
            << "/inner-name" << "Error: inner.test resolves to a private or local address, which is blocked.";
        // The location is printer.local. with a dot at the end. testLookup does not know that name
        // and would have led to "Host not found", so this answer shows that the name is refused
        // before it is looked up.
        QTest::newRow("to a local name") << "/local" << "Error: Local hostnames are blocked.";
    }
    void redirects()
    {
        QFETCH(QString, start);
        QFETCH(QString, answer);
        // A listener on 127.0.0.2 that must never see a connection.
        QTcpServer inner;
        // Port 0 lets the system pick a free port, which is then written into the redirect
        // locations. The listener must be up before they are built.
        QVERIFY(inner.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        const QByteArray innerPort = QByteArray::number(inner.serverPort());

        Rig rig;
        const QByteArray base = rig.site(QString()).toUtf8();
        rig.server.on("GET", "/final").reply(FakeReply::bytes(200, "The end.", "text/plain"));
        rig.server.on("GET", "/abs").reply(redirect(301, base + "/final"));
        rig.server.on("GET", "/a/rel").reply(redirect(302, "../final?from=rel"));
        // Registers /hop1 to /hop5. For i = 0, /hop1 points to /hop2; for i = 4, /hop5 points to
        // /final.
        for (int i = 0; i < 5; ++i) {
            const QByteArray next = i == 4 ? "/final" : "/hop" + QByteArray::number(i + 2);
            rig.server.on("GET", "/hop" + QString::number(i + 1)).reply(redirect(307, next));
        }
        rig.server.on("GET", "/hop0").reply(redirect(308, "/hop1"));
        rig.server.on("GET", "/lost").reply(redirect(302, QByteArray()));
        rig.server.on("GET", "/stale").reply(redirect(304, QByteArray()));
        rig.server.on("GET", "/inner-ip").reply(redirect(302, "http://127.0.0.2:" + innerPort + "/x"));
        rig.server.on("GET", "/inner-name").reply(redirect(302, "http://inner.test:" + innerPort + "/x"));
        rig.server.on("GET", "/local").reply(redirect(302, "http://printer.local./x"));

        const QString named = rig.site(start);
        const ToolResult result = rig.fetch(named);
        // Error texts without a placeholder are left alone, since QString::arg warns when it finds
        // nothing to replace.
        const QString expected = answer.contains(QLatin1String("%1")) ? answer.arg(rig.server.port()) : answer;
        if (expected.startsWith(QLatin1String("Error: "))) {
            QCOMPARE(result.content, expected);
            QVERIFY(result.isError);
        } else {
            // Both the wrapper and the sources name the URL the redirects ended at, not the one
            // asked for.
            QCOMPARE(result.content, page(expected, QStringLiteral("The end.")));
            QCOMPARE(result.sources, QStringList{expected});
        }
        // The first request and at most five followed redirects.
        QCOMPARE(rig.server.requestCount() <= 6, true);
        // Two checks, because the first only knows connections the listener has already taken in.
        // Waiting for 0 ms polls the socket once more for one that is still queued.
        QVERIFY(!inner.hasPendingConnections());
        QVERIFY(!inner.waitForNewConnection(0));
    }

    // A refused first answer is dropped at its headers (its body never ends here), the wait is the
    // asked one within 1..10 s, and the second answer counts whatever it is.
    void retryAfterOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<qint64>("waitMs");
        // Asked waits are held to the range: 120 s is cut to 10000 ms, and 0 s in the next row is
        // raised to 1000 ms.
        QTest::newRow("429, 120 s") << 429 << QByteArray("120") << qint64(10000);
        QTest::newRow("503, 0 s") << 503 << QByteArray("0") << qint64(1000);
        // A date is not worked out. One in the past would have come to the 1000 ms minimum; the
        // expected 3000 ms is the same default as in the row without a header.
        QTest::newRow("503, a date") << 503 << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << qint64(3000);
        QTest::newRow("429, none") << 429 << QByteArray() << qint64(3000);
        QTest::newRow("503, 4 s") << 503 << QByteArray("4") << qint64(4000);
    }
    void retryAfterOnce()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(qint64, waitMs);
        Rig rig;
        FakeReply refused = FakeReply::stream(status, "text/html").chunk("<p>busy").hold(QStringLiteral("never"));
        // The null row sends no header at all, which is a different case from an empty one.
        if (!retryAfter.isNull())
            refused.header("Retry-After", retryAfter);
        // The refusal is given once, and the standing reply answers from the second request on.
        rig.server.on("GET", "/busy").replyOnce(refused).reply(FakeReply::bytes(200, "<p>Now.</p>", "text/html"));

        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/busy")));
        QCOMPARE(result.content, page(rig.site(QStringLiteral("/busy")), QStringLiteral("Now.")));
        QCOMPARE(rig.server.requestCount(), 2);
        // The list has exactly one entry, so the gate's usual gap between requests to one host is
        // not waited on top of the pause.
        QCOMPARE(rig.sleeps->waits, QList<qint64>{waitMs});
        rig.server.releaseAll();
    }

    void refusals_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("answer");
        // A template: arg returns a new string and leaves h as it is, so each row can fill in its
        // own status.
        const QString h = QStringLiteral("HTTP %1 from site.test");
        // Although 202 is a success status, it is reported as an error, because its body is not
        // the page that was asked for.
        QTest::newRow("202") << QList<int>{202}
                             << h.arg(202) + ": it sent a holding page for automated requests, not the content. Use "
                                             "another source.";
        // A status without advice of its own gives the bare line, as 500 does further down.
        QTest::newRow("204") << QList<int>{204} << h.arg(204);
        for (int s : {401, 403}) {
            QTest::newRow(qPrintable(QString::number(s)))
                << QList<int>{s}
                << h.arg(s) + ": the site refuses automated requests. Do not retry it; use another source, or the "
                              "browser tools if they are available.";
        }
        for (int s : {404, 410}) {
            QTest::newRow(qPrintable(QString::number(s)))
                << QList<int>{s}
                << h.arg(s) + ": there is no page at that address. Do not guess addresses; search for the page.";
        }
        // The first 429 is retried and the second is final. That is why the row lists two statuses
        // and expects two requests.
        QTest::newRow("429 twice") << QList<int>{429, 429}
                                   << h.arg(429) + ": it is limiting how often it can be asked. Leave this site alone "
                                                   "for a minute and use another source.";
        // The message follows the second answer; nothing of the 503 is left in it.
        QTest::newRow("503 then 404")
            << QList<int>{503, 404}
            << h.arg(404) + ": there is no page at that address. Do not guess addresses; search for the page.";
        QTest::newRow("500") << QList<int>{500} << h.arg(500);
    }
    void refusals()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, answer);
        Rig rig;
        FakeRoute &route = rig.server.on("GET", "/p");
        // Queues the statuses in order, one per expected request.
        for (int status : statuses)
            route.replyOnce(FakeReply::bytes(status, "<h1>Refused</h1>", "text/html"));
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/p")));
        QCOMPARE(result.content, QStringLiteral("Error: ") + answer);
        QVERIFY(result.isError);
        // One request per listed status. This also shows that 401, 403, 404, 410 and 500 are not
        // retried, as their rows list a single status.
        QCOMPARE(rig.server.requestCount(), statuses.size());
    }

    void contentKinds_data()
    {
        QTest::addColumn<QByteArray>("contentType"); // null: no Content-Type header
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // The content type is matched without regard to case.
        QTest::newRow("HTML by content type") << QByteArray("TEXT/HTML") << QByteArray("<p>A</p><p>B</p>") << "A\n\nB";
        // With no header the body decides: the doctype is recognised even behind line breaks and
        // spaces.
        QTest::newRow("HTML without content type")
            << QByteArray() << QByteArray("\n\n  <!DOCTYPE html><html><body><h2>Doc</h2></body></html>") << "## Doc";
        // Markup inside JSON is data and must come through unchanged, so the declared type wins
        // over what the body looks like.
        QTest::newRow("JSON as it is") << QByteArray("application/json") << QByteArray(R"({"a": "<b>x</b>"})")
                                       << R"({"a": "<b>x</b>"})";
        QTest::newRow("plain text") << QByteArray("text/plain") << QByteArray("  a  <b>\n") << "  a  <b>\n";
        // The byte E9 would open a three-byte UTF-8 sequence, but the exclamation mark cannot
        // continue it. The lone byte becomes one replacement character and the mark after it
        // survives.
        QTest::newRow("bad UTF-8 replaced") << QByteArray("text/plain") << QByteArray("caf\xe9!") << "caf\uFFFD!";
        // A page must not be able to end its own wrapper. A backslash is put between the bracket
        // and the slash, whatever the case of the word and even when the closing bracket is
        // missing; the letters keep their case.
        QTest::newRow("a closing marker stays inside")
            << QByteArray("text/plain") << QByteArray("notes </FETCHED_PAGE> and </fetched_page") 
            << "notes <\\/FETCHED_PAGE> and <\\/fetched_page";
    }
    void contentKinds()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        Rig rig;
        // Put together from single headers and a raw body, since FakeReply::bytes is given a
        // content type and one row needs a reply without any.
        FakeReply reply;
        if (!contentType.isNull())
            reply.header("Content-Type", contentType);
        reply.header("Content-Length", QByteArray::number(body.size())).raw(body);
        rig.server.on("GET", "/c").reply(reply);
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/c")));
        QCOMPARE(result.content, page(rig.site(QStringLiteral("/c")), text));
    }

    // The URL is an attribute value: a quote in it cannot end the attribute.
    void quoteInTheUrlAttribute()
    {
        Rig rig;
        rig.server.on("GET", "/q").reply(FakeReply::bytes(200, "ok", "text/plain"));
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/q?x=\"a\"&y=<b>")));
        // The quotes and angle brackets arrive percent-encoded, while the ampersand stays as it
        // is.
        QVERIFY2(result.content.startsWith(QStringLiteral("<fetched_page url=\"%1\" untrusted=\"true\">\n")
                                               .arg(rig.site(QStringLiteral("/q?x=%22a%22&y=%3Cb%3E")))),
                 qPrintable(result.content));
        // Two attributes with two quotes each, and the body "ok" has none. A fifth would mean that
        // the URL had brought its own.
        QCOMPARE(result.content.count(QLatin1Char('"')), 4);
    }

    void cutsToTheTokenBudget()
    {
        Rig rig(FakeHttpServer::Scheme::Http, 500);
        // The cut is at four characters per token, 500 × 4 = 2000, so 2002 bytes are just over it.
        rig.server.on("GET", "/long").reply(FakeReply::bytes(200, plainBody(2001 + 1), "text/plain"));
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/long")));
        QVERIFY(result.content.endsWith(QStringLiteral("\n…[truncated at 500 tokens]\n</fetched_page>")));
        // The wrapper, 2000 characters of text and the mark. The mark comes on top of the budget
        // and is not taken out of it.
        QCOMPARE(result.content.size(), page(rig.site(QStringLiteral("/long")), QString()).size() + 2000
                                            + QStringLiteral("\n…[truncated at 500 tokens]").size());
    }

    // A 5 MB body stops with the chunk that crossed 4,194,304 bytes.
    void bodyCap()
    {
        // A token budget this large is never reached by 5,000,000 characters, so the byte cap is
        // what does the cutting.
        Rig rig(FakeHttpServer::Scheme::Http, 10'000'000);
        const QByteArray body = plainBody(5'000'000);
        FakeReply reply = FakeReply::stream(200, "text/plain");
        // Gives 306 chunks. The last starts at 4,997,120 and has only 2,880 bytes, because mid
        // stops at the end of the array.
        for (qsizetype at = 0; at < body.size(); at += 16384)
            reply.chunk(body.mid(at, 16384));
        rig.server.on("GET", "/big").reply(reply);
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/big")));
        const qsizetype text = result.content.size() - page(rig.site(QStringLiteral("/big")), QString()).size();
        // The chunk that crosses the cap is kept whole, so the text is longer than the cap, by at
        // most the 65,536 allowed here. The text is plain ASCII, so its characters can be counted
        // as bytes.
        QVERIFY2(text > 4'194'304 && text <= 4'194'304 + 65536, qPrintable(QString::number(text)));
        QVERIFY(!result.isError);
    }

    // A 2 MB body that inflates to 2 GiB is cut at the cap while it inflates, like any large page.
    void gzipBombIsCutAtTheCap()
    {
        Rig rig;
        FakeReply reply = FakeReply::bytes(200, test::gzipBomb(2048), "text/plain");
        reply.header("Content-Encoding", "gzip");
        rig.server.on("GET", "/bomb").reply(reply);
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/bomb")));
        // The default budget of 6000 tokens at four characters each leaves 24000. The byte cap is
        // far above that and so leaves no trace in the result.
        QCOMPARE(result.content, page(rig.site(QStringLiteral("/bomb")),
                                      QString(24000, QLatin1Char('a')) + QStringLiteral("\n…[truncated at 6000 tokens]")));
    }

    // Sixteen deeply nested pages in one reply: their text is made on the content pool, so a project
    // tool and its log write answer while the pages wait there, and every pool is idle after.
    void deepPagesLeaveProjectToolsFree()
    {
        Rig rig;
        // The 400,000 open tags take about 2 MB, below the body cap, so the nesting arrives whole.
        // The x sits at the innermost level, where the expected text no longer reaches.
        const QByteArray nested = "<p>Top</p>" + QByteArray("<div>").repeated(400000) + "x";
        rig.server.on("GET", "/deep").reply(FakeReply::bytes(200, nested, "text/html"));
        TempDir project;
        project.write(QStringLiteral("a.txt"), "a");
        TempDir logs;
        const QString logRoot = logs.path();
        ToolRegistry registry({rig.tool, std::make_shared<ListFilesTool>(ProjectRoot(project.path()))}, {},
                              ToolLogStore([logRoot]() -> QCoro::Task<QString> { co_return logRoot; }));

        // The content pool's threads are all taken until the gate opens: the pages surely wait there.
        QSemaphore gate;
        const int lanes = contentPool()->maxThreadCount();
        // One blocker for each thread of the pool. They hold the semaphore by reference, so it has
        // to outlive them, and each needs one permit to end.
        for (int i = 0; i < lanes; ++i)
            (void)QtConcurrent::run(contentPool(), [&gate] { gate.acquire(); });
        // Queued is not yet running: until every blocker has its thread, a page could still find a
        // free one.
        QTRY_COMPARE(contentPool()->activeThreadCount(), lanes);

        // Sized once and not resized afterwards, because the coroutines keep pointers to its
        // elements.
        std::vector<std::optional<ToolResult>> pages(16);
        std::vector<QCoro::Task<>> running;
        // The captured reference lives in this named lambda, not in the coroutine's frame, so the
        // lambda must outlast the running tasks. The arguments are taken by value for the same
        // reason.
        const auto fetchPage = [&registry](QString url, QString id, std::optional<ToolResult> *out) -> QCoro::Task<> {
            // Named, not temporaries inside the co_await: GCC 12 destroys such temporaries twice.
            ToolCall call{std::move(id), QStringLiteral("fetch_url"), QStringLiteral("{\"url\":\"%1\"}").arg(url)};
            auto dispatched = registry.dispatch(std::move(call), ToolContext{});
            *out = co_await std::move(dispatched);
        };
        for (int i = 0; i < 16; ++i)
            running.push_back(fetchPage(rig.site(QStringLiteral("/deep")), QStringLiteral("f%1").arg(i), &pages[size_t(i)]));
        // All sixteen requests arrive while no page can be finished, so a page waiting for the
        // content pool does not keep its host's turn at the gate. The gaps between them pass on
        // the fake clock.
        QVERIFY(rig.server.waitForRequests(16, kWaitMs));

        ToolContext context;
        // The conversation and the call id name the log file looked for below: c1/l1.txt.
        context.conversationId = QStringLiteral("c1");
        const ToolResult listed =
            waitTask(registry.dispatch(ToolCall{QStringLiteral("l1"), QStringLiteral("list_files"), QStringLiteral("{}")}, context));
        QCOMPARE(listed.content, QStringLiteral("1 files under the project root:\na.txt  (1 B)"));
        QVERIFY(QFileInfo::exists(logRoot + QStringLiteral("/c1/l1.txt")));
        // No page may have a result yet; otherwise the listing would not have been answered while
        // the pages were waiting.
        for (const auto &p : pages)
            QVERIFY(!p.has_value());

        // One permit for each blocker. Only now can the queued page work get a thread.
        gate.release(lanes);
        for (const auto &p : pages) {
            QTRY_VERIFY_WITH_TIMEOUT(p.has_value(), kWaitMs);
            QVERIFY2(p->content.contains(QStringLiteral("Top") + ReadableText::kCutMark), qPrintable(p->content.left(300)));
        }
        // Polled, since a pool thread may still count as active for a moment after its result has
        // been delivered.
        QTRY_COMPARE(contentPool()->activeThreadCount(), 0);
        QTRY_COMPARE(toolPool()->activeThreadCount(), 0);
    }

    // A page whose call was given up while its text waited for the content pool costs nothing more.
    void givenUpPageIsNotRead()
    {
        Rig rig;
        rig.server.on("GET", "/deep").reply(FakeReply::bytes(200, "<p>Top</p>", "text/html"));
        QSemaphore gate;
        const int lanes = contentPool()->maxThreadCount();
        for (int i = 0; i < lanes; ++i)
            (void)QtConcurrent::run(contentPool(), [&gate] { gate.acquire(); });
        QTRY_COMPARE(contentPool()->activeThreadCount(), lanes);
        auto token = CancellationToken::create();
        std::optional<ToolResult> result;
        auto running = fetchInto(rig.tool, rig.site(QStringLiteral("/deep")), token, &result);
        // The request must have gone out before the cancel, or the test would only show a call
        // given up before it began.
        QVERIFY(rig.server.waitForRequests(1, kWaitMs));
        // The cancel has to come before the release: with all threads still taken, the page's text
        // cannot have been made yet.
        token->cancel();
        gate.release(lanes);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitMs);
        QCOMPARE(result->content, QStringLiteral("Error: Cancelled."));
        QTRY_COMPARE(contentPool()->activeThreadCount(), 0);
    }

    void lateHeadersTimeOut()
    {
        FetchLimits limits;
        // Shortened because the headers never come and the test has to sit out this limit.
        limits.head = std::chrono::milliseconds(300);
        Rig rig(FakeHttpServer::Scheme::Http, 6000, limits);
        rig.server.on("GET", "/slow").reply(FakeReply::never(QStringLiteral("slow")));
        const ToolResult result = rig.fetch(rig.site(QStringLiteral("/slow")));
        // The message names the host only, without port or path.
        QCOMPARE(result.content, QStringLiteral("Error: Timed out fetching site.test."));
        rig.server.releaseAll();
    }

    // A page that cannot be had is told about in words about the site, never about the model server's
    // network or engine.
    void connectionFailuresSpeakOfTheSite_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("closedPort");
        QTest::addColumn<QString>("expected");
        // In this row the URL points to a port where nobody listens, so the fake server is not
        // involved.
        QTest::newRow("refused") << "/page" << true
                                 << "Error: Could not fetch site.test: the site could not be reached (Connection refused).";
        QTest::newRow("hung up") << "/gone" << false
                                 << "Error: Could not fetch site.test: the site closed the connection before the page "
                                    "arrived (Connection closed).";
    }
    void connectionFailuresSpeakOfTheSite()
    {
        QFETCH(QString, path);
        QFETCH(bool, closedPort);
        QFETCH(QString, expected);
        Rig rig;
        rig.server.on("GET", "/gone").reply(FakeReply::hangUp());
        QString url = rig.site(path);
        const ClosedPort closed;
        if (closedPort) {
            QVERIFY(closed.isValid());
            url = QStringLiteral("http://site.test:%1%2").arg(closed.port()).arg(path);
        }
        const ToolResult result = rig.fetch(url);
        QCOMPARE(result.content, expected);
        QVERIFY(result.isError);
        QVERIFY(!result.content.contains(QLatin1String("Tailscale")));
        QVERIFY(!result.content.contains(QLatin1String("engine")));
    }

    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("answer");
        const QString full = QStringLiteral("Error: A full http(s) URL is required.");
        QTest::newRow("no scheme") << "site.test/page" << full;
        // Spaces alone count as no URL and get the same answer as a missing scheme.
        QTest::newRow("blank") << "  " << full;
        QTest::newRow("ftp") << "ftp://site.test/f" << "Error: Only http and https URLs are allowed.";
        // testLookup does not know this host, so the answer shows that results pages are turned
        // away before any lookup.
        QTest::newRow("results page")
            << "https://www.google.co.uk/search?q=korvane"
            << "Error: fetch_url cannot read a search engine's results page: they refuse automated requests. Use the "
               "web_search tool to search, then fetch_url on a result.";
        // The URL itself passes, and the call ends at the lookup.
        QTest::newRow("unknown name") << "https://nowhere.test/" << "Error: Could not resolve nowhere.test: Host not found";
    }
    void refusedBeforeAnyRequest()
    {
        QFETCH(QString, url);
        QFETCH(QString, answer);
        Rig rig;
        QCOMPARE(rig.fetch(url).content, answer);
        QCOMPARE(rig.server.requestCount(), 0);
    }

    void searchResultsPages_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("results");
        QTest::newRow("duckduckgo query") << "https://duckduckgo.com/?q=x" << true;
        // The same host without a query is an ordinary page; the q parameter makes the difference.
        QTest::newRow("duckduckgo home") << "https://duckduckgo.com/" << false;
        QTest::newRow("duckduckgo html") << "https://html.duckduckgo.com/html/" << true;
        QTest::newRow("duckduckgo lite") << "https://lite.duckduckgo.com/" << true;
        QTest::newRow("google search") << "https://www.google.com/search?q=x" << true;
        // Country endings count too, with two parts as here or with one.
        QTest::newRow("google country") << "https://google.co.uk/search" << true;
        // For this host the path decides: a q parameter on the home page is not enough.
        QTest::newRow("google home with q") << "https://www.google.de/?q=x" << false;
        // The name has to match as a whole label, not as the end of a longer one.
        QTest::newRow("not google") << "https://notgoogle.com/search" << false;
        QTest::newRow("google with digits") << "https://google.c0m/search" << false;
        QTest::newRow("bing") << "https://www.bing.com/search?q=x" << true;
        QTest::newRow("bing home") << "https://www.bing.com/?q=x" << false;
        QTest::newRow("brave") << "https://search.brave.com/" << true;
        QTest::newRow("brave site") << "https://brave.com/search" << false;
        QTest::newRow("yahoo") << "https://search.yahoo.com/search?p=x" << true;
        QTest::newRow("startpage query") << "https://www.startpage.com/do/search?query=x" << true;
        QTest::newRow("startpage home") << "https://www.startpage.com/" << false;
        QTest::newRow("ecosia") << "https://www.ecosia.org/search?q=x" << true;
        QTest::newRow("yandex") << "https://yandex.com/search/?p=x" << true;
        QTest::newRow("qwant") << "https://www.qwant.com/?q=x" << true;
        QTest::newRow("qwant other parameter") << "https://www.qwant.com/?t=web" << false;
        QTest::newRow("a page") << "https://example.org/search?q=x" << false;
        // QUrl lowers the host by itself but leaves the path alone, so this row also needs a path
        // comparison that ignores case.
        QTest::newRow("capitals") << "https://WWW.GOOGLE.COM/SEARCH?q=x" << true;
    }
    void searchResultsPages()
    {
        QFETCH(QString, url);
        QFETCH(bool, results);
        QCOMPARE(FetchUrlTool::isSearchResultsPage(QUrl(url)), results);
    }

    // Over TLS the connection goes to 127.0.0.1, yet the certificate must be one for site.test.
    void tlsChecksTheName()
    {
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
        // Applies to the whole process, hence the call at the end that takes it back. It must come
        // before the first connection.
        TestCa::trustGlobally();
        {
            Rig rig(FakeHttpServer::Scheme::Https);
            const auto [certificate, key] = TestCa::instance().certificateFor(QStringLiteral("site.test"));
            QVERIFY(!certificate.isNull());
            // Replaces the default certificate, which does not name site.test, before the tool
            // connects.
            rig.server.setCertificate(certificate, key);
            rig.server.on("GET", "/secure").reply(FakeReply::bytes(200, "<p>Secret page.</p>", "text/html"));
            const ToolResult result = rig.fetch(rig.site(QStringLiteral("/secure")));
            QCOMPARE(result.content, page(rig.site(QStringLiteral("/secure")), QStringLiteral("Secret page.")));
            QVERIFY(rig.server.lastRequest().tls);
            QCOMPARE(rig.server.lastRequest().header("Host"), QStringLiteral("site.test:%1").arg(rig.server.port()).toUtf8());
        }
        {
            // The default certificate names localhost and 127.0.0.1, the address connected to, but not site.test.
            Rig rig(FakeHttpServer::Scheme::Https);
            rig.server.on("GET", "/secure").reply(FakeReply::bytes(200, "<p>Secret page.</p>", "text/html"));
            const ToolResult result = rig.fetch(rig.site(QStringLiteral("/secure")));
            // Only the start is compared, because the bracket goes on with the reason for the
            // failure.
            QVERIFY2(result.content.startsWith(
                         QStringLiteral("Error: Could not fetch site.test: the secure connection to the site failed (")),
                     qPrintable(result.content));
            QVERIFY(!result.content.contains(QLatin1String("Tailscale")));
            // The handshake fails before any HTTP request is sent, so the server has nothing to
            // count.
            QCOMPARE(rig.server.requestCount(), 0);
        }
        TestCa::untrustGlobally();
    }

    // The token stops a request in flight and a wait at the host gate.
    void cancelStopsRequestAndGateWait()
    {
        Rig rig;
        rig.server.on("GET", "/held").reply(FakeReply::never(QStringLiteral("held")));
        auto firstToken = CancellationToken::create();
        auto secondToken = CancellationToken::create();
        std::optional<ToolResult> first, second;
        auto a = fetchInto(rig.tool, rig.site(QStringLiteral("/held")), firstToken, &first);
        // Makes sure the first call holds the host before the second starts; otherwise it would be
        // open which of them waits.
        QVERIFY(rig.server.waitForRequests(1, kWaitMs));
        auto b = fetchInto(rig.tool, rig.site(QStringLiteral("/held")), secondToken, &second);

        secondToken->cancel(); // waiting behind the first at the gate
        QTRY_VERIFY_WITH_TIMEOUT(second.has_value(), kWaitMs);
        QCOMPARE(second->content, QStringLiteral("Error: Cancelled."));
        // Giving up the waiting call leaves the running one alone, and the count of one shows that
        // the second never reached the server.
        QVERIFY(!first.has_value());
        QCOMPARE(rig.server.requestCount(), 1);

        firstToken->cancel(); // in flight: the connection is dropped
        QTRY_VERIFY_WITH_TIMEOUT(first.has_value(), kWaitMs);
        QCOMPARE(first->content, QStringLiteral("Error: Cancelled."));
        // The result alone could come back while the connection stayed open, so the server's side
        // is checked as well.
        QVERIFY(rig.server.waitForClientDisconnects(1, kWaitMs));
    }
};

// A QCoreApplication is enough here, as the tests need an event loop but no windows. The include
// after it is required because a class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestFetchUrlTool)
#include "tst_fetch_url_tool.moc"
