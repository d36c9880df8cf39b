/*
 * Checks the search providers one by one against local servers: the request each sends, how a
 * reply becomes a list of results, and which exception a failure turns into. The two table tests
 * pair a data slot with a slot that runs once for each row; the parse table calls the static
 * parsers directly, while the other tests mostly go through search(). No gate sits in between, so
 * a search sends a single request, and replies scripted with replyOnce are used up in the order
 * they were added. That makes the order of calls matter in those tests.
 */
#include "core/client/connection_errors.h"
#include "fake_http_server.h"
#include "tools/web/search_providers.h"
#include "wait_task.h"

#include <QTcpServer>
#include <QTest>

using namespace kv;
using namespace std::chrono_literals;
using kv::test::FakeHttpServer;
using kv::test::FakeReply;
using kv::test::waitTask;

// Makes the list known to the meta-type system, through which test tables store their columns. The
// macro has to stand outside all namespaces.
Q_DECLARE_METATYPE(QList<kv::SearchResult>)

namespace {

using Results = QList<SearchResult>;

// JSON written with single quotes, to keep the tables readable.
QByteArray j(const char *text)
{
    // Replaces each single quote, so a value in these tables cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

// The doubled backslash leaves the two characters \n for the JSON parser to turn into a line
// break. A real line break inside a JSON string would be a parse error.
const QByteArray kSearxngHits = j("{'results':[{'title':' One ','url':'https://one.test/','content':'  first\\n'}]}");

// Brave and Tavily are built directly to point them at the fake server, and they ignore basePath.
// Any other id gives SearXNG through the factory, which takes the base address as text, so odd
// endings of it are tested too; the key is ignored there.
std::shared_ptr<const SearchProvider> providerFor(const QString &id, const FakeHttpServer &server, const QString &key,
                                                  const QString &basePath = QString())
{
    auto client = WebHttpClient::create();
    if (id == "brave")
        return std::make_shared<BraveProvider>(client, key, server.baseUrl());
    if (id == "tavily")
        return std::make_shared<TavilyProvider>(client, key, server.baseUrl());
    return SearchProvider::create(client, "searxng",
                                  {.searxngBaseUrl = server.baseUrl().toString() + basePath});
}

} // namespace

class TestSearchProviders : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What each backend is sent, byte for byte, with a query that breaks naive encoding.
    void requests_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<QByteArray>>("headers"); // name, value, name, value …
        QTest::addColumn<QByteArray>("body");

