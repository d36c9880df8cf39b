#pragma once
#include "adapters/server_stats.h"
#include "core/client/openai_client.h"
#include "core/client/server_types.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace kv {

enum class ModelStatus { loaded, loading, unloaded, sleeping, downloading, failed, unknown };

// "Loaded", "Loading", … (the name with a capital first letter).
[[nodiscard]] KV_APP_EXPORT QString modelStatusLabel(ModelStatus status);

struct KV_APP_EXPORT ManagedModel {
    QString id;
    ModelStatus status = ModelStatus::unknown;
    std::optional<qint64> sizeBytes;
    std::optional<qint64> contextLength;
    std::optional<QString> details;
    QStringList inputModalities;

    bool operator==(const ManagedModel &) const = default;
};

struct KV_APP_EXPORT ServerMemory {
    std::optional<qint64> current;
    std::optional<qint64> limit;
    std::optional<qint64> peak;

    bool operator==(const ServerMemory &) const = default;
};

// An operation this kind of server does not offer (loading on a generic server …).
class KV_APP_EXPORT UnsupportedOperationException : public std::exception {
public:
    explicit UnsupportedOperationException(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// Per-server-type model listing, load and unload, memory and statistics. Stateless: every call
// works on a copy of the client, so an adapter may be dropped while its calls run.
class KV_APP_EXPORT ServerAdapter {
public:
    explicit ServerAdapter(OpenAiClient client) : m_client(std::move(client)) {}
    virtual ~ServerAdapter() = default;

    [[nodiscard]] const OpenAiClient &client() const { return m_client; }

    [[nodiscard]] virtual QCoro::Task<QList<ManagedModel>> listModels() const = 0;
    [[nodiscard]] virtual QCoro::Task<> load(QString id) const = 0;
    [[nodiscard]] virtual QCoro::Task<> unload(QString id) const = 0;
    [[nodiscard]] virtual QCoro::Task<std::optional<ServerMemory>> memory() const;
    [[nodiscard]] virtual QCoro::Task<std::optional<ServerStats>> stats() const;
    // Whether models load and unload on request; the others do not offer it.
    [[nodiscard]] virtual bool canLoad() const { return false; }

    // ostrel → OstrelAdapter, llamaCpp → LlamaCppAdapter, ollama → OllamaAdapter,
    // openAi and auto → OpenAiAdapter.
    [[nodiscard]] static std::shared_ptr<ServerAdapter> forType(ServerType type, OpenAiClient client);

protected:
    OpenAiClient m_client;
};

} // namespace kv
