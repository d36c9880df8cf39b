/*
 * Plays the HTTP side of four kinds of model server by registering canned routes on m_http, once
 * from the constructor and again whenever a setter such as setModels() or setMetrics() runs. Those
 * setters add a newer route that wins over the earlier one, so nothing is removed. Two parts keep
 * state instead: m_chat points at the chat route so that its answers can be queued or replaced,
 * and the router listing is built from m_routerModels and m_loadPolls at request time. The static
 * chunk builders feed stream(), which turns their JSON into a scripted event stream.
 */
#include "fake_model_server.h"

namespace kv::test {

using Json = FakeModelServer::Json;

namespace {

// nlohmann strings must hold UTF-8, which toStdString() produces; dump() throws on other
// encodings.
std::string s(const QString &text)
{
    return text.toStdString();
}

} // namespace

FakeModelServer::FakeModelServer(Persona persona, FakeHttpServer::Scheme scheme) : m_http(scheme), m_persona(persona)
{
    installPersona();
}

void FakeModelServer::installPersona()
{
    // The pointer stays valid while later routes are added, because the server keeps each route
    // behind its own unique_ptr in a list. A newer route for the same method and path would shadow
    // this one, and answers queued through m_chat would then not be reached.
    m_chat = &m_http.on(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"))
                  .reply(stream({contentChunk(QStringLiteral("Hello")), contentChunk(QStringLiteral(" there")),
                                 deltaChunk(Json::object(), "stop"), usageChunk(12, 2)}));
    switch (m_persona) {
    case Persona::ostrel:
        setModels(Json::array({{{"id", "ostrel-qwen"}, {"object", "model"}, {"owned_by", "ostrel"},
                                {"context_length", 32768}, {"input_modalities", {"text", "image"}}}}));
        // The labelled series carry one line per state, with 1 on the current state and 0 on the
        // others. Plain and exponent number forms are mixed, so a reader has to parse both 1.5e9
        // and 2000000000.
        setMetrics("# HELP ostrel_memory_current_bytes Memory in use\n"
                   "# TYPE ostrel_memory_current_bytes gauge\n"
                   "ostrel_memory_current_bytes 1.5e9\n"
                   "ostrel_memory_limit_bytes 6.4e10\n"
                   "ostrel_memory_peak_bytes 2000000000\n"
                   "ostrel_memory_pressure{state=\"normal\"} 1\n"
                   "ostrel_memory_pressure{state=\"warning\"} 0\n"
                   "ostrel_thermal_state{state=\"nominal\"} 1\n"
                   "ostrel_decode_tokens_per_second 41.5\n");
        break;
    case Persona::llamaCpp:
        setModels(Json::array({{{"id", "qwen3-8b"}, {"object", "model"}, {"owned_by", "llamacpp"}},
                               {{"id", "gemma-3-4b"}, {"object", "model"}, {"owned_by", "llamacpp"}}}));
        m_http.on(QStringLiteral("GET"), QStringLiteral("/props"))
            .reply(FakeReply::json(200, Json{{"build_info", "b5123-abc"}, {"model_path", "x"}}));
        // The two entries differ in shape on purpose of coverage: the loaded one has "meta" with a
        // context size (32768) below the trained one (40960), while the unloaded one has no "meta"
        // and only names its input modalities.
        setRouterModels(Json::array(
            {{{"id", "qwen3-8b"}, {"status", {{"value", "loaded"}}},
              {"meta", {{"n_ctx", 32768}, {"n_ctx_train", 40960}, {"size", 5000000000LL}, {"n_params", 8190735360LL}}}},
             {{"id", "gemma-3-4b"}, {"status", {{"value", "unloaded"}}},
              {"architecture", {{"input_modalities", {"text", "image"}}}}}}));
        // A handler is needed here, not a standing reply: each listing moves pending loads one
        // step on, so the body has to be built per request.
        m_http.on(QStringLiteral("GET"), QStringLiteral("/models")).handle([this](const RecordedRequest &) {
            return FakeReply::json(200, Json{{"data", routerListing()}});
        });
        // Both paths share one handler body. The flag is captured by value because the handler
        // outlives the loop.
        for (const bool load : {true, false}) {
            m_http.on(QStringLiteral("POST"), load ? QStringLiteral("/models/load") : QStringLiteral("/models/unload"))
                .handle([this, load](const RecordedRequest &request) {
                    const QString id = QString::fromStdString(request.json().value("model", std::string()));
                    for (Json &entry : m_routerModels) {
                        // value() throws on anything but an object, so the type is tested first.
                        // With duplicate ids the first entry is changed and the search ends.
                        if (entry.is_object() && entry.value("id", std::string()) == s(id)) {
                            entry["status"] = {{"value", load ? "loading" : "unloaded"}};
                            // The success answer goes out at once, while the entry still says
                            // "loading"; routerListing() finishes the load. Loading the same id
                            // again replaces its counter, so the wait starts over.
                            if (load)
                                m_loadPolls.insert(id, m_pollsUntilLoaded);
                            return FakeReply::json(200, Json{{"success", true}});
                        }
                    }
                    // An unknown model is reported in the body under status 200, so a client has
                    // to read "success" and cannot rely on the HTTP status.
                    return FakeReply::json(200, Json{{"success", false}, {"error", "model not found: " + s(id)}});
                });
        }
        break;
    case Persona::ollama:
        setModels(Json::array({{{"id", "llama3.2:3b"}, {"object", "model"}, {"owned_by", "library"}}}));
        m_http.on(QStringLiteral("GET"), QStringLiteral("/api/version")).reply(FakeReply::json(200, Json{{"version", "0.6.2"}}));
        // The second model is in the tags but not in the ps list, and it lacks
        // "quantization_level", which covers a model that is not running and a missing detail
        // field. The running one has size_vram slightly below size.
        setOllamaModels(
            Json::array({{{"name", "llama3.2:3b"}, {"size", 2019393189LL},
                          {"details", {{"parameter_size", "3.2B"}, {"quantization_level", "Q4_K_M"}}}},
                         {{"name", "qwen3:8b"}, {"size", 5225388164LL}, {"details", {{"parameter_size", "8.2B"}}}}}),
            Json::array({{{"name", "llama3.2:3b"}, {"size", 3500000000LL}, {"size_vram", 3400000000LL},
                          {"details", {{"parameter_size", "3.2B"}, {"quantization_level", "Q4_K_M"}}}}}));
        m_http.on(QStringLiteral("POST"), QStringLiteral("/api/chat"))
            .reply(FakeReply::json(200, Json{{"model", "x"}, {"done", true}, {"done_reason", "load"}}));
        break;
    case Persona::openAi:
        setModels(Json::array({{{"id", "gpt-local"}, {"object", "model"}, {"owned_by", "organization-owner"}}}));
        break;
    }
}

// Builds the whole reply anew, including the persona's Server header, so replacing the list does
// not lose what identifies the server. It reads m_persona, which the constructor's initializer
// list sets before installPersona() runs.
void FakeModelServer::setModels(Json entries)
{
    FakeReply reply = FakeReply::json(200, Json{{"object", "list"}, {"data", std::move(entries)}});
    if (m_persona == Persona::ostrel)
        reply.header("Server", "ostrel/0.9.3");
    else if (m_persona == Persona::llamaCpp)
        reply.header("Server", "llama.cpp");
    m_http.on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(reply);
}

// Queued answers are used up one per request and do not touch the standing answer set by
// setChatReply().
void FakeModelServer::replyChat(FakeReply reply)
{
    m_chat->replyOnce(std::move(reply));
}

void FakeModelServer::setChatReply(FakeReply reply)
{
    m_chat->reply(std::move(reply));
}

// Reads the server's log, not the route, so chat requests answered by an overriding route are
// included and clearing the log empties this list too.
QList<RecordedRequest> FakeModelServer::chatRequests() const
{
    return m_http.requests(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"));
}

// Needs no new route, since the GET /models handler reads this member on each request.
void FakeModelServer::setRouterModels(Json entries)
{
    m_routerModels = std::move(entries);
}

// Advances each pending load by one listing and returns the result, so calling it has a side
// effect. Entries that are not objects are passed on unchanged.
Json FakeModelServer::routerListing()
{
    for (Json &entry : m_routerModels) {
        if (!entry.is_object())
            continue;
        const QString id = QString::fromStdString(entry.value("id", std::string()));
        auto it = m_loadPolls.find(id);
        if (it == m_loadPolls.end())
            continue;
        // The count drops before the test, so the listing that reaches zero already shows
        // "loaded". With 2 polls, the first listing leaves 1 and shows "loading", the second
        // reaches 0 and shows "loaded". A setting of 0 or 1 gives "loaded" in the first listing.
        if (--*it <= 0) {
            entry["status"] = {{"value", "loaded"}};
            m_loadPolls.erase(it);
        }
    }
    return m_routerModels;
}

// Shadows the working load handler for the rest of the server's life. m_routerModels is not
// touched, so a refused model keeps its former status in the listing.
void FakeModelServer::failLoads(const QString &text)
{
    Json body{{"success", false}};
    if (!text.isEmpty())
        body["error"] = s(text);
    m_http.on(QStringLiteral("POST"), QStringLiteral("/models/load")).reply(FakeReply::json(200, body));
}

void FakeModelServer::setOllamaModels(Json tags, Json ps)
{
    m_http.on(QStringLiteral("GET"), QStringLiteral("/api/tags")).reply(FakeReply::json(200, Json{{"models", std::move(tags)}}));
    m_http.on(QStringLiteral("GET"), QStringLiteral("/api/ps")).reply(FakeReply::json(200, Json{{"models", std::move(ps)}}));
}

void FakeModelServer::setMetrics(QByteArray text)
{
    // This content type is the one of the Prometheus text format.
    m_http.on(QStringLiteral("GET"), QStringLiteral("/metrics"))
        .reply(FakeReply::bytes(200, std::move(text), "text/plain; version=0.0.4"));
}

Json FakeModelServer::contentChunk(const QString &content, const QString &model)
{
    return Json{{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", s(model)},
                {"choices", Json::array({{{"index", 0}, {"delta", {{"content", s(content)}}}, {"finish_reason", nullptr}}})}};
}

// The default finishReason is written as an explicit JSON null, the form of a chunk that does not
// end the choice.
Json FakeModelServer::deltaChunk(Json delta, Json finishReason)
{
    return Json{{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "test-model"},
                {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finishReason)}}})}};
}

