#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

namespace kv {

// Keeps the active profile and the open conversation consistent in both directions: choosing a
// profile takes an idle open chat along, opening a chat of another profile makes that profile
// active, and a profile change that leaves the open chat behind closes it.
// Every step after a database read checks again that nothing it decided on has changed meanwhile.
class KV_APP_EXPORT ConnectionSwitch : public QObject {
    Q_OBJECT
public:
    explicit ConnectionSwitch(Ref ref);
    // A switch with its two listeners installed.
    [[nodiscard]] static std::shared_ptr<ConnectionSwitch> create(Ref ref);

    // Makes profileId active (stored as "activeProfileId"); an open chat of another profile that
    // is not replying is moved to it first. Failures reach the caller.
    QCoro::Task<> select(QString profileId);

private:
    void listen();
    static QCoro::Task<> select(Ref ref, QString profileId);

    Ref m_ref;
};

// Created on first use (the workspace's first build); its listeners stay for the rest of the run.
extern KV_APP_EXPORT const Provider<std::shared_ptr<ConnectionSwitch>> connectionSwitchProvider;

} // namespace kv
