/*
 * Answers the control API from one catch-all route and a few members: the engine table, the
 * running flags, the paired names, the pairing code and the key version. A request is first tried
 * as a pairing, then must carry the bearer token, and then goes to the branch that fits its method
 * and path; the rest get a 404. Status and bundle are built afresh for each answer, so a change
 * made by one request shows in the next. Rotation, updates and engine actions answer with a stream
 * of line events that closes with a result event.
 */
#include "fake_companion_server.h"

#include "companion/server_providers.h"
#include "test_ca.h"

#include <QUrl>

#include <chrono>

namespace kv::test {

void reachFakeCompanion(quint16 port)
{
    using namespace std::chrono_literals;
    // The replacement goes in through the provider, so code under test builds its clients the
    // usual way and needs no test switch.
    serverClientFactoryProvider.notifier().setState([port](QUrl url, std::optional<QString> token) {
        // Just the standard control port is redirected; a URL with another port, such as one from
        // controlUrl(), is used as it stands.
        if (url.port() == ServerControlClient::kControlPort)
            url.setPort(port);
        ServerControlOptions options;
        options.connectTimeout = 5s;
        options.timeout = 5s;
        options.ssl = TestCa::instance().clientConfiguration();
        return ServerControlClient(url, std::move(token), options);
    });
}

FakeCompanionServer::FakeCompanionServer(FakeHttpServer::Scheme scheme)
    : m_http(scheme)
{
    m_engines = Json::parse(R"({
        "ostrel": {"title": "Ostrel", "enabled": true, "url": "", "model": "mlx-community/Qwen3-8B-4bit", "port": 8443, "flags": []},
        "router": {"title": "llama.cpp router", "enabled": true, "url": "", "model": "qwen3-8b", "port": 8444, "flags": []},
        "searxng": {"title": "SearXNG", "enabled": true, "url": "", "port": 8445}
    })");
    m_engines["ostrel"]["url"] = "https://mini.tail1234.ts.net:8443/v1";
    m_engines["router"]["url"] = "https://mini.tail1234.ts.net:8444/v1";
    m_engines["searxng"]["url"] = "https://mini.tail1234.ts.net:8445";
    // The running flags are kept apart from the engine table under the same names, so
    // patchBundleEngines() does not touch them.
    m_running.insert(QStringLiteral("ostrel"), true);
    m_running.insert(QStringLiteral("router"), false);
    m_running.insert(QStringLiteral("searxng"), true);
    // Registered before a test can add its own routes, and on() puts newer ones in front, so this
    // one gets what they leave.
    m_http.on(QStringLiteral("*"), QStringLiteral("/*")).handle([this](const RecordedRequest &r) { return answer(r); });
}

QString FakeCompanionServer::controlUrl() const
{
    QUrl url = m_http.baseUrl();
    url.setHost(QStringLiteral("localhost"));
    return url.toString();
}

void FakeCompanionServer::setCode(const QString &code)
{
    // A new code is unused and starts with no failures, so setting one also ends a lockout after
    // wrong attempts.
    m_code = code;
    m_codeUsed = false;
    m_wrongCodes = 0;
}

void FakeCompanionServer::rotateKeys()
{
    ++m_keyVersion;
}

void FakeCompanionServer::patchBundleEngines(const Json &patch)
{
    // Members are replaced whole, not merged: patching router with {"port": 9000} drops its title,
    // url and model. Removing an unknown name does nothing.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it->is_null())
            m_engines.erase(it.key());
        else
            m_engines[it.key()] = *it;
    }
}

FakeCompanionServer::Json FakeCompanionServer::engineKeys() const
{
    // Works on a copy, so the keys made here stay out of m_engines and follow the version:
    // key-ostrel-1 at first, key-ostrel-2 after one rotation. A key set through
    // patchBundleEngines() is kept, and searxng gets none.
    Json engines = m_engines;
    for (auto it = engines.begin(); it != engines.end(); ++it) {
        if (it->is_object() && !it->contains("key") && it.key() != "searxng")
            (*it)["key"] = "key-" + it.key() + "-" + std::to_string(m_keyVersion);
    }
    return engines;
}

