/*
 * Reads a server's model list and its /metrics text. Listing makes two requests, the models and
 * then the metrics, because the size shown for a model is the server's current memory figure;
 * memory and statistics each fetch the metrics anew. Load and unload are refused with an
 * exception.
 */
#include "adapters/ostrel_adapter.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds kMetricsTimeout{5000};

QCoro::Task<std::optional<ServerMemory>> readMemory(OpenAiClient client)
{
    const HttpResponse response = co_await client.get(QStringLiteral("/metrics"), kMetricsTimeout);
    // A status other than 200 means no figures, not an error, so listing still works; a malformed
    // number still throws FormatError.
    if (response.statusCode != 200)
        co_return std::nullopt;
    const QString text = response.text();
    co_return ServerMemory{prometheus::integer(text, QStringLiteral("ostrel_memory_current_bytes")),
                           prometheus::integer(text, QStringLiteral("ostrel_memory_limit_bytes")),
                           prometheus::integer(text, QStringLiteral("ostrel_memory_peak_bytes"))};
}

QCoro::Task<std::optional<ServerStats>> readStats(OpenAiClient client)
{
    const HttpResponse response = co_await client.get(QStringLiteral("/metrics"), kMetricsTimeout);
    if (response.statusCode != 200)
        co_return std::nullopt;
    co_return ServerStats::parseOstrel(response.text());
}

QCoro::Task<QList<ManagedModel>> listResident(OpenAiClient client)
{
    const QList<ModelInfo> models = co_await client.listModels();
    const std::optional<ServerMemory> memory = co_await readMemory(client);
    // There is one memory figure for the whole server, so it stands for a model's size just when
    // one model is listed; with two, both go without.
    const std::optional<qint64> size = models.size() == 1 && memory ? memory->current : std::nullopt;
    QList<ManagedModel> out;
    for (const ModelInfo &m : models)
        out.append(ManagedModel{m.id, ModelStatus::loaded, size, m.contextLength, QStringLiteral("resident"), m.inputModalities()});
    co_return out;
}

QCoro::Task<> unsupported(QString message)
{
    throw UnsupportedOperationException(message);
    // Keeps this a coroutine, so the exception waits in the task until it is awaited.
    co_return;
}

} // namespace

QCoro::Task<QList<ManagedModel>> OstrelAdapter::listModels() const
{
    return listResident(m_client);
}

QCoro::Task<> OstrelAdapter::load(QString) const
{
    return unsupported(QStringLiteral("Ostrel keeps one resident model; load it on the server."));
}

QCoro::Task<> OstrelAdapter::unload(QString) const
{
    return unsupported(QStringLiteral("Ostrel does not unload its resident model."));
}

QCoro::Task<std::optional<ServerMemory>> OstrelAdapter::memory() const
{
    return readMemory(m_client);
}

QCoro::Task<std::optional<ServerStats>> OstrelAdapter::stats() const
{
    return readStats(m_client);
}

} // namespace kv
