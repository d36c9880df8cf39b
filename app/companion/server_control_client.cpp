/*
 * Talks to the companion server's control API over HTTP. Each request is built by uriOf, headersOf
 * and send from one shared, unchanging Config. Short calls go through call and callOnce, which
 * wait for the whole answer and return a JSON object that small coroutines turn into typed
 * results. Long operations go through streamFrom, which decodes server-sent events and yields them
 * as they arrive. Network errors and HTTP statuses are mapped to a ServerControlException with a
 * kind and a sentence for the user.
 */
#include "companion/server_control_client.h"

#include "companion/control_request.h"
#include "core/client/sse.h"
#include "core/client/wire_json.h"

#include <QRegularExpression>

#include <algorithm>
#include <QStringDecoder>

namespace kv {

using detail::ControlRequest;
using detail::ControlRequestPtr;
using Json = ControlJson;

// ---- failures ----

ServerControlException::ServerControlException(ServerControlErrorKind kind, QString message, std::optional<int> status)
    : m_kind(kind)
    , m_message(std::move(message))
    , m_status(status)
    , m_what(m_message.toUtf8())
{
}

namespace {

QString hostOf(const QUrl &url)
{
    return url.host();
}

QString timedOutWaiting(const QUrl &url)
{
    return QStringLiteral("Timed out waiting for %1. The server may be busy or asleep.").arg(hostOf(url));
}

} // namespace

// Rethrows the error to sort it by type. One of our own exceptions keeps its kind and status;
// anything else becomes kind other without a status. The URL serves only for errors that carry no
// text.
ServerControlException ServerControlException::from(std::exception_ptr error, const QUrl &url)
{
    try {
        std::rethrow_exception(error);
    } catch (const ServerControlException &e) {
        return e;
    } catch (const std::exception &e) {
        return {ServerControlErrorKind::other, QString::fromUtf8(e.what())};
    } catch (...) {
        return {ServerControlErrorKind::other, QStringLiteral("Unknown failure talking to %1").arg(hostOf(url))};
    }
}

// The order of the checks decides the message. The limit comes first, so a time limit that ran out
// wins over whatever error code the reply carries.
ServerControlException ServerControlException::fromNetworkError(QNetworkReply::NetworkError error,
                                                                const QString &errorString, Limit limit,
                                                                const QUrl &url)
{
    const QString host = hostOf(url);
    using E = QNetworkReply::NetworkError;
    using K = ServerControlErrorKind;
    if (limit == Limit::answer)
        return {K::timeout, timedOutWaiting(url)};
    if (limit == Limit::connect || error == E::TimeoutError)
        return {K::timeout, QStringLiteral("Timed out connecting to %1. Is Tailscale connected on both ends?").arg(host)};
    // The TLS and refused checks must stay above the range check below: both codes lie between 1
    // and 199 and would otherwise get the general offline message.
    if (error == E::SslHandshakeFailedError)
        return {K::other, QStringLiteral("TLS failure talking to %1. Is the control API published with tailscale serve?").arg(host)};
    if (error == E::ConnectionRefusedError)
        return {K::offline, QStringLiteral("%1 refused the connection. Is korvaneServer installed and its control API published on :%2?")
                                .arg(host)
                                .arg(url.port(443))};
    // Qt numbers its connection and proxy errors in this range.
    if (error >= 1 && error <= 199)
        return {K::offline, QStringLiteral("Cannot reach %1. Check that Tailscale is connected and the server is awake.").arg(host)};
    // Qt's protocol errors, such as an unknown scheme. Their own text is added because the host
    // alone explains little.
    if (error >= 300 && error <= 399)
        return {K::offline, QStringLiteral("Cannot reach %1 (%2).").arg(host, errorString)};
    return {K::other, errorString};
}

// Looks for the server's own words first: a body that is not JSON is used whole, and from a JSON
// object the "error" value is taken. An empty body, or JSON of another shape, leaves the text
// empty and the fallback for the status is used.
ServerControlException ServerControlException::fromResponse(int status, const QString &body, const QUrl &url)
{
    QString server;
    const Json json = wire::parse(body.toUtf8());
    if (json.is_discarded()) {
        server = body.trimmed();
    } else if (json.is_object()) {
        const auto it = json.find("error");
        if (it != json.end() && !it->is_null())
            server = wire::text(*it);
    }
    const QString host = hostOf(url);
    const auto pick = [&server](const QString &fallback) { return server.isEmpty() ? fallback : server; };
    using K = ServerControlErrorKind;
    switch (status) {
    case 400:
        return {K::badRequest, pick(QStringLiteral("Bad request")), status};
    case 401:
        // The server's words are left out here, since the user needs to be told to pair again.
        return {K::notPaired, QStringLiteral("This device is not paired with %1 any more. Pair again with a new code.").arg(host), status};
    case 403:
        // Shares its kind with 400, so a caller that must tell a rejected code from a bad request
        // has to look at the status.
        return {K::badRequest, pick(QStringLiteral("Pairing code rejected")), status};
    case 404:
        return {K::notFound,
                pick(QStringLiteral("Nothing answers at %1:%2. Is korvaneServer installed and published?").arg(host).arg(url.port(443))),
                status};
    case 409:
        return {K::needsInstaller, pick(QStringLiteral("Run the korvaneServer installer once on %1 to allow this from the app.").arg(host)), status};
    case 429:
        return {K::locked, pick(QStringLiteral("Too many wrong codes; wait ten minutes")), status};
    case 503:
        return {K::notConfigured, pick(QStringLiteral("korvaneServer is not installed on %1").arg(host)), status};
    default:
        return {K::http, pick(QStringLiteral("HTTP %1 from %2").arg(status).arg(host)), status};
    }
}

// ---- requests ----

namespace {

using Config = ServerControlClient::Config;
using ConfigPtr = std::shared_ptr<const Config>;

// Appends the path to the base path, so "/api" and "/status" give "/api/status". Both are in
// encoded form: a slash inside a name, written as %2F, stays part of its segment. The path must
// therefore arrive already encoded and start with a slash.
QUrl uriOf(const Config &config, const QString &encodedPath, const QUrlQuery &query = {})
{
    QUrl url = config.baseUri;
    url.setPath(url.path(QUrl::FullyEncoded) + encodedPath, QUrl::StrictMode);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

// With a plain http URL or an empty token the request still goes out, only without the
// Authorization header.
QList<QPair<QByteArray, QByteArray>> headersOf(const Config &config, const QUrl &url, bool json)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    // The token never travels in clear text.
    if (config.token && !config.token->isEmpty() && url.scheme() == QLatin1String("https"))
        headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + config.token->toUtf8()));
    if (json)
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json, text/event-stream")));
    headers.append(config.extraHeaders);
    return headers;
}

