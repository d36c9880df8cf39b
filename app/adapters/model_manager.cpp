/*
 * Shares one poller among the watchers of a profile and publishes what the server reports. The
 * registry holds weak pointers, so a poller lives as long as someone holds it. Timer ticks,
 * adapter changes and refreshes lead into one coroutine that awaits the adapter, reads models and
 * memory, merges the result into the state and signals. A separate notifier tracks the keys of
 * running model operations.
 */
#include "adapters/model_manager.h"

#include "core/providers/async_value.h"
#include "adapters/adapter_provider.h"
#include "core/client/connection_errors.h"
#include "core/providers/await_provider.h"

#include <QHash>

namespace kv {

namespace {

// Weak entries do not keep a poller alive; an expired one stays in the hash until the next watch
// of that profile replaces it.
QHash<QString, std::weak_ptr<ModelManagerPoller>> &pollers()
{
    static QHash<QString, std::weak_ptr<ModelManagerPoller>> all;
    return all;
}

} // namespace

ModelManagerPoller::ModelManagerPoller(QString profileId, std::chrono::milliseconds interval)
    : m_profileId(std::move(profileId))
{
    m_timer.setInterval(interval);
    // A tick that finds the last poll running is skipped; an adapter change is not lost.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_running)
            (void)poll();
    });
    // A new adapter (the profile's address or type changed) is asked at once; its first arrival
    // is the poll already under way.
    const auto adapterOf = [](const AsyncValue<std::shared_ptr<ServerAdapter>> &v) {
        return v.valueOrNull().value_or(std::shared_ptr<ServerAdapter>());
    };
    adapterProvider(m_profileId).listen(this, adapterOf, [this](const std::shared_ptr<ServerAdapter> &adapter) {
        if (adapter && m_seenAdapter && adapter != m_seenAdapter)
            (void)poll();
        if (adapter)
            m_seenAdapter = adapter;
    });
    start();
}

ModelManagerPoller::~ModelManagerPoller() = default;

void ModelManagerPoller::refresh()
{
    // The state is cleared before the poll, so watchers drop the old models at once; if a poll is
    // running, this call makes it go round again.
    m_state = {};
    Q_EMIT changed();
    (void)poll();
}

void ModelManagerPoller::start()
{
    (void)poll();
    m_timer.start();
}

QCoro::Task<> ModelManagerPoller::poll()
{
    // Calls during a poll collapse into one flag: three of them add a single further round, which
    // starts after the current one ends.
    if (m_running) {
        m_again = true;
        co_return;
    }
    // Tells after each co_await whether the members may still be touched, since the poller can be
    // deleted while the coroutine waits.
    QPointer<ModelManagerPoller> self(this);
    m_running = true;
    do {
        m_again = false;
        std::exception_ptr failure;
        std::optional<ModelManagerSnapshot> snapshot;
        bool adapterless = false;
        try {
            const std::shared_ptr<ServerAdapter> adapter = co_await awaitProvider(adapterProvider(m_profileId));
            if (!self)
                co_return;
            if (adapter && !m_seenAdapter)
                m_seenAdapter = adapter;
            if (!adapter) {
                adapterless = true;
            } else {
                ModelManagerSnapshot next;
                next.models = co_await adapter->listModels();
                if (!self)
                    co_return;
                next.memory = co_await adapter->memory();
                snapshot = std::move(next);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // With no adapter the state stays as it was: neither an error nor an empty list is
        // published.
        if (!adapterless) {
            ModelManagerState next = m_state;
            if (snapshot) {
                next.snapshot = std::move(snapshot);
                next.error.reset();
            } else {
                next.error = exceptionMessage(failure);
            }
            if (next != m_state) {
                m_state = std::move(next);
                Q_EMIT changed();
            }
        }
        Q_EMIT polled();
        if (!self)
            co_return;
    } while (m_again);
    m_running = false;
}

ModelManagerWatch ModelManagerFamily::operator()(const QString &profileId) const
{
    auto &all = pollers();
    if (auto existing = all.value(profileId).lock())
        return ModelManagerWatch(existing);
    // deleteLater puts destruction off to the event loop, so a hold dropped from a slot does not
    // destroy the poller while it is still emitting.
    auto poller = std::shared_ptr<ModelManagerPoller>(new ModelManagerPoller(profileId, interval),
                                                      [](ModelManagerPoller *p) { p->deleteLater(); });
    all.insert(profileId, poller);
    return ModelManagerWatch(poller);
}

void ModelManagerFamily::invalidate(const QString &profileId) const
{
    // Watchers keep their poller; it forgets what it saw and asks again.
    if (auto existing = pollers().value(profileId).lock())
        existing->refresh();
}

const ModelManagerFamily modelManagerProvider;

void PendingModelOps::setKeys(QSet<QString> keys)
{
    // The state is set first so that slots of keysChanged already read the new set.
    setState(std::move(keys));
    Q_EMIT keysChanged(state());
}

QCoro::Task<> PendingModelOps::run(QString key, std::function<QCoro::Task<>()> action)
{
    QPointer<PendingModelOps> self(this);
    auto with = state();
    with.insert(key);
    setKeys(std::move(with));
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        // The set is read again after the wait, because other operations may have changed it
        // meanwhile; writing back the earlier copy would undo their keys.
        auto without = state();
        without.remove(key);
        setKeys(std::move(without));
    }
    // Reached even when the notifier is gone, so the caller still learns of the failure.
    if (failure)
        std::rethrow_exception(failure);
}

const NotifierProvider<PendingModelOps> pendingModelOpsProvider{QStringLiteral("pendingModelOpsProvider")};

} // namespace kv
