/*
 * Talks to a model router over HTTP: a GET lists the models with their state, size and context
 * length, and a POST with the model id loads or unloads one. The adapter's methods pass a copy of
 * the client to the coroutines here, which check the status code and parse the JSON body. A
 * refusal by the server comes out as a ConnectionException.
 */
#include "adapters/llamacpp_adapter.h"
#include "core/client/connection_errors.h"
#include "core/client/wire_json.h"

namespace kv {

using wire::Json;

namespace {

// Covers load and unload, which share routerRequest; listing passes no timeout of its own.
constexpr std::chrono::milliseconds kLoadTimeout{60000};

ModelStatus statusOf(const Json &entry)
{
    // An entry with no status object counts as loaded; a status object whose value is missing or
    // unfamiliar ends as unknown instead.
    const Json *status = wire::member(entry, "status");
    if (!status || !status->is_object())
        return ModelStatus::loaded;
    // The failed flag is tested before value, so an entry with failed true and value "unloaded"
    // reports failed.
    if (const Json *failed = wire::member(*status, "failed"); failed && failed->is_boolean() && failed->get<bool>())
        return ModelStatus::failed;
    const QString value = wire::optText(*status, "value").value_or(QString());
    if (value == QLatin1String("loaded")) return ModelStatus::loaded;
    if (value == QLatin1String("loading")) return ModelStatus::loading;
    if (value == QLatin1String("unloaded")) return ModelStatus::unloaded;
    if (value == QLatin1String("sleeping")) return ModelStatus::sleeping;
    if (value == QLatin1String("downloading")) return ModelStatus::downloading;
    return ModelStatus::unknown;
}

ManagedModel modelOf(const Json &entry)
{
    ManagedModel m;
    const Json *id = wire::member(entry, "id");
    // A missing or null id falls back to name; with neither, the id becomes the text "null" rather
    // than empty.
    if (!id || id->is_null())
        id = wire::member(entry, "name");
    m.id = id ? wire::text(*id) : QStringLiteral("null");
    m.status = statusOf(entry);
    if (const Json *meta = wire::member(entry, "meta"); meta && meta->is_object()) {
        const Json *nCtx = wire::member(*meta, "n_ctx");
        // A context of 0, or one that is no number, falls back to n_ctx_train: n_ctx 0 beside
        // n_ctx_train 8192 gives 8192.
        const Json *ctx = nCtx && nCtx->is_number() && nCtx->get<double>() > 0 ? nCtx : wire::member(*meta, "n_ctx_train");
        if (ctx)
            m.contextLength = wire::integer(*ctx);
        if (const Json *size = wire::member(*meta, "size"))
            m.sizeBytes = wire::integer(*size);
        // Counts are shown in billions with one decimal: 7240000000 becomes "7.2B params".
        if (const Json *params = wire::member(*meta, "n_params"); params && params->is_number())
            m.details = QString::number(params->get<double>() / 1e9, 'f', 1) + QStringLiteral("B params");
    }
    if (const Json *arch = wire::member(entry, "architecture"); arch && arch->is_object()) {
        if (const Json *mods = wire::member(*arch, "input_modalities"); mods && mods->is_array())
            m.inputModalities = wire::textList(*mods);
    }
    return m;
}

QCoro::Task<QList<ManagedModel>> listRouterModels(OpenAiClient client)
{
    const QString path = QStringLiteral("/models");
    const HttpResponse response = co_await client.get(path);
    if (response.statusCode != 200)
        throw ConnectionException::fromStatus(response.statusCode, response.text(), client.resolve(path));
    const Json value = Json::parse(response.body.constBegin(), response.body.constEnd());
    const Json *list = &value;
    // The list may be the body itself or sit under data or models; any other shape gives an empty
    // list, not an error.
    if (value.is_object()) {
        list = wire::member(value, "data");
        if (!list || list->is_null())
            list = wire::member(value, "models");
    }
    QList<ManagedModel> out;
    if (list && list->is_array()) {
        for (const Json &entry : *list) {
            if (entry.is_object())
                out.append(modelOf(entry));
        }
    }
    co_return out;
}

Json modelBody(const QString &id)
{
    Json body = Json::object();
    body["model"] = wire::utf8(id);
    return body;
}

QCoro::Task<> routerRequest(OpenAiClient client, QString path, QString id)
{
    const HttpResponse response = co_await client.postJson(path, modelBody(id), kLoadTimeout);
    if (response.statusCode != 200)
        throw ConnectionException::fromStatus(response.statusCode, response.text(), client.resolve(path));
    const Json value = Json::parse(response.body.constBegin(), response.body.constEnd());
    const Json *success = wire::member(value, "success");
    // A 200 answer can still refuse the request in its body; a missing success field, or one that
    // is no boolean, counts as success.
    if (success && success->is_boolean() && !success->get<bool>()) {
        throw ConnectionException(ConnectionErrorKind::http,
                                  wire::optText(value, "error").value_or(QStringLiteral("Server refused the request.")));
    }
}

} // namespace

QCoro::Task<QList<ManagedModel>> LlamaCppAdapter::listModels() const
{
    return listRouterModels(m_client);
}

QCoro::Task<> LlamaCppAdapter::load(QString id) const
{
    return routerRequest(m_client, QStringLiteral("/models/load"), std::move(id));
}

QCoro::Task<> LlamaCppAdapter::unload(QString id) const
{
    return routerRequest(m_client, QStringLiteral("/models/unload"), std::move(id));
}

} // namespace kv
