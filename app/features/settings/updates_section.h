#pragma once
#include "kv_export.h"
#include "core/platform/native_bridge.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace kv {

class SettingsRow;
class ToggleSwitch;

// The name shown for the update feed's host where the host reports none.
[[nodiscard]] KV_APP_EXPORT QString updateHostName();

// The "Updates" group of the General tab: automatic checks, the installed version and the last
// check. Takes no room while the host has no updater (always on Linux).
class KV_APP_EXPORT UpdatesSection : public QWidget {
    Q_OBJECT
public:
    explicit UpdatesSection(QWidget *parent = nullptr);
    [[nodiscard]] const std::optional<UpdaterState> &state() const { return m_state; }
    // Asks the host again; loaded follows once the answer is shown.
    void load();

Q_SIGNALS:
    void loaded();

private:
    void show(const std::optional<UpdaterState> &state);
    void listen(QCoro::Task<std::optional<UpdaterState>> answer);
    void setAutomatic(bool enabled);

    std::optional<UpdaterState> m_state;
    SettingsRow *m_automaticRow;
    SettingsRow *m_versionRow;
    ToggleSwitch *m_switch;
    QPushButton *m_check;
};

} // namespace kv
