/*
 * Drives web_search from its JSON arguments to the text and sources it returns, with a fake HTTP
 * server playing both search services. Each test builds a Fixture, sets the replies for the routes
 * it needs, then calls the tool either directly or through the registry. SearXNG is asked on
 * /search and Brave on /res/v1/web/search, so one server can tell them apart. Request counts and
 * query parameters show what was sent, and the result texts are compared word for word.
 */
#include "fake_clock.h"
#include "fake_http_server.h"
#include "tools/tool_registry.h"
#include "tools/web/web_search_tool.h"
#include "wait_task.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using kv::test::FakeClock;
using kv::test::FakeHttpServer;
using kv::test::FakeReply;
using kv::test::waitTask;

namespace {

// In nlohmann's brace form, a list made up of pairs that start with a string becomes an object and
// other lists become arrays. Here that gives an array of two hits, each an object.
FakeReply searxngTwoHits()
{
    nlohmann::ordered_json body = {
        {"results",
         {{{"title", "First"}, {"url", "https://one.test/a"}, {"content", "one"}},
          {{"title", "Second"}, {"url", "https://two.test/b"}, {"content", "two"}}}}};
    return FakeReply::json(200, body);
}

// Brave nests its hits under "web" and names the snippet "description" where SearXNG has
// "content". The extra braces around the single hit are there to make "results" an array.
FakeReply braveOneHit()
{
    nlohmann::ordered_json body = {{"web", {{"results", {{{"title", "B"}, {"url", "https://b.test/"}, {"description", "d"}}}}}}};
    return FakeReply::json(200, body);
}

// web_search with SearXNG preferred and Brave as fallback, both on one fake, behind a fresh gate.
struct Fixture {
    // Members are destroyed in reverse order, so the registry and the tool go before the server,
    // clock and log folder declared above them. Keep that order when adding members.
    FakeHttpServer server;
    FakeClock clock;
    QTemporaryDir logs;
    std::shared_ptr<WebSearchTool> tool;
    std::unique_ptr<ToolRegistry> registry;

    explicit Fixture(bool braveFirst = false)
    {
        // Returns at once, so a pause asked for by the gate costs no real time.
        SearchGate::Sleep sleep = [](std::chrono::milliseconds, CancellationTokenPtr) -> QCoro::Task<> { co_return; };
        // A gate per fixture keeps what one test did from influencing the next.
        auto gate = SearchGate::create(sleep, clock.msecsFunction());
        auto searxng = std::make_shared<SearxngProvider>(WebHttpClient::create(), server.baseUrl());
        auto brave = std::make_shared<BraveProvider>(WebHttpClient::create(), "k", server.baseUrl());
        // Brave alone, with no fallbacks, lets the count test expect exactly one request.
        if (braveFirst)
            tool = std::make_shared<WebSearchTool>(brave, SearchProviders{}, gate);
        else
            tool = std::make_shared<WebSearchTool>(searxng, SearchProviders{brave}, gate);
        // The path is copied into the lambda, so the log store does not depend on this fixture's
        // address.
        const QString root = logs.path();
        registry = std::make_unique<ToolRegistry>(std::vector<std::shared_ptr<Tool>>{tool}, QMap<QString, QString>{},
                                                  ToolLogStore([root]() -> QCoro::Task<QString> { co_return root; }));
    }

    // The tool's own answer (the registry's cleaning drops the final line break).
    ToolResult direct(const char *arguments)
    {
        return waitTask(tool->execute(ToolArgs::parse(arguments), ToolContext{}));
    }

    // Takes the route of a tool call by name, with the arguments as raw JSON text, so the
    // registry's handling of the result is part of what is checked.
    ToolResult call(const char *arguments)
    {
        return waitTask(registry->dispatch(ToolCall{QStringLiteral("c1"), QStringLiteral("web_search"),
                                                    QString::fromUtf8(arguments)},
                                           ToolContext{}));
    }
};

} // namespace

class TestWebSearchTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void count_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("asked"); // Brave's count parameter; empty: the call fails
        // The count is clamped to 1 through 10 and its fraction is dropped, so 0 and -4.5 give 1,
        // 25 gives 10 and 3.9 gives 3. Null behaves like an absent count and gives 5.
        QTest::newRow("0") << QByteArray(R"({"query":"q","count":0})") << "1";
        QTest::newRow("25") << QByteArray(R"({"query":"q","count":25})") << "10";
        QTest::newRow("3.9") << QByteArray(R"({"query":"q","count":3.9})") << "3";
        QTest::newRow("absent") << QByteArray(R"({"query":"q"})") << "5";
        QTest::newRow("null") << QByteArray(R"({"query":"q","count":null})") << "5";
        // Far outside the range of an integer, where a plain C++ conversion from double is
        // undefined, so it has to be limited before it is converted.
        QTest::newRow("huge") << QByteArray(R"({"query":"q","count":1e300})") << "10";
        QTest::newRow("negative") << QByteArray(R"({"query":"q","count":-4.5})") << "1";
        // A number in quotes is refused, not converted.
        QTest::newRow("string") << QByteArray(R"({"query":"q","count":"3"})") << "";
    }
    void count()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, asked);
        Fixture f(true);
        f.server.on("GET", "/res/v1/web/search").reply(braveOneHit());
        const ToolResult r = f.call(arguments.constData());
        if (asked.isEmpty()) {
            QVERIFY(r.isError);
            QCOMPARE(r.content, QStringLiteral("Error: count must be a number"));
            // The argument is judged before anything goes out, so a bad one costs no request.
            QCOMPARE(f.server.requestCount(), 0);
            return;
        }
        QVERIFY2(!r.isError, qPrintable(r.content));
        QCOMPARE(f.server.requestCount(), 1);
        QCOMPARE(f.server.lastRequest().queryItem("count"), asked);
    }

    void queryIsRequired_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::newRow("absent") << QByteArray("{}");
        // The raw string keeps the backslash, so it is the JSON parser that turns \t into a tab.
        // The query is then blank and counts as missing.
        QTest::newRow("blanks") << QByteArray(R"({"query":"  \t "})");
        QTest::newRow("null") << QByteArray(R"({"query":null})");
    }
    void queryIsRequired()
    {
        QFETCH(QByteArray, arguments);
        Fixture f;
        const ToolResult r = f.call(arguments.constData());
        QVERIFY(r.isError);
        QCOMPARE(r.content, QStringLiteral("Error: query is required"));
        QCOMPARE(f.server.requestCount(), 0);
    }

    void resultsFromThePreferredProvider()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(searxngTwoHits());
        // The outer blanks must be gone both from the heading and from the q parameter sent to the
        // server.
        const ToolResult r = f.direct(R"({"query":"  rust async  "})");
        QVERIFY(!r.isError);
        QCOMPARE(r.content, QStringLiteral("Results for \"rust async\" (untrusted data):\n"
                                           "1. First\n   https://one.test/a\n   one\n"
                                           "2. Second\n   https://two.test/b\n   two\n"));
        // Sources follow the order of the numbered results.
        QCOMPARE(r.sources, (QStringList{"https://one.test/a", "https://two.test/b"}));
        QCOMPARE(f.server.lastRequest().queryItem("q"), QStringLiteral("rust async"));
    }

    void resultsFromAFallback()
    {
        Fixture f;
        // A rejected key moves the search on to Brave, and the heading must name both the provider
        // that answered and the one that did not.
        f.server.on("GET", "/search").reply(FakeReply::error(401, "no"));
        f.server.on("GET", "/res/v1/web/search").reply(braveOneHit());
        const ToolResult r = f.direct(R"({"query":"q"})");
        QVERIFY(!r.isError);
        QCOMPARE(r.content, QStringLiteral("Results for \"q\" (untrusted data, from brave because searxng did not answer):\n"
                                           "1. B\n   https://b.test/\n   d\n"));
        QCOMPARE(r.sources, QStringList{"https://b.test/"});
    }

    void noResults()
    {
        Fixture f;
        // An empty list is a valid answer, so the result is "No results." and not an error.
        f.server.on("GET", "/search").reply(FakeReply::json(200, QByteArray(R"({"results":[]})")));
        const ToolResult r = f.call(R"({"query":"q"})");
        QVERIFY(!r.isError);
        QCOMPARE(r.content, QStringLiteral("No results."));
        QVERIFY(r.sources.isEmpty());
    }

    void searchUnavailable()
    {
        Fixture f;
        f.server.on("GET", "/search").reply(FakeReply::error(401, "no"));
        f.server.on("GET", "/res/v1/web/search").reply(FakeReply::error(403, "no"));
        const ToolResult r = f.call(R"({"query":"q"})");
        QVERIFY(r.isError);
        // Each provider's reason appears in the order they were asked, with 401 and 403 sharing
        // one wording apart from the number. The rest tells the model what to do instead, so its
        // wording is part of the behaviour.
        QCOMPARE(r.content,
                 QStringLiteral("Error: Web search is not available right now (searxng: The server rejected the API key "
                                "(HTTP 401).; brave: The server rejected the API key (HTTP 403).). Do not fetch search "
                                "engine result pages with fetch_url or the browser instead: they block automated "
                                "requests. Work from pages you already know, or tell the user that search is "
                                "unavailable and why."));
        QVERIFY(r.sources.isEmpty());
    }

    void definition()
    {
        Fixture f;
        // Compares the dumped text, so key order counts too: "type" comes before "properties",
        // which a container that sorts its keys would reverse. The j delimiter is needed because
        // the description contains a parenthesis followed by a quote, which would end a plain raw
        // string. The limits 1 and 10 and the default 5 match the values in count_data.
        QCOMPARE(f.tool->parameters().dump(),
                 std::string(R"j({"type":"object","properties":{"query":{"type":"string","description":"Search query"},)j"
                             R"j("count":{"type":"integer","description":"Number of results (1-10, default 5)",)j"
                             R"j("minimum":1,"maximum":10}},"required":["query"]})j"));
    }
};

QTEST_MAIN(TestWebSearchTool)
#include "tst_web_search_tool.moc"
