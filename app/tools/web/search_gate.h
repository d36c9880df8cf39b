#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "tools/web/search_providers.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

struct KV_APP_EXPORT SearchOutcome {
    QList<SearchResult> results;
    QString providerId;
};

// No provider answered: the providers' reasons, in their order, joined by "; ".
class KV_APP_EXPORT SearchFailed : public std::exception {
public:
    explicit SearchFailed(QString message);
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

using SearchProviders = std::vector<std::shared_ptr<const SearchProvider>>;

struct KV_APP_EXPORT SearchGateLimits {
    std::chrono::milliseconds firstRetryWait{2000};
    std::chrono::milliseconds secondRetryWait{5000};
    // A retry happens only when this much of the provider's share of the deadline is left after its wait.
    std::chrono::milliseconds minShareForRetry{5000};
    // A provider whose share of the deadline is shorter is not asked.
    std::chrono::milliseconds minShare{1000};
    std::chrono::milliseconds downFor{60000};
    std::chrono::milliseconds cacheFor{600000};
    std::chrono::milliseconds braveGap{1100};
    std::chrono::milliseconds tavilyGap{500};
    std::chrono::milliseconds otherGap{1500};
    int cacheSize = 200;
};

// What one caller brings: the time by which it must have its answer (on this gate's clock; queueing
// counts) and its token. A cancelled caller leaves at once; the run stops when all its callers left.
struct KV_APP_EXPORT SearchGateCall {
    std::optional<qint64> deadline;
    CancellationTokenPtr cancel;
};

// The one way to the search providers for the whole application: one search at a time, a gap
// between attempts on one provider, retries of passing failures, a short "down" time for a provider
// that failed, identical concurrent searches sharing one run, and answers kept for ten minutes.
// Held in a shared_ptr: a run keeps its gate alive.
class KV_APP_EXPORT SearchGate : public std::enable_shared_from_this<SearchGate> {
public:
    // Waits the duration, or less when the token is cancelled.
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds, CancellationTokenPtr)>;
    // Milliseconds on a steady clock.
    using Now = std::function<qint64()>;

    using Limits = SearchGateLimits;
    using Call = SearchGateCall;

    [[nodiscard]] static std::shared_ptr<SearchGate> create(Sleep sleep = {}, Now now = {}, Limits limits = {});
    // The process-wide gate, made on first use.
    [[nodiscard]] static std::shared_ptr<SearchGate> instance();

    [[nodiscard]] qint64 now() const { return m_now(); }

    // Throws SearchFailed when every provider failed or was skipped, WebRequestCancelled when the
    // caller's token was cancelled; nothing else.
    [[nodiscard]] QCoro::Task<SearchOutcome> search(SearchProviders providers, QString query, int count, Call call = {});

    [[nodiscard]] static QString key(const SearchProviders &providers, const QString &query, int count);
    // A failure as one short line of a reason.
    [[nodiscard]] static QString why(std::exception_ptr failure);

    SearchGate(Sleep sleep, Now now, Limits limits); // use create()

private:
    struct Run;
    struct Cached {
        qint64 at;
        SearchOutcome outcome;
    };

    Sleep m_sleep;
    Now m_now;
    Limits m_limits;
    QHash<QString, Cached> m_cache;
    QStringList m_cacheOrder; // oldest first
    QHash<QString, std::shared_ptr<Run>> m_inFlight;
    QHash<QString, qint64> m_lastCall;
    QHash<QString, qint64> m_downUntil;
    bool m_busy = false;
    std::deque<std::shared_ptr<Run>> m_queue;

    [[nodiscard]] const SearchOutcome *fresh(const QString &key) const;
    void store(const QString &key, const SearchOutcome &outcome);
    [[nodiscard]] bool isDown(const QString &id) const;
    [[nodiscard]] std::chrono::milliseconds gapOf(const QString &id) const;
    void leave(const std::shared_ptr<Run> &run);
    void releaseTurn();

    static QCoro::Task<> queued(std::shared_ptr<SearchGate> self, std::shared_ptr<Run> run);
    static QCoro::Task<SearchOutcome> runProviders(std::shared_ptr<SearchGate> self, std::shared_ptr<Run> run);
    static QCoro::Task<> waitTurn(std::shared_ptr<SearchGate> self, QString id, CancellationTokenPtr token);
};

} // namespace kv
