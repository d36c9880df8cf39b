#pragma once
#include "kv_export.h"
#include "sync/sync_status.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace kv {

class ButtonSpinner;
class ToggleSwitch;

// The Sync tab: the shared folder, the on/off switch, "Sync now" with the last run's outcome,
// the last error and the computers taking part.
class KV_APP_EXPORT SyncSettingsSection : public QWidget {
    Q_OBJECT
public:
    // Asks for a folder; none when the user cancels. Replaces the system's folder dialog (tests).
    using FolderChooser = std::function<std::optional<QString>(QWidget *parent)>;
    static void setFolderChooser(FolderChooser chooser);

    explicit SyncSettingsSection(QWidget *parent = nullptr);

    // "Not synced yet", or "Last sync HH:mm:ss" with the run's counts.
    [[nodiscard]] static QString statusText(const SyncStatus &status);

private:
    void showStatus(const SyncStatus &status);
    void pickFolder();

    ToggleSwitch *m_switch;
    QLabel *m_folder;
    QPushButton *m_choose;
    QPushButton *m_syncNow;
    ButtonSpinner *m_spinner;
    QLabel *m_status;
    QLabel *m_error;
    QWidget *m_devices;
    std::optional<QString> m_folderPath;
};

} // namespace kv
