#pragma once
#include "adapters/server_adapter.h"
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

// One poll of a profile's model server.
struct KV_APP_EXPORT ModelManagerSnapshot {
    QList<ManagedModel> models;
    std::optional<ServerMemory> memory;

    bool operator==(const ModelManagerSnapshot &) const = default;
};

// What watchers see: the last good snapshot (kept beside a later error) and the last poll's error.
struct KV_APP_EXPORT ModelManagerState {
    std::optional<ModelManagerSnapshot> snapshot;
    std::optional<QString> error;

    bool operator==(const ModelManagerState &) const = default;
};

// Polls one profile's server adapter for its models and memory while something watches it: at
// once, then on every tick and whenever the profile's adapter changes. A tick that finds the
// previous poll still running is skipped, so a slow server never has polls piling up.
class KV_APP_EXPORT ModelManagerPoller : public QObject {
    Q_OBJECT
public:
    explicit ModelManagerPoller(QString profileId, std::chrono::milliseconds interval);
    ~ModelManagerPoller() override;

    [[nodiscard]] const QString &profileId() const { return m_profileId; }
    [[nodiscard]] const ModelManagerState &state() const { return m_state; }
    [[nodiscard]] bool polling() const { return m_running; }
    // Forgets the last snapshot and error and polls at once.
    void refresh();

Q_SIGNALS:
    void changed();
    void polled(); // after every finished poll, also one that changed nothing

private:
    void start();
    QCoro::Task<> poll();

    QString m_profileId;
    QTimer m_timer;
    ModelManagerState m_state;
    bool m_running = false;
    bool m_again = false;
    std::shared_ptr<ServerAdapter> m_seenAdapter;
};

// A watcher's hold on a profile's poller; the poller stops when the last hold goes.
class KV_APP_EXPORT ModelManagerWatch {
public:
    ModelManagerWatch() = default;
    explicit ModelManagerWatch(std::shared_ptr<ModelManagerPoller> poller) : m_poller(std::move(poller)) {}

    [[nodiscard]] ModelManagerPoller *poller() const { return m_poller.get(); }
    [[nodiscard]] explicit operator bool() const { return bool(m_poller); }
    void reset() { m_poller.reset(); }

private:
    std::shared_ptr<ModelManagerPoller> m_poller;
};

// modelManagerProvider(profileId) hands out holds on the one poller of that profile.
class KV_APP_EXPORT ModelManagerFamily {
public:
    [[nodiscard]] ModelManagerWatch operator()(const QString &profileId) const;
    // Drops the profile's poller state and polls at once (the screens' refresh).
    void invalidate(const QString &profileId) const;
    // Time between polls; tests shorten it before the first watch.
    static inline std::chrono::milliseconds interval{3000};
};

extern KV_APP_EXPORT const ModelManagerFamily modelManagerProvider;

// Which model operations are running, by model id or "*" for all models of a profile. Shared by
// every profile and screen.
class KV_APP_EXPORT PendingModelOps : public QObject, public Notifier<QSet<QString>> {
    Q_OBJECT
public:
    // Holds the key while the action runs; a failure is passed on after the key is gone.
    [[nodiscard]] QCoro::Task<> run(QString key, std::function<QCoro::Task<>()> action);

Q_SIGNALS:
    void keysChanged(const QSet<QString> &keys);

protected:
    QSet<QString> build(Ref) override { return {}; }

private:
    void setKeys(QSet<QString> keys);
};

extern KV_APP_EXPORT const NotifierProvider<PendingModelOps> pendingModelOpsProvider;

} // namespace kv