// The limit is the wait for this request's answer; the time to connect comes from the options and
// is the same for all requests. An empty JSON object still counts as a body and gets a
// Content-Type.
ControlRequestPtr send(const Config &config, QByteArray method, const QUrl &url, std::optional<Json> body,
                       std::chrono::milliseconds limit, bool stream)
{
    ControlRequest::Setup setup;
    setup.method = std::move(method);
    setup.url = url;
    setup.headers = headersOf(config, url, body.has_value());
    if (body)
        setup.body = wire::dump(*body);
    setup.connectLimit = config.options.connectTimeout;
    setup.answerLimit = limit;
    setup.stream = stream;
    setup.ssl = config.options.ssl;
    setup.maxBody = config.options.maxAnswerBytes;
    setup.cancellation = config.options.cancellation;
    return ControlRequestPtr(new ControlRequest(std::move(setup)));
}

// The body as text, by the charset its content type names (UTF-8 when none or unknown).
QString decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    // Takes the name with or without quotes: both charset=utf-8 and charset="utf-8" capture utf-8.
    static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const auto match = charsetRe.match(QString::fromLatin1(contentType));
    if (match.hasMatch()) {
        QStringDecoder decoder(match.captured(1).toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

// Makes one request and waits for its end. It may throw different exception types, which call
// makes uniform.
QCoro::Task<Json> callOnce(ConfigPtr config, QByteArray method, QString path, std::optional<Json> body,
                           QUrlQuery query, std::chrono::milliseconds limit)
{
    const QUrl url = uriOf(*config, path, query);
    ControlRequestPtr request = send(*config, std::move(method), url, std::move(body), limit, false);
    // A loop, because progress can also mean that only a part of the answer has come.
    while (!request->isFinished())
        co_await request->progress();
    if (request->failed())
        throw request->failure();
    const int status = request->status().value_or(0);
    const QByteArray bytes = request->takeBody();
    // Only 200 is a success; another 2xx status is treated as a failure too. A missing status
    // counts as 0.
    if (status != 200)
        throw ServerControlException::fromResponse(status, decodeBody(bytes, request->contentType()), url);
    Json json = wire::parse(bytes);
    if (json.is_discarded())
        throw FormatError(QStringLiteral("The answer from %1 is not JSON").arg(url.host()).toStdString());
    if (json.is_object())
        co_return json;
    // Other JSON is wrapped, so [1,2] becomes {"value":[1,2]} and callers can look up keys without
    // checking the type first.
    co_return Json{{"value", std::move(json)}};
}

// Wraps callOnce so that whatever it throws leaves as a ServerControlException. Without a limit of
// its own a call waits for the general timeout.
QCoro::Task<Json> call(ConfigPtr config, QByteArray method, QString path, std::optional<Json> body = std::nullopt,
                       QUrlQuery query = {}, std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    // Built before path and query are moved away below, because the failure text needs it.
    const QUrl url = uriOf(*config, path, query);
    const auto wait = limit.value_or(config->options.timeout);
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> once = callOnce(config, std::move(method), std::move(path), std::move(body), std::move(query), wait);
        Json json = co_await std::move(once);
        co_return json;
    } catch (...) {
        failure = std::current_exception();
    }
    throw ServerControlException::from(failure, url);
}

// Data that is not a JSON object, be it plain text, broken JSON or a bare number, is passed on
// whole as a line instead of failing the stream.
ServerEvent eventOf(const QByteArray &data)
{
    const Json json = wire::parse(data);
    if (json.is_object())
        return ServerEvent::fromJson(json);
    return ServerEvent::ofLine(QString::fromUtf8(data));
}

// Runs in two phases: wait for the status, then read events until one of them ends the stream, the
// connection closes or something fails. Nothing is sent before the first iteration. Errors are
// thrown from the iteration that meets them.
QCoro::AsyncGenerator<ServerEvent> streamFrom(ConfigPtr config, QString path, Json body)
{
    const QUrl url = uriOf(*config, path);
    ControlRequestPtr request = send(*config, "POST", url, std::move(body), config->options.timeout, true);
    // Waits for the status alone, since the body of a good answer may go on for minutes. A request
    // that finishes without a status never got an answer.
    while (!request->status() && !request->isFinished())
        co_await request->progress();
    if (!request->status())
        throw request->failure();
    if (*request->status() != 200) {
        // An error answer is not a stream: it is read to its end, because its body holds the
        // message.
        while (!request->isFinished())
            co_await request->progress();
        if (request->failed())
            throw request->failure();
        throw ServerControlException::fromResponse(*request->status(),
                                                   decodeBody(request->takeBody(), request->contentType()), url);
    }

    SseDecoder decoder;
    QList<SseEvent> events;
    for (;;) {
        // Both flags are read before the body is taken and hold for the whole round. The request
        // may finish while the consumer holds an event; the bytes that came meanwhile are then
        // left to the next round.
        const bool ended = request->isFinished();
        const bool broken = ended && request->failed();
        // Events completed before malformed bytes still go out, then the error.
        std::exception_ptr malformed;
        try {
            decoder.feed(request->takeBody(), events);
            // After a broken connection the unfinished rest is a fragment: never read it as an event.
            if (ended && !broken)
                decoder.finish(events);
            // The limit applies to the unfinished event in the decoder and to each completed one,
            // so a server that never ends an event cannot fill the memory. An event of exactly the
            // limit still passes.
            const qint64 limit = config->options.maxEventBytes;
            const bool tooLarge = decoder.bufferedBytes() > limit
                || std::any_of(events.cbegin(), events.cend(), [limit](const SseEvent &e) { return e.data.size() > limit; });
            if (tooLarge) {
                // Unlike with malformed bytes, no event of this round goes out. The exception is
                // caught just below and leaves by the same way.
                events.clear();
                throw ServerControlException(ServerControlErrorKind::other, tooLargeText(limit));
            }
        } catch (...) {
            malformed = std::current_exception();
        }
        for (const SseEvent &e : std::as_const(events)) {
            ServerEvent event = eventOf(e.data);
            // Asked before the yield, while the event is surely intact: the consumer may move from
            // it.
            const bool last = event.ends();
            co_yield event;
            // The ending event closes the stream even if the connection is still open; events
            // after it are dropped.
            if (last)
                co_return;
        }
        events.clear();
        if (malformed)
            std::rethrow_exception(malformed);
        // Comes after the loop above, so events completed before the connection broke have reached
        // the consumer.
        if (broken)
            throw request->failure();
        if (ended) {
            // A clean close without an ending event is told as an error event, not an exception,
            // so consumers must handle both forms.
            co_yield ServerEvent::ofError(QStringLiteral("The server closed the connection before finishing"));
            co_return;
        }
        co_await request->progress();
    }
}

} // namespace