FakeCompanionServer::Json FakeCompanionServer::bundle(bool withToken) const
{
    Json b = Json::object();
    b["server"] = {{"name", m_name.toStdString()},
                   {"host", m_host.toStdString()},
                   {"user", m_user.toStdString()},
                   {"version", m_version.toStdString()},
                   {"keyVersion", m_keyVersion},
                   {"controlUrl", (m_bundleControlUrl.isEmpty() ? controlUrl() : m_bundleControlUrl).toStdString()}};
    b["engines"] = engineKeys();
    b["rotated"] = Json::array();
    // The pairing answer is the one that carries the token; the keys and rotate answers leave it
    // out.
    if (withToken)
        b["token"] = m_token.toStdString();
    return b;
}

FakeCompanionServer::Json FakeCompanionServer::status() const
{
    Json engines = Json::object();
    for (auto it = m_engines.begin(); it != m_engines.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        // This one flag drives running, healthy, loaded, detail and pid. An engine added by a
        // patch has no entry, so it counts as stopped.
        const bool running = m_running.value(key);
        // value() throws on anything but an object, so a patched engine must be one. The
        // contains() check guards the const operator[], which needs the key to exist; searxng has
        // no model and reports null.
        engines[it.key()] = {{"title", it->value("title", it.key())},
                             {"installed", true},
                             {"running", running},
                             {"healthy", running},
                             {"detail", running ? "ready" : "stopped"},
                             {"url", it->value("url", "")},
                             {"model", it->contains("model") ? (*it)["model"] : Json()},
                             {"flags", Json::array()},
                             {"models", Json::array({{{"id", "qwen3-8b"}, {"size", 4800000000LL}, {"path", "/models/q"}}})},
                             {"enabled", it->value("enabled", false)},
                             {"loaded", running},
                             {"port", it->value("port", 0)},
                             {"pid", running ? Json(4242) : Json()},
                             {"contextSize", 32768}};
    }
    Json paired = Json::array();
    for (const QString &name : m_paired)
        paired.push_back({{"name", name.toStdString()}, {"pairedAt", "2026-12-01T10:00:00Z"},
                          {"tailnetUser", "ann@example.com"}, {"lastSeen", "2026-12-01T11:00:00Z"}});
    Json s = {{"version", m_version.toStdString()},
              {"keyVersion", m_keyVersion},
              {"macos", "15.2"},
              {"uptime", 3600},
              {"host", m_host.toStdString()},
              {"time", "2026-12-01T12:00:00Z"},
              {"wiredLimitMb", 0},
              {"disk", {{"free", 500000000000LL}, {"total", 1000000000000LL}}},
              {"tailscale", {{"online", true}, {"ssh", true}, {"installed", true}, {"host", m_host.toStdString()},
                             {"ip", "100.64.0.2"}, {"user", "ann@example.com"}}},
              {"paired", paired},
              {"memory", {{"total", 68719476736LL}, {"used", 20000000000LL}, {"wired", 4000000000LL},
                          {"free", 40000000000LL}, {"wiredLimitMb", 0}, {"restartAdvised", false},
                          {"limit", {{"currentMb", 0}, {"effectiveMb", 49152}, {"automatic", true},
                                     {"recommendedMb", 49152}, {"recommendedSharedMb", 0}, {"minMb", 8000},
                                     {"maxMb", 100000}, {"lowBelowMb", 8192}, {"highAboveMb", 90000},
                                     {"highAboveSharedMb", 60000}, {"canSet", true}, {"cannotSetReason", nullptr},
                                     {"restartAdvised", false}}}}},
              {"engines", engines}};
    // Merged last and one level deep, so a patch wins over the figures above, and a patched
    // "memory" replaces that whole object.
    s.update(m_statusPatch);
    return s;
}

QStringList FakeCompanionServer::segments(const RecordedRequest &request)
{
    QStringList out;
    // The path is split before it is decoded, so an encoded slash stays inside its segment. Empty
    // parts are skipped, which makes /status/ equal to /status.
    const QStringList raw = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &s : raw)
        out << QUrl::fromPercentEncoding(s.toUtf8());
    return out;
}

FakeReply FakeCompanionServer::events(const QList<Json> &events, int pauseMs)
{
    FakeReply reply = FakeReply::stream();
    for (qsizetype i = 0; i < events.size(); ++i) {
        // The pause goes between events, not before the first: three events at 10 ms take about 20
        // ms.
        if (i > 0 && pauseMs > 0)
            reply.pause(pauseMs);
        reply.event(events[i]);
    }
    return reply;
}

