#pragma once
#include "adapters/server_adapter.h"
#include "core/client/model_info.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace kv {

// The model a reply names when neither the conversation nor its profile names one: the first
// entry whose status reads loaded or ready, else the first entry.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> pickServerModel(const QList<ModelInfo> &models);

// The conversation's model, else the profile's default, else the server's pick.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> chooseModel(const std::optional<QString> &conversationModel,
                                                               const std::optional<QString> &profileDefault,
                                                               const QList<ModelInfo> &models);

// The entry that describes the model: the one with its id, else the only entry of a one-entry list.
[[nodiscard]] KV_APP_EXPORT std::optional<ModelInfo> modelInfoFor(const std::optional<QString> &model,
                                                                  const QList<ModelInfo> &models);

// A load that did not finish; the text says why.
class KV_APP_EXPORT ModelLoadException : public std::runtime_error {
public:
    explicit ModelLoadException(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Ends a wait for a model because the user stopped the reply.
class KV_APP_EXPORT LoadStoppedException : public std::runtime_error {
public:
    LoadStoppedException() : std::runtime_error("stopped") {}
};

struct KV_APP_EXPORT ModelLoadWait {
    std::chrono::milliseconds pollInterval{2000};
    std::chrono::milliseconds limit{300000};
    CancellationTokenPtr stop;               // Stop ends the wait with LoadStoppedException
    std::function<void()> onWaiting;         // the model is being loaded: show it
    std::function<void()> onDone;            // the wait ended, whatever the outcome
};

// Makes sure a router has the model loaded before the first request: nothing when the router does
// not list it or has it loaded or sleeping; otherwise asks for a load (unless one is under way) and
// polls until it is loaded. Throws ModelLoadException, the adapter's own errors, or
// LoadStoppedException.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> ensureModelLoaded(std::shared_ptr<ServerAdapter> adapter, QString model,
                                                           ModelLoadWait wait);

// "Could not load <model>: <text of the error>".
[[nodiscard]] KV_APP_EXPORT QString loadFailureText(const QString &model, std::exception_ptr error);

} // namespace kv
