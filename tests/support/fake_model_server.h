#pragma once
#include "fake_http_server.h"

#include <QHash>
#include <QString>
#include <nlohmann/json.hpp>

namespace kv::test {

// A model server on the fake HTTP server, speaking as one of four kinds:
//   ostrel   — "Server: ostrel/<version>", owned_by "ostrel", /metrics
//   llamaCpp — a router: owned_by "llamacpp", /props, /models with states, /models/load and /unload
//   ollama   — /api/version, /api/tags, /api/ps, /api/chat
//   openAi   — only /v1/models and the chat; everything else 404
// Every persona streams a short reply at POST /v1/chat/completions. Tests override any route
// with http().on(...) (newer routes win) or script the chat with replyChat().
class FakeModelServer {
public:
    using Json = nlohmann::ordered_json;
    enum class Persona { ostrel, llamaCpp, ollama, openAi };

    explicit FakeModelServer(Persona persona, FakeHttpServer::Scheme scheme = FakeHttpServer::Scheme::Http);

    // The stored server-type key of a profile meant for this kind of server.
    [[nodiscard]] static QString personaKey(Persona persona);

    [[nodiscard]] FakeHttpServer &http() { return m_http; }
    [[nodiscard]] QUrl baseUrl() const { return m_http.baseUrl(); }
    [[nodiscard]] Persona persona() const { return m_persona; }

    // Entries of GET /v1/models ({"data": entries}).
    void setModels(Json entries);
    // The next chat completions get these answers, in order; then the standing one.
    void replyChat(FakeReply reply);
    void setChatReply(FakeReply reply);
    [[nodiscard]] QList<RecordedRequest> chatRequests() const;

    // llamaCpp router: GET /models entries; a load goes "loading" and turns "loaded" after
    // pollsUntilLoaded listings; failLoads answers {"success": false, "error": text} (or without
    // "error" when text is empty).
    void setRouterModels(Json entries);
    void setPollsUntilLoaded(int polls) { m_pollsUntilLoaded = polls; }
    void failLoads(const QString &text);

    // ollama: /api/tags and /api/ps entries.
    void setOllamaModels(Json tags, Json ps);
    // ostrel: the /metrics text.
    void setMetrics(QByteArray text);

    // Stream chunks in the OpenAI form.
    [[nodiscard]] static Json contentChunk(const QString &content, const QString &model = QStringLiteral("test-model"));
    [[nodiscard]] static Json deltaChunk(Json delta, Json finishReason = nullptr);
    [[nodiscard]] static Json toolCallChunk(int index, const QString &id, const QString &name, const QString &arguments);
    [[nodiscard]] static Json usageChunk(int prompt, int completion, std::optional<int> reasoning = std::nullopt);
    // A chunked event stream of these chunks, each as one event, then "data: [DONE]".
    [[nodiscard]] static FakeReply stream(const QList<Json> &chunks, int pauseMs = 0);

private:
    FakeHttpServer m_http;
    Persona m_persona;
    Json m_routerModels;
    int m_pollsUntilLoaded = 2;
    QHash<QString, int> m_loadPolls; // model id → listings left while loading
    FakeRoute *m_chat = nullptr;

    void installPersona();
    [[nodiscard]] Json routerListing();
};

} // namespace kv::test