// ---- the client ----

QString tooLargeText(qint64 limitBytes)
{
    // Rounds down to whole megabytes: 1.5 MB reads as 1, and a limit below one megabyte as 0.
    return QStringLiteral("The server sent more than %1 MB").arg(limitBytes / (1024 * 1024));
}

// The config is shared and const, so it is copied to change the token. This client and the calls
// it has already started keep their old one.
ServerControlClient ServerControlClient::cancelledBy(CancellationTokenPtr token) const
{
    Config config = *m_config;
    config.options.cancellation = std::move(token);
    ServerControlClient copy = *this;
    copy.m_config = std::make_shared<const Config>(std::move(config));
    return copy;
}

// Cuts all trailing slashes, so "/api//" becomes "/api" and "/" becomes empty. uriOf relies on
// this, as the paths it appends begin with a slash.
ServerControlClient::ServerControlClient(QUrl baseUri, std::optional<QString> token, ServerControlOptions options)
{
    QString path = baseUri.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    baseUri.setPath(path, QUrl::StrictMode);
    m_config = std::make_shared<const Config>(Config{std::move(baseUri), std::move(token), std::move(options), {}});
}

// Takes only the host from what the user typed; scheme and port are always https and kControlPort.
// So "box:80/x" loses its path, then its port, and gives box, while "[a::b]:80" gives a::b. A bare
// a::b has more than one colon and is left whole.
QUrl ServerControlClient::controlUrlFor(const QString &typed)
{
    QString host = typed.trimmed();
    if (host.contains(QLatin1String("://"))) {
        const QUrl url(host);
        if (url.isValid() && !url.host().isEmpty())
            host = url.host();
    }
    if (const qsizetype slash = host.indexOf(QLatin1Char('/')); slash >= 0)
        host.truncate(slash);
    // A port is cut only where it cannot be part of an IPv6 address.
    static const QRegularExpression bracketed(QStringLiteral("^\\[([^\\]]*)\\](:.*)?$"));
    if (const auto m = bracketed.match(host); m.hasMatch())
        host = m.captured(1);
    else if (host.count(QLatin1Char(':')) == 1)
        host.truncate(host.indexOf(QLatin1Char(':')));
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::TolerantMode);
    url.setPort(kControlPort);
    return url;
}

