/*
 * Tests a server by asking for its model list, then works out its type and version. The model list
 * decides whether the probe succeeds; the later requests turn their failures into "no" or "no
 * version" and cannot make it fail. With no type given, the Server header is looked at first, then
 * the owners in the list, then a few endpoints, each step only when the one before found nothing.
 */
#include "core/client/probe.h"
#include "core/client/connection_errors.h"
#include "core/client/wire_json.h"

#include <QElapsedTimer>

namespace kv {

using wire::Json;

namespace {

// What a reply must hold besides status 200 and valid JSON. With key set, it must be an object
// with that member, and list is ignored. With only list set, it must be an array or have one under
// "data" or "models". With neither, any JSON will do.
struct Expect {
    const char *key = nullptr;
    bool list = false;
};

// One detection request: never fails, any failure is a "no".
QCoro::Task<bool> answersOk(OpenAiClient client, QString path, Expect expect)
{
    try {
        const HttpResponse response = co_await client.get(path, ServerProbe::kDetectTimeout);
        if (response.statusCode != 200)
            co_return false;
        const Json value = wire::parse(response.body);
        if (value.is_discarded())
            co_return false;
        if (expect.key)
            co_return value.is_object() && value.contains(expect.key);
        if (!expect.list)
            co_return true;
        if (value.is_array())
            co_return true;
        // An empty list is enough: {"data": []} counts as a yes.
        for (const char *key : {"data", "models"}) {
            const Json *m = wire::member(value, key);
            if (m && m->is_array())
                co_return true;
        }
        co_return false;
    } catch (...) {
        co_return false;
    }
}

// Asks one endpoint after another and stops at the first yes. Each request is limited to
// kDetectTimeout, so a server that answers none of the three can take about 15 seconds. The result
// is never auto_: a server that matches nothing counts as openAi.
QCoro::Task<ServerType> detectByEndpoints(OpenAiClient client)
{
    // Results go to locals first: g++ 12 mishandles co_await inside an if condition.
    const bool ollama = co_await answersOk(client, QStringLiteral("/api/version"), Expect{"version"});
    if (ollama)
        co_return ServerType::ollama;
    const bool props = co_await answersOk(client, QStringLiteral("/props"), Expect{"build_info"});
    if (props)
        co_return ServerType::llamaCpp;
    const bool router = co_await answersOk(client, QStringLiteral("/models"), Expect{nullptr, true});
    if (router)
        co_return ServerType::llamaCpp;
    co_return ServerType::openAi;
}

// Reads the same member that detection looks for. Every type but ollama is asked at /props, so
// callers pass only ollama or llamaCpp. A failure gives no version rather than an exception, which
// keeps the type already found.
QCoro::Task<std::optional<QString>> versionOf(OpenAiClient client, ServerType type)
{
    const bool ollama = type == ServerType::ollama;
    try {
        const HttpResponse response =
            co_await client.get(ollama ? QStringLiteral("/api/version") : QStringLiteral("/props"), ServerProbe::kDetectTimeout);
        if (response.statusCode != 200)
            co_return std::nullopt;
        const Json value = wire::parse(response.body);
        if (!value.is_object())
            co_return std::nullopt;
        co_return wire::optText(value, ollama ? "version" : "build_info");
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<ProbeResult> probe(OpenAiClient client, ServerType hint)
{
    const QString path = QStringLiteral("/v1/models");
    QElapsedTimer stopwatch;
    stopwatch.start();
    const HttpResponse response = co_await client.get(path);
    // Read before parsing and detection, so it measures the model list request alone.
    const auto latency = std::chrono::milliseconds(stopwatch.elapsed());
    if (response.statusCode != 200)
        throw ServerProbe::modelListFailure(client.baseUrl(), response.statusCode, response.text(), client.resolve(path));
    ProbeResult result;
    result.latency = latency;
    result.models = OpenAiClient::parseModels(response.body);
    const QByteArray server = response.header("server");

    // A hint other than auto_ is taken as it is, without checking it against the server.
    result.type = hint;
    if (hint == ServerType::auto_) {
        if (server.toLower().contains("ostrel"))
            result.type = ServerType::ostrel;
        else
            result.type = ServerProbe::typeFromModels(result.models);
        if (result.type == ServerType::auto_)
            result.type = co_await detectByEndpoints(client);
    }
    // For ostrel the whole Server header serves as the version, with no further request. An openAi
    // server gets none.
    if (result.type == ServerType::ollama || result.type == ServerType::llamaCpp)
        result.version = co_await versionOf(client, result.type);
    else if (result.type == ServerType::ostrel && !server.isEmpty())
        result.version = QString::fromUtf8(server);
    co_return result;
}

} // namespace

ConnectionException ServerProbe::modelListFailure(const QUrl &baseUrl, int status, const QString &body, const QUrl &asked)
{
    // Trailing slashes go first, so "/v1/" is recognised just like "/v1".
    QString basePath = baseUrl.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    // Requests add "/v1" themselves, so a base URL copied with it asks for /v1/v1/models.
    if (status == 404 && basePath.endsWith(QLatin1String("/v1"))) {
        // Both values go in with one arg() call, so a percent sign and digit in the first are not
        // taken for a place marker.
        return ConnectionException(ConnectionErrorKind::http,
                                   QStringLiteral("HTTP 404 from %1: there is no %2 on this server. Leave \"/v1\" out "
                                                  "of the base URL; it is added to every request.")
                                       .arg(asked.host(), asked.path()),
                                   status);
    }
    return ConnectionException::fromStatus(status, body, asked);
}

// The client is copied into the coroutine, so the task does not depend on this ServerProbe staying
// alive.
QCoro::Task<ProbeResult> ServerProbe::run(ServerType hint) const
{
    return probe(m_client, hint);
}

ServerType ServerProbe::typeFromModels(const QList<ModelInfo> &models)
{
    // Two passes make ostrel win wherever it stands: the owners "llamacpp", "ostrel" give ostrel,
    // which a single pass would miss. An entry without an owner matches neither.
    for (const ModelInfo &m : models) {
        if (m.ownedBy == QLatin1String("ostrel"))
            return ServerType::ostrel;
    }
    for (const ModelInfo &m : models) {
        if (m.ownedBy == QLatin1String("llamacpp"))
            return ServerType::llamaCpp;
    }
    return ServerType::auto_;
}

} // namespace kv