FakeReply FakeCompanionServer::answer(const RecordedRequest &request)
{
    const QStringList path = segments(request);
    const QString method = request.method.toUpper();
    const Json body = request.json();
    const auto route = [&](const char *m, const QStringList &p) { return method == QLatin1String(m) && path == p; };

    if (route("POST", {QStringLiteral("pair")})) {
        // A missing or non-string code is read as empty, so it counts as a wrong attempt while a
        // code is set.
        const QString code = body.is_object() && body.value("code", Json()).is_string()
            ? QString::fromStdString(body["code"].get<std::string>()) : QString();
        // Tested before the code itself: after five failures even the right code gets 429, until
        // setCode() clears the count.
        if (m_wrongCodes >= 5)
            return FakeReply::json(429, Json::object());
        // Using a spent code again counts as a failure too.
        if (code != m_code || m_codeUsed) {
            ++m_wrongCodes;
            return FakeReply::json(403, Json::object());
        }
        m_codeUsed = true;
        m_wrongCodes = 0;
        m_paired << QString::fromStdString(body.value("client", std::string()));
        return FakeReply::json(200, bundle(true));
    }
    // Pairing is handled above this check because a device has no token until it has paired.
    if (request.header("Authorization") != "Bearer " + m_token.toUtf8())
        return FakeReply::json(401, Json{{"error", "unauthorized"}});

    if (route("GET", {QStringLiteral("status")}))
        return FakeReply::json(200, status());
    if (route("GET", {QStringLiteral("keys")}))
        return FakeReply::json(200, bundle(false));
    if (route("POST", {QStringLiteral("pairing-code")})) {
        // The new code is the same each time, so a test can know it beforehand.
        setCode(QStringLiteral("gamma-hazel-iris-jade-koala-lemon"));
        return FakeReply::json(200, Json{{"code", m_code.toStdString()}, {"expiresAt", "2026-12-01T12:10:00Z"}, {"ttl", 600}});
    }
    if (method == QLatin1String("DELETE") && path.size() == 2 && path[0] == QLatin1String("paired")) {
        // Drops every pairing of that name; an unknown name is answered with 200 as well.
        m_paired.removeAll(path[1]);
        return FakeReply::json(200, Json::object());
    }
    // The request body is not read, and the memory figures come from status() unchanged.
    if (route("POST", {QStringLiteral("memory-limit")}))
        return FakeReply::json(200, Json{{"memory", status()["memory"]}, {"restartAdvised", true}});
    if (route("POST", {QStringLiteral("package")}))
        return FakeReply::json(200, Json{{"lines", {"Verified the package", "Installed " + body.value("version", std::string())}}});
    if (route("POST", {QStringLiteral("rotate")})) {
        // Rotated before the bundle is built, so the result event carries the new version and
        // keys.
        rotateKeys();
        return events({Json{{"line", "Rotating keys"}}, Json{{"result", bundle(false)}}});
    }
    if (route("POST", {QStringLiteral("update")}))
        return events({Json{{"line", "brew upgrade"}}, Json{{"result", Json::object()}}});
    // The path is engines/name/action. A GET for anything but logs leaves this block and ends in
    // the 404 below.
    if (path.size() == 3 && path[0] == QLatin1String("engines")) {
        if (method == QLatin1String("GET") && path[2] == QLatin1String("logs"))
            return FakeReply::json(200, Json{{"lines", {"started " + path[1].toStdString(), "listening"}}});
        if (method == QLatin1String("POST"))
            return engineStream(path[1], path[2], body);
    }
    return FakeReply::json(404, Json{{"error", "no route"}});
}

FakeReply FakeCompanionServer::engineStream(const QString &engine, const QString &action, const Json &body)
{
    // The flag changes when the request arrives, so status already shows the new state while the
    // stream is still being sent. Other actions get the same stream but leave the flag alone.
    if (action == QLatin1String("start") || action == QLatin1String("restart"))
        m_running.insert(engine, true);
    else if (action == QLatin1String("stop"))
        m_running.insert(engine, false);
    const std::string what = (action + QLatin1Char(' ') + engine).toStdString();
    // The body must be a JSON object here, as value() throws on other types.
    return events({Json{{"line", what + ": working"}}, Json{{"line", what + ": done"}},
                   Json{{"result", {{"engine", engine.toStdString()}, {"model", body.value("model", Json())}}}}});
}

} // namespace kv::test