namespace {

// This and the helpers below are free coroutines with their own ConfigPtr. A member coroutine
// would hold only a pointer to the client and break if the client went away during the wait.
QCoro::Task<ServerStatus> statusOf(ConfigPtr config)
{
    const Json json = co_await call(config, "GET", QStringLiteral("/status"));
    co_return ServerStatus::fromJson(json);
}

QCoro::Task<PairBundle> keysOf(ConfigPtr config)
{
    const Json json = co_await call(config, "GET", QStringLiteral("/keys"));
    co_return PairBundle::fromJson(json);
}

// Code and name are trimmed, so spaces from pasting do not reach the server. An empty code is not
// caught here but left to the server to refuse.
QCoro::Task<PairBundle> pairWith(ConfigPtr config, QString clientName, QString code)
{
    Json body = Json::object();
    body["code"] = wire::utf8(code.trimmed());
    body["client"] = wire::utf8(clientName.trimmed());
    const Json json = co_await call(config, "POST", QStringLiteral("/pair"), std::move(body));
    co_return PairBundle::fromJson(json);
}

QCoro::Task<PairingCode> newCode(ConfigPtr config)
{
    const Json json = co_await call(config, "POST", QStringLiteral("/pairing-code"), Json::object());
    co_return PairingCode::fromJson(json);
}

// Asks for the last 200 lines. An answer without "lines", or with null there, is an empty log. A
// value of another type throws a FormatError, which arises outside call and so reaches the caller
// as it is.
QCoro::Task<QStringList> logsOf(ConfigPtr config, ServerEngine engine)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("tail"), QStringLiteral("200"));
    const QString path = QStringLiteral("/engines/%1/logs").arg(wordOf(engine));
    const Json json = co_await call(config, "GET", path, std::nullopt, query);
    const auto it = json.find("lines");
    if (it == json.end() || it->is_null())
        co_return QStringList{};
    if (!it->is_array())
        throw FormatError("\"lines\" is not a list");
    QStringList lines;
    for (const Json &line : *it)
        lines << wire::text(line);
    co_return lines;
}

