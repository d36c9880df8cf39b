/*
 * Computes the figures of the statistics dialog for one key, which modelStatsKey() writes and
 * parseKey() reads back. computeStats() settles the model name and context window from the
 * server's list, lets fromReplies() work out the figures of the stored replies, and adds the
 * server's own metrics last. Failures to reach the server still leave a snapshot with the stored
 * figures, while a cancellation is passed on.
 */
#include "features/chat/header/model_stats.h"

#include "adapters/adapter_provider.h"
#include "core/client/connection_errors.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "data/app_database.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace kv {

namespace {

// 7 days of 86400 seconds.
constexpr qint64 kWeekSeconds = 604800;
const QString kNoMetrics = QStringLiteral("This server does not publish metrics.");

// Messages without the value count neither in the sum nor in the divisor: 20, none and 40 give 30,
// not 20. With no value at all the result is empty, which differs from a mean of 0.
template <class T>
std::optional<double> meanOf(const QList<Message> &replies, std::optional<T> Message::*field)
{
    double sum = 0;
    int n = 0;
    for (const Message &m : replies) {
        if (const auto &v = m.*field) {
            sum += double(*v);
            ++n;
        }
    }
    if (n == 0)
        return std::nullopt;
    return sum / n;
}

qint64 sumOf(const QList<Message> &replies, std::optional<qint64> Message::*field)
{
    qint64 sum = 0;
    for (const Message &m : replies)
        sum += (m.*field).value_or(0);
    return sum;
}

struct StatsKey {
    QString profileId;
    std::optional<QString> model;
};

// Expects the two-element array modelStatsKey() makes; other text makes the JSON library throw. A
// null second element leaves the model empty.
StatsKey parseKey(const QString &key)
{
    const auto json = nlohmann::json::parse(key.toStdString());
    StatsKey out{QString::fromStdString(json.at(0).get<std::string>()), std::nullopt};
    if (json.at(1).is_string())
        out.model = QString::fromStdString(json.at(1).get<std::string>());
    return out;
}

QCoro::Task<ModelStatsSnapshot> computeStats(Ref ref, QString key)
{
    const StatsKey k = parseKey(key);
    QList<ModelInfo> models;
    try {
        models = co_await ref.future(modelsProvider(k.profileId));
    } catch (const ProviderCancelled &) {
        // Has to come before the catch-all, or a cancelled computation would carry on as if the
        // server listed no models.
        throw;
    } catch (...) {
        models.clear(); // an unreachable server lists nothing
    }
    QString name;
    if (k.model)
        name = *k.model;
    else
        name = models.isEmpty() ? QStringLiteral("(server default)") : models.first().id;
    std::optional<qint64> contextWindow;
    for (const ModelInfo &m : models) {
        if (m.id == name) {
            contextWindow = m.contextLength;
            break;
        }
    }

    const std::shared_ptr<AppDatabase> db = ref.watch(databaseProvider);
    const QDateTime since = QDateTime::currentDateTime().addSecs(-kWeekSeconds);
    // The query takes the profile and the start time but no model, so the reply figures cover the
    // profile's replies whichever model the snapshot names.
    const QList<Message> replies = co_await db->recentAssistantMessages(k.profileId, since);
    ModelStatsSnapshot snapshot = ModelStatsSnapshot::fromReplies(name, contextWindow, replies);

    // From here a failure only sets serverNotice, and the reply figures above survive. Without an
    // adapter neither server nor serverNotice is set.
    try {
        const std::shared_ptr<ServerAdapter> adapter = co_await ref.future(adapterProvider(k.profileId));
        if (adapter) {
            const std::optional<ServerStats> stats = co_await adapter->stats();
            if (stats)
                snapshot.server = stats;
            else
                snapshot.serverNotice = kNoMetrics;
        }
    } catch (const ProviderCancelled &) {
        throw;
    } catch (const ConnectionException &e) {
        snapshot.serverNotice = e.message();
    } catch (...) {
        snapshot.serverNotice = exceptionMessage(std::current_exception());
    }
    co_return snapshot;
}

} // namespace

ModelStatsSnapshot ModelStatsSnapshot::fromReplies(QString model, std::optional<qint64> contextWindow,
                                                   const QList<Message> &replies)
{
    ModelStatsSnapshot s;
    s.model = std::move(model);
    s.contextWindow = contextWindow;
    s.replies = int(replies.size());
    s.averageSpeed = meanOf(replies, &Message::tokensPerSecond);
    s.averageFirstTokenMs = meanOf(replies, &Message::timeToFirstTokenMs);
    s.averageDurationMs = meanOf(replies, &Message::durationMs);
    s.promptTokens = sumOf(replies, &Message::promptTokens);
    s.completionTokens = sumOf(replies, &Message::completionTokens);
    s.thinkingTokens = sumOf(replies, &Message::reasoningTokens);
    return s;
}

// JSON quoting keeps the two parts apart whatever characters they hold, and null keeps "no model"
// distinct from an empty name: profile "p1" without a model gives ["p1",null].
QString modelStatsKey(const QString &profileId, const std::optional<QString> &model)
{
    nlohmann::json key = nlohmann::json::array({profileId.toStdString(), nullptr});
    if (model)
        key[1] = model->toStdString();
    return QString::fromStdString(key.dump());
}

const FutureProviderFamily<ModelStatsSnapshot> modelStatsProvider{
    [](Ref ref, QString key) { return computeStats(std::move(ref), std::move(key)); },
    QStringLiteral("modelStatsProvider")};

} // namespace kv
