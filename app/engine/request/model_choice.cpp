/*
 * Settles which model a reply uses and waits until the server can answer with it. chooseModel
 * walks the preferences and ends at pickServerModel, which reads the raw status of the listed
 * entries. ensureModelLoaded looks the model up once and, when it is listed but not ready, hands
 * over to pollUntilLoaded, which lists again after each pause until the status settles, the limit
 * passes or the stop token fires.
 */
#include "engine/request/model_choice.h"

#include "core/client/connection_errors.h"
#include "engine/request/stop_signal.h"
#include "core/error_text.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace kv {

namespace {

QString statusText(const nlohmann::ordered_json &raw)
{
    if (!raw.is_object())
        return {};
    auto it = raw.find("status");
    if (it == raw.end())
        return {};
    // The status may be plain or wrapped in an object: {"status":"Loaded"} and
    // {"status":{"value":"Loaded"}} both give "loaded".
    nlohmann::ordered_json value = *it;
    if (value.is_object()) {
        auto inner = value.find("value");
        if (inner == value.end())
            return {};
        value = *inner;
    }
    if (value.is_null())
        return {};
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                           : QString::fromStdString(value.dump());
    return text.toLower();
}

std::optional<ManagedModel> find(const QList<ManagedModel> &list, const QString &id)
{
    for (const ManagedModel &m : list) {
        if (m.id == id)
            return m;
    }
    return std::nullopt;
}

bool ready(ModelStatus s) { return s == ModelStatus::loaded || s == ModelStatus::sleeping; }

QCoro::Task<> pollUntilLoaded(std::shared_ptr<ServerAdapter> adapter, QString model, ModelLoadWait wait,
                              ModelStatus status)
{
    // A load already under way is not asked for twice; a model whose last load failed is asked for
    // again.
    if (status != ModelStatus::loading)
        co_await adapter->load(model);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (wait.stop && wait.stop->cancelled())
            throw LoadStoppedException();
        // The clock starts after the load request returns and is read only before a pause, so the
        // wait can overrun the limit by one interval and one listing.
        if (clock.elapsed() >= wait.limit.count())
            throw ModelLoadException(QStringLiteral("timed out waiting for the model to load"));
        const bool waited = co_await waitUnlessStopped(wait.pollInterval, wait.stop);
        if (!waited)
            throw LoadStoppedException();
        const auto found = find(co_await adapter->listModels(), model);
        if (!found)
            throw ModelLoadException(QStringLiteral("model disappeared from the server"));
        if (ready(found->status))
            co_return;
        if (found->status == ModelStatus::failed)
            throw ModelLoadException(QStringLiteral("the server failed to load it"));
    }
}

} // namespace

std::optional<QString> pickServerModel(const QList<ModelInfo> &models)
{
    if (models.isEmpty())
        return std::nullopt;
    for (const ModelInfo &m : models) {
        const QString status = statusText(m.raw);
        if (status == QLatin1String("loaded") || status == QLatin1String("ready"))
            return m.id;
    }
    return models.first().id;
}

std::optional<QString> chooseModel(const std::optional<QString> &conversationModel,
                                   const std::optional<QString> &profileDefault, const QList<ModelInfo> &models)
{
    // An id that is set wins even when it is not in the list.
    if (conversationModel)
        return conversationModel;
    if (profileDefault)
        return profileDefault;
    return pickServerModel(models);
}

std::optional<ModelInfo> modelInfoFor(const std::optional<QString> &model, const QList<ModelInfo> &models)
{
    if (model) {
        for (const ModelInfo &m : models) {
            if (m.id == *model)
                return m;
        }
    }
    // A lone entry is taken even under another id: asking for "a" with only "b" listed gives b.
    if (models.size() == 1)
        return models.first();
    return std::nullopt;
}

QCoro::Task<> ensureModelLoaded(std::shared_ptr<ServerAdapter> adapter, QString model, ModelLoadWait wait)
{
    const auto found = find(co_await adapter->listModels(), model);
    if (!found || ready(found->status))
        co_return;
    if (wait.onWaiting)
        wait.onWaiting();
    // The error is held so that onDone also runs after a failure or a stop, and is then passed on.
    std::exception_ptr failure;
    try {
        co_await pollUntilLoaded(adapter, model, wait, found->status);
    } catch (...) {
        failure = std::current_exception();
    }
    if (wait.onDone)
        wait.onDone();
    if (failure)
        std::rethrow_exception(failure);
}

QString loadFailureText(const QString &model, std::exception_ptr error)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside the model id stays as
    // it is.
    return QStringLiteral("Could not load %1: %2").arg(model, exceptionMessage(error, QStringLiteral("unknown error")));
}

} // namespace kv
