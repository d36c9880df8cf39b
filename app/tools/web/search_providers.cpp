/*
 * Turns a query into one HTTP request for the chosen backend and its JSON answer into title, url
 * and snippet hits. Each search() builds a WebRequest, passes it to answerBody(), which throws
 * unless the status is 200, and gives the body to its own static parse(), which finds the hits
 * through hitList(). JSON of an unexpected shape gives an empty list, while a body that is not
 * JSON throws. SearXNG alone reads an empty answer a second time, to tell "no hits" from "engines
 * did not answer". The methods are const and keep nothing between searches, so retries and spacing
 * are left to the caller.
 */
#include "tools/web/search_providers.h"

#include "core/client/connection_errors.h"
#include "core/client/tool_args.h"

#include <algorithm>
#include <stdexcept>

namespace kv {

namespace {

using Json = nlohmann::ordered_json;

// Bounds only the number asked of the backend: 0 asks for 1, 50 asks for 20. The parsers still
// stop at the caller's own count, so a count of 0 sends a request and returns no hits.
int clampedCount(int count)
{
    return std::clamp(count, 1, 20);
}

// A call can shorten the provider's limit but never extend it: with 20000 ms of its own, a call
// limit of 5000 gives 5000 and one of 30000 gives 20000.
std::chrono::milliseconds limitFor(std::chrono::milliseconds own, const SearchCall &call)
{
    return call.limit ? std::min(own, *call.limit) : own;
}

// The raw query text, so that "+" and "&" in a value arrive as themselves.
QString queryPair(const char *name, const QString &value)
{
    // Percent-encoding leaves pure ASCII, so the Latin-1 conversion loses nothing: "a&b" under q
    // becomes "q=a%26b". Callers set the result in TolerantMode, which keeps these escapes;
    // DecodedMode would encode the "%" again.
    return QLatin1String(name) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A header value that is sent even when empty (Qt drops a header set to a null array).
QByteArray headerValue(const QString &text)
{
    QByteArray value = text.toUtf8();
    // create() passes a null QString when no key was given, and its UTF-8 form is null too.
    if (value.isNull())
        value = QByteArray("", 0);
    return value;
}

// The body of a 200 answer; any other status is the status's failure.
QCoro::Task<QByteArray> answerBody(std::shared_ptr<WebHttpClient> client, WebRequest request, SearchCall call)
{
    // Copied first, because the request is moved into send() and the failure below still needs its
    // URL.
    const QUrl url = request.url;
    const WebResponse response = co_await client->send(std::move(request), call.cancel);
    if (response.status != 200)
        throw ConnectionException::fromStatus(response.status, QString::fromUtf8(response.body), url);
    co_return response.body;
}

// The hit list at the path, or nothing when the document has another shape. Not JSON throws.
Json hitList(const QByteArray &body, bool underWeb)
{
    // An empty body throws here as well, unlike "{}", which parses and yields no hits.
    const Json doc = Json::parse(body.constData(), body.constData() + body.size());
    if (!doc.is_object())
        return Json::array();
    // A pointer, so that stepping down to "web" copies nothing. It points into doc, which is why
    // the array is returned by value at the end.
    const Json *holder = &doc;
    if (underWeb) {
        const auto web = doc.find("web");
        if (web == doc.end() || !web->is_object())
            return Json::array();
        holder = &*web;
    }
    const auto results = holder->find("results");
    if (results == holder->end() || !results->is_array())
        return Json::array();
    return *results;
}

// Absent and null are empty text; anything else its text form.
QString textOf(const Json &hit, const char *key)
{
    const auto it = hit.find(key);
    return it == hit.end() ? QString() : jsonText(*it);
}

// Brave's and Tavily's mapping: nothing trimmed, hits without a url dropped.
QList<SearchResult> parseUntrimmed(const QByteArray &body, int count, bool underWeb, const char *snippetKey)
{
    QList<SearchResult> out;
    for (const Json &hit : hitList(body, underWeb)) {
        // Only kept hits count towards the limit: with count 2, a hit without a url followed by A,
        // B and C gives A and B. The cast keeps the comparison signed, so a negative count ends
        // the loop at once.
        if (int(out.size()) >= count)
            break;
        if (!hit.is_object())
            continue;
        SearchResult r{textOf(hit, "title"), textOf(hit, "url"), textOf(hit, snippetKey)};
        if (!r.url.isEmpty())
            out.append(std::move(r));
    }
    return out;
}

} // namespace

// m_what is built from m_message because the parameter has already been moved from. This relies on
// m_message being declared before m_what, and it keeps the pointer from what() valid as long as
// the exception lives.
SearchUnavailable::SearchUnavailable(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

SearchProvider::~SearchProvider() = default;

std::shared_ptr<const SearchProvider> SearchProvider::create(std::shared_ptr<WebHttpClient> client, const QString &id,
                                                             SearchProviderOptions options)
{
    // The match is case-sensitive, so "Brave" ends up as SearXNG.
    if (id == QLatin1String("brave"))
        return std::make_shared<BraveProvider>(std::move(client), options.apiKey.value_or(QString()));
    if (id == QLatin1String("tavily"))
        return std::make_shared<TavilyProvider>(std::move(client), options.apiKey.value_or(QString()));
    // The default replaces only an absent URL. An empty one is kept, is not valid as a QUrl and
    // throws below.
    const QString text = options.searxngBaseUrl.value_or(QStringLiteral("http://localhost:8888"));
    const QUrl base(text, QUrl::StrictMode);
    if (!base.isValid())
        throw std::invalid_argument(base.errorString().toStdString());
    return std::make_shared<SearxngProvider>(std::move(client), base);
}

// SearXNG

SearxngProvider::SearxngProvider(std::shared_ptr<WebHttpClient> client, QUrl baseUrl, std::chrono::milliseconds limit)
    : m_client(std::move(client)), m_base(std::move(baseUrl)), m_limit(limit)
{
}

QUrl SearxngProvider::searchUrl(const QUrl &base, const QString &query)
{
    QUrl url = base;
    QString path = base.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/search"), QUrl::TolerantMode);
    url.setQuery(queryPair("q", query) + QStringLiteral("&format=json&safesearch=1"), QUrl::TolerantMode);
    url.setFragment(QString());
    return url;
}

QCoro::Task<QList<SearchResult>> SearxngProvider::search(QString query, int count, SearchCall call) const
{
    WebRequest request;
    request.url = searchUrl(m_base, query);
    request.headers = {{"Accept", "application/json"}};
    request.totalLimit = limitFor(m_limit, call);
    const QByteArray body = co_await answerBody(m_client, std::move(request), call);
    QList<SearchResult> results = parse(body, count);
    // Silent engines matter only when no hit is left; a partial answer from the others is returned
    // as it is.
    if (results.isEmpty()) {
        const QStringList engines = unresponsiveEngines(body);
        if (!engines.isEmpty()) {
            throw SearchUnavailable(QStringLiteral("SearXNG's search engines are not answering (")
                                    + engines.join(QStringLiteral("; ")) + QLatin1Char(')'));
        }
    }
    co_return results;
}

namespace {

// A snippet sits on one line of the numbered result list; its own line breaks would break that layout.
QString oneLine(QString text)
{
    // The pair goes first, so that "a\r\nb" becomes "a b" with one space rather than two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

} // namespace

QList<SearchResult> SearxngProvider::parse(const QByteArray &body, int count)
{
    QList<SearchResult> out;
    for (const Json &hit : hitList(body, false)) {
        if (int(out.size()) >= count)
            break;
        if (!hit.is_object())
            continue;
        // Only an absent or null url drops the hit; an empty string is kept here, unlike in
        // parseUntrimmed().
        const auto url = hit.find("url");
        if (url == hit.end() || url->is_null())
            continue;
        // Trimming comes first, so line breaks at the ends vanish and only inner ones turn into
        // spaces.
        out.append(SearchResult{textOf(hit, "title").trimmed(), jsonText(*url), oneLine(textOf(hit, "content").trimmed())});
    }
    return out;
}

// Gives one line per engine: [["a","timeout"],["b"]] becomes "a: timeout" and "b", which search()
// joins with "; " in its message. Unreadable JSON gives an empty list instead of an exception.
QStringList SearxngProvider::unresponsiveEngines(const QByteArray &body)
{
    QStringList out;
    Json doc;
    try {
        doc = Json::parse(body.constData(), body.constData() + body.size());
    } catch (const Json::exception &) {
        return out;
    }
    if (!doc.is_object())
        return out;
    const auto engines = doc.find("unresponsive_engines");
    if (engines == doc.end() || !engines->is_array())
        return out;
    for (const Json &entry : *engines) {
        // The emptiness test must precede entry[0], since indexing a const array past its end is
        // undefined.
        if (!entry.is_array() || entry.empty())
            continue;
        QString text = jsonText(entry[0]);
        if (entry.size() >= 2)
            text += QStringLiteral(": ") + jsonText(entry[1]);
        out.append(text);
    }
    return out;
}

// Keyed backends

KeyedSearchProvider::KeyedSearchProvider(std::shared_ptr<WebHttpClient> client, QString apiKey, QUrl host,
                                         std::chrono::milliseconds limit)
    : m_client(std::move(client)), m_apiKey(std::move(apiKey)), m_host(std::move(host)), m_limit(limit)
{
}

// Brave

BraveProvider::BraveProvider(std::shared_ptr<WebHttpClient> client, QString apiKey, QUrl host,
                             std::chrono::milliseconds limit)
    : KeyedSearchProvider(std::move(client), std::move(apiKey), std::move(host), limit)
{
}

QCoro::Task<QList<SearchResult>> BraveProvider::search(QString query, int count, SearchCall call) const
{
    QUrl url = m_host;
    url.setPath(QStringLiteral("/res/v1/web/search"));
    // Both pairs are already encoded, so the "&" between them is the only separator.
    url.setQuery(queryPair("q", query) + QLatin1Char('&') + queryPair("count", QString::number(clampedCount(count))),
                 QUrl::TolerantMode);
    WebRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"X-Subscription-Token", headerValue(m_apiKey)}};
    request.totalLimit = limitFor(m_limit, call);
    const QByteArray body = co_await answerBody(m_client, std::move(request), call);
    co_return parse(body, count);
}

// Brave nests its hits under "web" and calls the snippet "description".
QList<SearchResult> BraveProvider::parse(const QByteArray &body, int count)
{
    return parseUntrimmed(body, count, true, "description");
}

// Tavily

TavilyProvider::TavilyProvider(std::shared_ptr<WebHttpClient> client, QString apiKey, QUrl host,
                               std::chrono::milliseconds limit)
    : KeyedSearchProvider(std::move(client), std::move(apiKey), std::move(host), limit)
{
}

QCoro::Task<QList<SearchResult>> TavilyProvider::search(QString query, int count, SearchCall call) const
{
    QUrl url = m_host;
    url.setPath(QStringLiteral("/search"));
    Json body = Json::object();
    // The query travels inside the JSON body, so it needs UTF-8 but no percent-encoding.
    body["query"] = query.toStdString();
    body["max_results"] = clampedCount(count);
    body["search_depth"] = "basic";
    WebRequest request;
    request.method = "POST";
    request.url = url;
    // The "Bearer " prefix keeps this value from being null even without a key, so headerValue()
    // is not needed.
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", QByteArray("Bearer ") + m_apiKey.toUtf8()}};
    request.body = QByteArray::fromStdString(dumpJson(body));
    request.totalLimit = limitFor(m_limit, call);
    const QByteArray answer = co_await answerBody(m_client, std::move(request), call);
    co_return parse(answer, count);
}

// Here "results" sits at the top level of the document.
QList<SearchResult> TavilyProvider::parse(const QByteArray &body, int count)
{
    return parseUntrimmed(body, count, false, "content");
}

} // namespace kv
