/*
 * Lists a generic server's models with a fixed status of loaded, and refuses load and unload with
 * an exception that carries a readable message.
 */
#include "adapters/openai_adapter.h"

namespace kv {

namespace {

QCoro::Task<QList<ManagedModel>> listedAsLoaded(OpenAiClient client)
{
    const QList<ModelInfo> models = co_await client.listModels();
    QList<ManagedModel> out;
    for (const ModelInfo &m : models)
        out.append(ManagedModel{m.id, ModelStatus::loaded, std::nullopt, m.contextLength, std::nullopt, m.inputModalities()});
    co_return out;
}

QCoro::Task<> unsupported(QString message)
{
    throw UnsupportedOperationException(message);
    // Never reached, but it makes the function a coroutine, so the exception arrives when the task
    // is awaited, not at the call.
    co_return;
}

} // namespace

QCoro::Task<QList<ManagedModel>> OpenAiAdapter::listModels() const
{
    return listedAsLoaded(m_client);
}

QCoro::Task<> OpenAiAdapter::load(QString) const
{
    return unsupported(QStringLiteral("This server cannot load models on demand."));
}

QCoro::Task<> OpenAiAdapter::unload(QString) const
{
    return unsupported(QStringLiteral("This server cannot unload models."));
}

} // namespace kv