// With automatic set, mb is ignored and not sent. This call has a timeout of its own.
QCoro::Task<companion::ServerMemory> memoryLimit(ConfigPtr config, bool automatic, qint64 mb)
{
    Json body = Json::object();
    if (automatic)
        body["automatic"] = true;
    else
        body["mb"] = mb;
    const auto limit = config->options.memoryLimitTimeout;
    const Json json = co_await call(config, "POST", QStringLiteral("/memory-limit"), std::move(body), {}, limit);
    const auto memory = json.find("memory");
    // The memory values may sit under "memory" or be the answer itself, so both shapes are
    // accepted.
    Json copy = memory != json.end() && memory->is_object() ? *memory : json;
    const auto advised = json.find("restartAdvised");
    // The flag can stand beside "memory", where fromJson would not see it, so it is copied in. Its
    // type is checked first because get<bool> throws on anything else. Only true is copied: a
    // false outside does not overwrite a true inside.
    if (advised != json.end() && advised->is_boolean() && advised->get<bool>())
        copy["restartAdvised"] = true;
    co_return companion::ServerMemory::fromJson(copy);
}

} // namespace

QCoro::Task<ServerStatus> ServerControlClient::status() const
{
    return statusOf(m_config);
}

QCoro::Task<PairBundle> ServerControlClient::keys() const
{
    return keysOf(m_config);
}

QCoro::Task<PairBundle> ServerControlClient::pair(QString clientName, QString code) const
{
    return pairWith(m_config, std::move(clientName), std::move(code));
}

QCoro::Task<PairingCode> ServerControlClient::newPairingCode() const
{
    return newCode(m_config);
}

QCoro::Task<ControlJson> ServerControlClient::revoke(QString name) const
{
    // A device name may hold any character: "My PC/2" becomes "My%20PC%2F2" and so stays one path
    // segment.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(name));
    return call(m_config, "DELETE", QStringLiteral("/paired/") + segment);
}