        // A bare + in a query string is commonly read as a blank, so "c++" has to arrive as
        // c%2B%2B or the search would be for "c".
        const QString searxQuery = "q=c%2B%2B&format=json&safesearch=1";
        const QList<QByteArray> accept{"Accept", "application/json"};
        QTest::newRow("searxng bare") << "searxng" << "" << "" << 5 << "GET" << "/search" << searxQuery << accept
                                      << QByteArray();
        // The slash of the base address and that of the path must not add up to "//search".
        QTest::newRow("searxng trailing slash")
            << "searxng" << "/" << "" << 5 << "GET" << "/search" << searxQuery << accept << QByteArray();
        QTest::newRow("searxng /searx/")
            << "searxng" << "/searx/" << "" << 5 << "GET" << "/searx/search" << searxQuery << accept << QByteArray();
        // The base address brings its own q. Keeping it would send two of them, so the whole old
        // query is thrown away and just the path /searx stays.
        QTest::newRow("searxng base query dropped")
            << "searxng" << "/searx?lang=de&q=old" << "" << 5 << "GET" << "/searx/search" << searxQuery << accept
            << QByteArray();
        QTest::newRow("brave") << "brave" << "" << "bk" << 3 << "GET" << "/res/v1/web/search" << "q=c%2B%2B&count=3"
                               << QList<QByteArray>{"Accept", "application/json", "X-Subscription-Token", "bk"}
                               << QByteArray();
        // Counts are brought into the range 1 to 20: 25 is sent as 20 here and 0 as 1 in the next
        // row. An empty key still sends the header, with an empty value.
        QTest::newRow("brave count above 20, empty key")
            << "brave" << "" << "" << 25 << "GET" << "/res/v1/web/search" << "q=c%2B%2B&count=20"
            << QList<QByteArray>{"Accept", "application/json", "X-Subscription-Token", ""} << QByteArray();
        QTest::newRow("brave count below 1")
            << "brave" << "" << "bk" << 0 << "GET" << "/res/v1/web/search" << "q=c%2B%2B&count=1"
            << QList<QByteArray>{"X-Subscription-Token", "bk"} << QByteArray();
        // Here the query travels in the JSON body, so its plus signs stay as they are and the
        // address has no query. The body is compared as bytes, so the order of its fields counts.
        QTest::newRow("tavily") << "tavily" << "" << "tk" << 7 << "POST" << "/search" << ""
                                << QList<QByteArray>{"Content-Type", "application/json", "Authorization", "Bearer tk"}
                                << j("{'query':'c++','max_results':7,'search_depth':'basic'}");
        // The fake trims header values, so "Bearer " arrives as "Bearer".
        QTest::newRow("tavily empty key, count above 20")
            << "tavily" << "" << "" << 30 << "POST" << "/search" << ""
            << QList<QByteArray>{"Authorization", "Bearer"}
            << j("{'query':'c++','max_results':20,'search_depth':'basic'}");
    }
    void requests()
    {
        QFETCH(QString, provider);
        QFETCH(QString, basePath);
        QFETCH(QString, key);
        QFETCH(int, count);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(QByteArray, body);

        FakeHttpServer server;
        // The body holds an empty list in both places where the providers look, so one reply suits
        // them all. As a fallback it also answers a wrong path, which then shows up as a clear
        // mismatch below and not as a failed search.
        server.setFallback(FakeReply::json(200, j("{'results':[],'web':{'results':[]}}")));
        const auto p = providerFor(provider, server, key, basePath);
        QCOMPARE(p->id(), provider);
        const Results results = waitTask(p->search("c++", count));
        QVERIFY(results.isEmpty());

        QCOMPARE(server.requestCount(), 1);
        const auto seen = server.lastRequest();
        QCOMPARE(seen.method, method);
        QCOMPARE(seen.path, path);
        QCOMPARE(seen.query, query);
        // The list alternates name and value, so the index moves by two. Headers that are sent but
        // not listed do not fail the row.
        for (qsizetype i = 0; i + 1 < headers.size(); i += 2) {
            // Presence is checked on its own because a row may expect an empty value, which a
            // missing header could look like.
            QVERIFY2(seen.hasHeader(headers[i]), headers[i].constData());
            QCOMPARE(seen.header(headers[i]), headers[i + 1]);
        }
        QCOMPARE(seen.body, body);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count");
        QTest::addColumn<Results>("expected");

        // The url keeps its outer blanks while title and content lose theirs.
        QTest::newRow("searxng trims title and content, keeps url")
            << "searxng"
            << j("{'results':[{'title':' T ','url':' https://a.test/ ','content':'\\n c \\t'}]}") << 5
            << Results{{"T", " https://a.test/ ", "c"}};
        // \r\n counts as one break and gives one blank, but two \n in a row give two, hence the
        // double blank before "five".
        QTest::newRow("searxng snippet line breaks become blanks")
            << "searxng"
            << j("{'results':[{'title':'T','url':'u','content':'one\\ntwo\\r\\nthree\\rfour\\n\\nfive'}]}") << 5
            << Results{{"T", "u", "one two three four  five"}};
        // Of four entries one survives: a url is required, while a null title becomes an empty
        // string. The bare 7 is no object and is passed over without an error.
        QTest::newRow("searxng drops null and absent url, empty title")
            << "searxng"
            << j("{'results':[{'title':'x','url':null},{'title':'y'},{'url':'https://b.test/','title':null},7]}")
            << 5 << Results{{"", "https://b.test/", ""}};
        QTest::newRow("searxng cut to count")
            << "searxng"
            << j("{'results':[{'url':'1'},{'url':'2'},{'url':'3'},{'url':'4'}]}") << 3
            << Results{{"", "1", ""}, {"", "2", ""}, {"", "3", ""}};
        // Numbers are accepted where text is expected and written out, so a url of 5 becomes "5".
        QTest::newRow("searxng text form of numbers") << "searxng" << j("{'results':[{'url':5,'title':1.5}]}")
                                                      << 5 << Results{{"1.5", "5", ""}};
        QTest::newRow("results not a list") << "searxng" << j("{'results':{'url':'x'}}") << 5 << Results{};
        // Valid JSON of the wrong shape gives an empty list. Text that is not JSON at all throws
        // instead, as failures() shows.
        QTest::newRow("document not an object") << "tavily" << j("[{'url':'x'}]") << 5 << Results{};
        // Unlike SearXNG, Brave's texts keep their outer blanks. An empty url drops the entry just
        // as a missing one does.
        QTest::newRow("brave untrimmed, empty and missing url dropped")
            << "brave"
            << j("{'web':{'results':[{'title':' B ','url':'https://b.test/','description':' d '},{'title':'n','url':''},{'title':'m'},{'title':null,'url':'u','description':null}]}}")
            << 5 << Results{{" B ", "https://b.test/", " d "}, {"", "u", ""}};
        QTest::newRow("brave needs web") << "brave" << j("{'results':[{'url':'x'}]}") << 5 << Results{};
        QTest::newRow("brave web not an object") << "brave" << j("{'web':[1]}") << 5 << Results{};
        QTest::newRow("tavily content as snippet, cut to count")
            << "tavily"
            << j("{'results':[{'title':' T ','url':'u1','content':' c '},{'url':'u2'},{'url':'u3'}]}") << 2
            << Results{{" T ", "u1", " c "}, {"", "u2", ""}};
    }
    void parse()
    {
        QFETCH(QString, provider);
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        QFETCH(Results, expected);
        Results got;
        if (provider == "searxng")
            got = SearxngProvider::parse(body, count);
        else if (provider == "brave")
            got = BraveProvider::parse(body, count);
        else
            got = TavilyProvider::parse(body, count);
        QCOMPARE(got, expected);
    }

    void searxngEngineReports()
    {
        // An entry is read as name and reason: ['B'] has no reason and gives "B", [1,2,3] gives
        // "1: 2" with the third value ignored. The empty list and the plain string 'C' are left
        // out.
        QCOMPARE(SearxngProvider::unresponsiveEngines(j("{'unresponsive_engines':[['A','R'],['B'],[],'C',[1,2,3]]}")),
                 (QStringList{"A: R", "B", "1: 2"}));
        QCOMPARE(SearxngProvider::unresponsiveEngines("not json"), QStringList());

        FakeHttpServer server;
        // Two empty result lists are told apart: with engine reports the search throws, without
        // them it succeeds with nothing found.
        server.on("GET", "/search")
            .replyOnce(FakeReply::json(200, j("{'results':[],'unresponsive_engines':[['A','R'],['B']]}")))
            .replyOnce(FakeReply::json(200, j("{'results':[]}")))
            .reply(FakeReply::json(200, kSearxngHits));
        const auto p = providerFor("searxng", server, {});
        try {
            (void)waitTask(p->search("q", 5));
            QFAIL("no failure");
        } catch (const SearchUnavailable &e) {
            QCOMPARE(e.message(), QStringLiteral("SearXNG's search engines are not answering (A: R; B)"));
        }
        QCOMPARE(waitTask(p->search("q", 5)), Results{});
        QCOMPARE(waitTask(p->search("q", 5)), (Results{{"One", "https://one.test/", "first"}}));
    }

    void failures()
    {
        FakeHttpServer server;
        server.on("GET", "/res/v1/web/search")
            .replyOnce(FakeReply::error(401, "bad key"))
            .replyOnce(FakeReply::error(500, "engine broke"))
            .replyOnce(FakeReply::error(429, "slow down"))
            .replyOnce(FakeReply::bytes(200, "<html>not json</html>", "text/html"));
        const auto brave = providerFor("brave", server, "k");

        // Returns the failure as a value so that its kind, status and message can be checked in
        // turn. Each call uses up one scripted reply, and an empty optional means the search
        // succeeded.
        const auto failureOf = [&]() -> std::optional<ConnectionException> {
            try {
                (void)waitTask(brave->search("q", 5));
            } catch (const ConnectionException &e) {
                return e;
            }
            return std::nullopt;
        };
        auto e = failureOf();
        QVERIFY(e);
        QCOMPARE(e->kind(), ConnectionErrorKind::unauthorized);
        // The server's own text "bad key" is left out for a 401, while the 500 below carries
        // "engine broke" in its message.
        QCOMPARE(e->message(), QStringLiteral("The server rejected the API key (HTTP 401)."));
        e = failureOf();
        QVERIFY(e);
        QCOMPARE(e->kind(), ConnectionErrorKind::http);
        QCOMPARE(e->statusCode(), 500);
        QCOMPARE(e->message(), QStringLiteral("HTTP 500 from 127.0.0.1: engine broke"));
        e = failureOf();
        QVERIFY(e);
        QCOMPARE(e->kind(), ConnectionErrorKind::http);
        // A 429 has no kind of its own, so callers have to tell it from other HTTP errors by the
        // status code.
        QCOMPARE(e->statusCode(), 429);
        // A parse error is not a ConnectionException and would pass straight through failureOf, so
        // this call is made directly.
        QVERIFY_THROWS_EXCEPTION(nlohmann::ordered_json::parse_error, (void)waitTask(brave->search("q", 5)));
    }

    // The connection limit covers a TLS handshake that never ends; a slow answer hits the request limit.
    void timeLimits()
    {
        // Takes connections but never writes a byte, so the client's TLS handshake gets no answer.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const auto tls = SearchProvider::create(
            std::make_shared<WebHttpClient>(300ms), "searxng",
            {.searxngBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())});
        try {
            (void)waitTask(tls->search("q", 5));
            QFAIL("no failure");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.kind(), ConnectionErrorKind::timeout);
        }

        FakeHttpServer server;
        server.on("GET", "/search").reply(FakeReply::never("n"));
        // The connection succeeds this time and the reply is what never comes, so the 300 ms are
        // given to the provider and not to the client.
        const SearxngProvider slow(WebHttpClient::create(), server.baseUrl(), 300ms);
        try {
            (void)waitTask(slow.search("q", 5));
            QFAIL("no failure");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.kind(), ConnectionErrorKind::timeout);
        }
        // A caller's shorter share wins over the provider's own limit.
        const SearxngProvider patient(WebHttpClient::create(), server.baseUrl(), 60s);
        // Without the limit in the call this search would run for the provider's full 60 s.
        try {
            (void)waitTask(patient.search("q", 5, {.limit = 300ms}));
            QFAIL("no failure");
        } catch (const ConnectionException &e) {
            QCOMPARE(e.kind(), ConnectionErrorKind::timeout);
        }
        // Both timed-out searches were given a reply that never ends, so the server lets go of
        // them before it is destroyed.
        server.releaseAll();
    }

    void createPicksByName()
    {
        auto client = WebHttpClient::create();
        QCOMPARE(SearchProvider::create(client, "brave")->id(), QStringLiteral("brave"));
        QCOMPARE(SearchProvider::create(client, "tavily")->id(), QStringLiteral("tavily"));
        // An unknown name is no error but falls back to SearXNG.
        QCOMPARE(SearchProvider::create(client, "bing")->id(), QStringLiteral("searxng"));
        // The port of the base address is kept, and a blank is written as %20, not as a plus sign.
        QCOMPARE(SearxngProvider::searchUrl(QUrl("http://localhost:8888"), "a b").toEncoded(),
                 QByteArray("http://localhost:8888/search?q=a%20b&format=json&safesearch=1"));
        // A blank is not allowed in a host name. The bad address is refused when the provider is
        // created, before a search is tried.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 (void)SearchProvider::create(client, "searxng", {.searxngBaseUrl = "http://a b/"}));
    }
};

QTEST_MAIN(TestSearchProviders)
#include "tst_search_providers.moc"
