/*
 * Sends requests to one model server and turns the replies into values: whole responses for a
 * plain GET or POST, a stream of deltas for a chat. Each request takes its URL from resolve() and
 * its headers from headers(), then runs on an HttpExchange of its own. In a chat the received
 * bytes go through the SseDecoder, each event through parseChunk(), and its text through one
 * ThinkTagSplitter that lives as long as the stream. The splitter remembers whether a tag is open,
 * so events have to be parsed in the order they arrive.
 */
#include "core/client/openai_client.h"
#include "core/client/chunk_skim.h"
#include "core/client/connection_errors.h"
#include "core/client/http_exchange.h"
#include "core/client/reasoning.h"
#include "core/client/sse.h"
#include "core/client/wire_json.h"

namespace kv {

using wire::Json;

// Compares names exactly, so lowerName has to be in lower case like the stored names. The first
// match wins when a header is repeated, and an absent header gives an empty array.
QByteArray HttpResponse::header(const QByteArray &lowerName) const
{
    for (const auto &[name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return {};
}

// The base URL is normalised once here, so resolve() can append a path that starts with "/"
// without doubling the slash.
OpenAiClient::OpenAiClient(std::optional<QString> apiKey, QUrl baseUrl, ServerType type,
                           std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout)
    : m_baseUrl(normalise(std::move(baseUrl))), m_apiKey(std::move(apiKey)), m_type(type), m_timeout(timeout),
      m_connectTimeout(connectTimeout)
{
}

QUrl OpenAiClient::normalise(QUrl url)
{
    // Works on the encoded path, so an escaped slash (%2F) at the end is not taken for a
    // separator. "/api//" becomes "/api", and "/" becomes an empty path.
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The path is still encoded: StrictMode reads its percent signs as escapes, where DecodedMode
    // would encode them a second time.
    url.setPath(path, QUrl::StrictMode);
    return url;
}

QUrl OpenAiClient::resolve(const QString &path) const
{
    QUrl url = m_baseUrl;
    // With the base path "/api", both "v1/models" and "/v1/models" end up as "/api/v1/models".
    const QString tail = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    url.setPath(m_baseUrl.path(QUrl::FullyEncoded) + tail, QUrl::TolerantMode);
    return url;
}

QList<QPair<QByteArray, QByteArray>> OpenAiClient::headers() const
{
    // Accept has to stay the first entry: streamChatFrom() replaces the value at index 0.
    QList<QPair<QByteArray, QByteArray>> out{{"Accept", "application/json"}};
    if (m_apiKey && !m_apiKey->isEmpty())
        out.append({"Authorization", "Bearer " + m_apiKey->toUtf8()});
    return out;
}

namespace {

// Runs one request to its end and collects the body. The parameters are taken by value because
// get() and postJson() return the task without awaiting it: references to their temporaries would
// dangle once the coroutine suspends.
QCoro::Task<HttpResponse> exchange(QUrl url, QByteArray method, QList<QPair<QByteArray, QByteArray>> headers,
                                   QByteArray body, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds connectTimeout)
{
    HttpExchangePtr ex(new HttpExchange({method, url, headers, body}));
    ex->setConnectTimeout(connectTimeout);
    ex->setTotalTimeout(timeout);
    ex->start();
    QByteArray received;
    while (!ex->isFinished()) {
        co_await ex->progress();
        received += ex->takeBody();
    }
    // An exchange that is already finished when the loop is first tested never enters it, so its
    // body is taken here.
    received += ex->takeBody();
    // A transfer that broke off throws even if a status and part of the body had arrived; that
    // part is dropped.
    if (ex->failure())
        throw ConnectionException::from(ex->failure(), url);
    co_return HttpResponse{ex->status(), ex->headers(), received};
}

} // namespace

QCoro::Task<HttpResponse> OpenAiClient::get(QString path, std::optional<std::chrono::milliseconds> timeout) const
{
    return exchange(resolve(path), "GET", headers(), {}, timeout.value_or(m_timeout), m_connectTimeout);
}

QCoro::Task<HttpResponse> OpenAiClient::postJson(QString path, Json body, std::chrono::milliseconds timeout) const
{
    auto h = headers();
    h.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return exchange(resolve(path), "POST", h, wire::dump(body), timeout, m_connectTimeout);
}

QCoro::Task<QList<ModelInfo>> OpenAiClient::listModels() const
{
    // Needed only to name the address in the error; get() resolves the path itself.
    const QUrl url = resolve(QStringLiteral("/v1/models"));
    const HttpResponse response = co_await get(QStringLiteral("/v1/models"));
    if (response.statusCode != 200)
        throw ConnectionException::fromStatus(response.statusCode, response.text(), url);
    co_return parseModels(response.body);
}

namespace {

// Splits tagged reasoning out of the content and puts the reasoning members after it.
void setTexts(ChatDelta &delta, ThinkTagSplitter &splitter, const QString &text, std::initializer_list<QString> more)
{
    // Only text goes through the splitter; the strings in more are reasoning already and are
    // appended as they are. With no tag open, the text "a<think>b" and more {"c"} give the content
    // "a" and the reasoning "bc".
    QString content;
    QString reasoning;
    if (!text.isEmpty())
        std::tie(content, reasoning) = splitter.feed(text);
    for (const QString &m : more)
        reasoning += m;
    // An empty result leaves the member unset, so a member set here has text in it.
    if (!content.isEmpty())
        delta.content = std::move(content);
    if (!reasoning.isEmpty())
        delta.reasoning = std::move(reasoning);
}

} // namespace

std::optional<ChatDelta> OpenAiClient::parseChunk(QByteArrayView data, ThinkTagSplitter &splitter,
                                                  const QString *knownModel)
{
    // Most chunks of a long reply are plain text deltas: read those without building a document.
    if (const std::optional<SkimmedChunk> skim = skimChunk(data, knownModel)) {
        if (!skim->hasChoice)
            return std::nullopt;
        // This path fills in no usage, timings or tool calls, so a chunk that has them must make
        // skimChunk() return nothing and reach the full parse below.
        ChatDelta delta;
        delta.model = skim->model;
        delta.finishReason = skim->finishReason;
        setTexts(delta, splitter, skim->content, {skim->reasoningContent, skim->reasoning, skim->thinking});
        return delta;
    }

    // With exceptions switched off, text that is not JSON gives a discarded value, which fails the
    // is_object() test like any other non-object.
    const Json chunk = Json::parse(data.begin(), data.end(), nullptr, false);
    if (!chunk.is_object())
        return std::nullopt;

    // Accepts both {"error": {"message": "x"}} and {"error": "x"}. A null error counts as none,
    // and an error without usable text gets a general message, so the exception has something to
    // show.
    if (const Json *error = wire::member(chunk, "error"); error && !error->is_null()) {
        QString message;
        if (error->is_object()) {
            if (const Json *m = wire::member(*error, "message"); m && !m->is_null())
                message = wire::text(*m);
        } else {
            message = wire::text(*error);
        }
        if (message.isEmpty())
            message = QStringLiteral("Server error");
        throw ConnectionException(ConnectionErrorKind::http, message);
    }

    const Json *usageJson = wire::member(chunk, "usage");
    const Json *timingsJson = wire::member(chunk, "timings");
    ChatDelta delta;
    delta.usage = usageJson ? ChatUsage::fromJson(*usageJson) : std::nullopt;
    delta.timings = timingsJson ? ChatTimings::fromJson(*timingsJson) : std::nullopt;
    delta.model = wire::optText(chunk, "model");

    const Json *choices = wire::member(chunk, "choices");
    // The last chunk of a stream can have an empty choices array and bring only the usage, so such
    // a chunk is kept. One that brings just a model name is dropped.
    if (!choices || !choices->is_array() || choices->empty()) {
        if (!delta.usage && !delta.timings)
            return std::nullopt;
        return delta;
    }
    const Json &choice = choices->front();
    if (!choice.is_object())
        wire::wrongType(choice, "object");
    // A streamed chunk has its text under "delta", a complete reply under "message"; both are read
    // the same way.
    const Json *part = wire::member(choice, "delta");
    if (!part || part->is_null())
        part = wire::member(choice, "message");
    // A choice with neither may still have a finish_reason, so an empty object stands in and the
    // lookups below find nothing. It is static because part keeps a pointer to it.
    static const Json empty = Json::object();
    if (!part || part->is_null())
        part = &empty;
    if (!part->is_object())
        wire::wrongType(*part, "object");

    auto member = [&](const char *key) { return wire::nonEmptyString(*part, key).value_or(QString()); };
    setTexts(delta, splitter, member("content"), {member("reasoning_content"), member("reasoning"), member("thinking")});
    // Entries that are not objects are skipped, while an index of the wrong type throws. A missing
    // or null index leaves the default of ToolCallDelta. An empty array still sets
    // delta.toolCalls, to an empty list.
    if (const Json *calls = wire::member(*part, "tool_calls"); calls && calls->is_array()) {
        QList<ToolCallDelta> list;
        for (const Json &call : *calls) {
            if (!call.is_object())
                continue;
            ToolCallDelta d;
            if (const Json *index = wire::member(call, "index"); index && !index->is_null()) {
                if (!index->is_number())
                    wire::wrongType(*index, "number");
                d.index = int(*wire::integer(*index));
            }
            d.id = wire::optText(call, "id");
            if (const Json *function = wire::member(call, "function"); function && function->is_object()) {
                d.name = wire::optText(*function, "name");
                d.arguments = wire::optText(*function, "arguments");
            }
            list.append(std::move(d));
        }
        delta.toolCalls = std::move(list);
    }
    delta.finishReason = wire::optText(choice, "finish_reason");
    return delta;
}

namespace {

// Takes the client by value because the body starts to run only when the stream is iterated, which
// may be after the OpenAiClient that made it is gone. A member coroutine would keep just the this
// pointer.
QCoro::AsyncGenerator<ChatDelta> streamChatFrom(OpenAiClient client, ChatRequest request)
{
    const QUrl url = client.resolve(QStringLiteral("/v1/chat/completions"));
    auto headers = client.headers();
    headers[0].second = "text/event-stream";
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    HttpExchangePtr ex(new HttpExchange({"POST", url, headers, wire::dump(request.toJson(client.type()))}));
    ex->setConnectTimeout(client.connectTimeout());
    // The client's timeout is set for the response head here, not for the whole exchange as in
    // exchange(), so a long reply may run past it.
    ex->setHeadTimeout(client.timeout());
    ex->start();
    while (!ex->hasHead() && !ex->isFinished())
        co_await ex->progress();
    if (!ex->hasHead())
        throw ConnectionException::from(ex->failure(), url);

    // An error reply is read to its end before throwing, because the exception is built from its
    // text. If the transfer breaks off, the part that arrived is used.
    if (ex->status() != 200) {
        QByteArray body;
        while (!ex->isFinished()) {
            co_await ex->progress();
            body += ex->takeBody();
        }
        body += ex->takeBody();
        throw ConnectionException::fromStatus(ex->status(), QString::fromUtf8(body), url);
    }

    ThinkTagSplitter splitter;
    SseDecoder decoder;
    // The model the last chunk named: the next ones name it again and share its string.
    QString model;
    // Views into the piece or the decoder: each event is parsed where it lies.
    QList<QByteArrayView> events;
    bool ended = false;
    while (!ended) {
        // The piece has to live until the loop below has parsed the events that point into it.
        // Taking it before the test for the end means the last bytes are still decoded in the
        // final pass.
        const QByteArray piece = ex->takeBody();
        ended = ex->isFinished();
        // Events completed before malformed bytes still go out, then the error.
        std::exception_ptr decodeError;
        try {
            decoder.feedViews(piece, events);
            if (ended && !ex->failure())
                decoder.finishViews(events);
        } catch (...) {
            decodeError = std::current_exception();
        }
        for (const QByteArrayView event : std::as_const(events)) {
            // The end marker is not JSON and is skipped; the stream itself ends when the exchange
            // does.
            if (SseEvent::isDone(event))
                continue;
            std::optional<ChatDelta> delta;
            try {
                delta = OpenAiClient::parseChunk(event, splitter, &model);
            } catch (...) {
                throw ConnectionException::from(std::current_exception(), url);
            }
            // The name is remembered even from a chunk that is not passed on.
            if (delta && delta->model)
                model = *delta->model;
            if (delta && delta->carriesSomething())
                co_yield *delta;
        }
        // Emptied before piece goes out of scope, and so that the next pass does not parse the
        // same events again.
        events.clear();
        if (decodeError)
            throw ConnectionException::from(decodeError, url);
        if (!ended)
            co_await ex->progress();
    }
    // Tested after the loop, so the deltas that arrived before the break have already been passed
    // on.
    if (ex->failure())
        throw ConnectionException::from(ex->failure(), url);

    // Text held back as the possible start of a tag turns out to be plain text once nothing can
    // follow. Without this step a reply ending in "a <" would lose its "<".
    auto [content, reasoning] = splitter.flush();
    if (!content.isEmpty() || !reasoning.isEmpty()) {
        ChatDelta last;
        if (!content.isEmpty())
            last.content = std::move(content);
        if (!reasoning.isEmpty())
            last.reasoning = std::move(reasoning);
        co_yield last;
    }
}

} // namespace

QCoro::AsyncGenerator<ChatDelta> OpenAiClient::streamChat(ChatRequest request) const
{
    return streamChatFrom(*this, std::move(request));
}

} // namespace kv