QCoro::Task<QStringList> ServerControlClient::logs(ServerEngine engine) const
{
    return logsOf(m_config, engine);
}

QCoro::Task<companion::ServerMemory> ServerControlClient::setMemoryLimit(bool automatic, qint64 mb) const
{
    return memoryLimit(m_config, automatic, mb);
}

// JSON strings cannot carry raw bytes, so the package goes as Base64, four characters for every
// three bytes. The whole body is held in memory, and the larger upload has its own timeout.
QCoro::Task<ControlJson> ServerControlClient::updatePackage(QByteArray bytes, QString signature, QString version) const
{
    Json body = Json::object();
    body["package"] = bytes.toBase64().toStdString();
    body["signature"] = wire::utf8(signature);
    body["version"] = wire::utf8(version);
    return call(m_config, "POST", QStringLiteral("/package"), std::move(body), {}, m_config->options.packageTimeout);
}

// As with the other streaming methods, the request is sent when the returned stream is first
// iterated. Calling this and dropping the result starts nothing.
QCoro::AsyncGenerator<ServerEvent> ServerControlClient::start(ServerEngine engine) const
{
    return streamFrom(m_config, QStringLiteral("/engines/%1/start").arg(wordOf(engine)), Json::object());
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::stop(ServerEngine engine) const
{
    return streamFrom(m_config, QStringLiteral("/engines/%1/stop").arg(wordOf(engine)), Json::object());
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::restart(ServerEngine engine) const
{
    return streamFrom(m_config, QStringLiteral("/engines/%1/restart").arg(wordOf(engine)), Json::object());
}

// The flags are sent even when there are none, as an empty list.
QCoro::AsyncGenerator<ServerEvent> ServerControlClient::switchModel(ServerEngine engine, QString model, QStringList flags) const
{
    Json body = Json::object();
    body["model"] = wire::utf8(model);
    Json list = Json::array();
    for (const QString &f : flags)
        list.push_back(wire::utf8(f));
    body["flags"] = std::move(list);
    return streamFrom(m_config, QStringLiteral("/engines/%1/switch").arg(wordOf(engine)), std::move(body));
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::installModel(ServerEngine engine, QString model) const
{
    return streamFrom(m_config, QStringLiteral("/engines/%1/install").arg(wordOf(engine)), Json{{"model", wire::utf8(model)}});
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::removeModel(ServerEngine engine, QString model) const
{
    return streamFrom(m_config, QStringLiteral("/engines/%1/remove").arg(wordOf(engine)), Json{{"model", wire::utf8(model)}});
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::rotate() const
{
    return streamFrom(m_config, QStringLiteral("/rotate"), Json::object());
}

QCoro::AsyncGenerator<ServerEvent> ServerControlClient::update() const
{
    return streamFrom(m_config, QStringLiteral("/update"), Json::object());
}

// Compares the first three groups of digits as numbers, so "v1.10.0" is above "1.9.9" because 10
// is more than 9. Missing groups count as 0, which makes "1.2" equal to "1.2.0", and anything
// after the third group is ignored. The sign gives the order: positive when a is newer.
int compareVersions(const QString &a, const QString &b)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const auto parts = [](const QString &text) {
        QList<qint64> out;
        auto it = digits.globalMatch(text);
        // Eighteen digits always fit in a qint64. A longer run would overflow and be read as 0, so
        // it is cut.
        while (it.hasNext() && out.size() < 3)
            out << it.next().captured(0).left(18).toLongLong();
        return out;
    };
    const QList<qint64> x = parts(a);
    const QList<qint64> y = parts(b);
    for (int i = 0; i < 3; ++i) {
        const qint64 p = i < x.size() ? x[i] : 0;
        const qint64 q = i < y.size() ? y[i] : 0;
        // The difference may be too large for an int, and a plain cast could flip its sign. The
        // clamp keeps the sign, which is what callers need.
        if (p != q)
            return int(std::clamp<qint64>(p - q, -1000000000, 1000000000));
    }
    return 0;
}

} // namespace kv
