/*
 * Builds the model list by matching the installed list against the running one by name, then adds
 * running models the installed list lacks. With a and b installed and b and c running, the result
 * is a unloaded, b loaded, c loaded. Loading and unloading share one request, a chat without
 * messages, that differs in one field. A status other than 200 in either read fails the whole
 * listing.
 */
#include "adapters/ollama_adapter.h"
#include "core/client/connection_errors.h"
#include "core/client/wire_json.h"

#include <QHash>

namespace kv {

using wire::Json;

namespace {

constexpr std::chrono::milliseconds kChatTimeout{120000};

// Entries that are no objects are dropped, and a body without a models array gives an empty list.
QCoro::Task<QList<Json>> readList(OpenAiClient client, QString path)
{
    const HttpResponse response = co_await client.get(path);
    if (response.statusCode != 200)
        throw ConnectionException::fromStatus(response.statusCode, response.text(), client.resolve(path));
    const Json value = Json::parse(response.body.constBegin(), response.body.constEnd());
    QList<Json> out;
    if (const Json *models = wire::member(value, "models"); models && models->is_array()) {
        for (const Json &entry : *models) {
            if (entry.is_object())
                out.append(entry);
        }
    }
    co_return out;
}

QString nameOf(const Json &entry)
{
    const Json *name = wire::member(entry, "name");
    if (!name || name->is_null())
        name = wire::member(entry, "model");
    return name ? wire::text(*name) : QStringLiteral("null");
}

ManagedModel build(const QString &name, const Json &entry, const Json *loaded)
{
    ManagedModel m;
    m.id = name;
    m.status = loaded ? ModelStatus::loaded : ModelStatus::unloaded;
    // A loaded model takes its details from the running entry alone; what is missing there is not
    // filled in from the installed one.
    const Json *details = wire::member(loaded ? *loaded : entry, "details");
    if (details && details->is_object()) {
        QStringList parts;
        for (const char *key : {"parameter_size", "quantization_level"}) {
            // Either part may be absent: "8.0B" and "Q4_0" are joined by the separator, one alone
            // comes without it.
            if (const auto text = wire::nonEmptyString(*details, key))
                parts.append(*text);
        }
        if (!parts.isEmpty())
            m.details = parts.join(QStringLiteral(" \u00B7 "));
    }
    if (loaded) {
        // A size_vram of 0 is present and so does not fall back to size; unloaded models get no
        // size at all.
        const Json *size = wire::member(*loaded, "size_vram");
        if (!size || size->is_null())
            size = wire::member(*loaded, "size");
        if (size)
            m.sizeBytes = wire::integer(*size);
    }
    return m;
}

QCoro::Task<QList<ManagedModel>> listOllamaModels(OpenAiClient client)
{
    const QList<Json> tags = co_await readList(client, QStringLiteral("/api/tags"));
    const QList<Json> ps = co_await readList(client, QStringLiteral("/api/ps"));
    QHash<QString, qsizetype> loadedByName;
    // A repeated name keeps the index of its last entry.
    for (qsizetype i = 0; i < ps.size(); ++i)
        loadedByName.insert(nameOf(ps[i]), i);
    QList<ManagedModel> out;
    QSet<QString> installed;
    for (const Json &entry : tags) {
        const QString name = nameOf(entry);
        installed.insert(name);
        const auto it = loadedByName.constFind(name);
        // The pointer stays valid because ps is const and lives in this coroutine until the list
        // is built.
        out.append(build(name, entry, it == loadedByName.constEnd() ? nullptr : &ps[*it]));
    }
    for (const Json &entry : ps) {
        const QString name = nameOf(entry);
        if (installed.contains(name))
            continue;
        // A later entry of the same name stands for it; add it once.
        installed.insert(name);
        const Json &loaded = ps[loadedByName.value(name)];
        out.append(build(name, loaded, &loaded));
    }
    co_return out;
}

Json chatBody(const QString &id, bool unload)
{
    Json body = Json::object();
    body["model"] = wire::utf8(id);
    body["messages"] = Json::array();
    // keep_alive 0 makes Ollama drop the model right after the request; without it the empty chat
    // loads the model.
    if (unload)
        body["keep_alive"] = 0;
    return body;
}

QCoro::Task<> emptyChat(OpenAiClient client, QString id, bool unload)
{
    const QString path = QStringLiteral("/api/chat");
    const HttpResponse response = co_await client.postJson(path, chatBody(id, unload), kChatTimeout);
    if (response.statusCode != 200)
        throw ConnectionException::fromStatus(response.statusCode, response.text(), client.resolve(path));
}

} // namespace

QCoro::Task<QList<ManagedModel>> OllamaAdapter::listModels() const
{
    return listOllamaModels(m_client);
}

QCoro::Task<> OllamaAdapter::load(QString id) const
{
    return emptyChat(m_client, std::move(id), false);
}

QCoro::Task<> OllamaAdapter::unload(QString id) const
{
    return emptyChat(m_client, std::move(id), true);
}

} // namespace kv