// An empty id or name leaves its field out, as in the later fragments of a streamed call, which
// are tied to the first by index alone. "arguments" is written even when empty, so a reader can
// append it without a check.
Json FakeModelServer::toolCallChunk(int index, const QString &id, const QString &name, const QString &arguments)
{
    Json call{{"index", index}};
    if (!id.isEmpty()) {
        call["id"] = s(id);
        call["type"] = "function";
    }
    Json function = Json::object();
    if (!name.isEmpty())
        function["name"] = s(name);
    function["arguments"] = s(arguments);
    call["function"] = function;
    return deltaChunk(Json{{"tool_calls", Json::array({call})}});
}

Json FakeModelServer::usageChunk(int prompt, int completion, std::optional<int> reasoning)
{
    Json usage{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
    // Tests for presence, not value, so a reasoning count of 0 is still written. It is not added
    // to the total: 12 prompt and 2 completion tokens give 14 with or without it.
    if (reasoning)
        usage["completion_tokens_details"] = {{"reasoning_tokens", *reasoning}};
    return Json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "test-model"},
                {"choices", Json::array()}, {"usage", usage}};
}

FakeReply FakeModelServer::stream(const QList<Json> &chunks, int pauseMs)
{
    FakeReply reply = FakeReply::stream();
    for (const Json &chunk : chunks) {
        reply.event(chunk);
        // The pause follows each chunk, the last included, so three chunks at 50 ms put 150 ms of
        // pauses before the end marker.
        if (pauseMs > 0)
            reply.pause(pauseMs);
    }
    // The explicit QByteArray picks the overload that sends the text as it is; as a JSON string it
    // would go out in quotes.
    reply.event(QByteArray("[DONE]"));
    return reply;
}

QString FakeModelServer::personaKey(Persona persona)
{
    switch (persona) {
    case Persona::ostrel:
        return QStringLiteral("ostrel");
    case Persona::llamaCpp:
        return QStringLiteral("llamaCpp");
    case Persona::ollama:
        return QStringLiteral("ollama");
    // Shares the return after the switch, which also gives the function a result for a value
    // outside the enum. Without a default label, compilers can warn when a new persona has no
    // case.
    case Persona::openAi:
        break;
    }
    return QStringLiteral("openAi");
}

} // namespace kv::test
