#pragma once
#include "kv_export.h"
#include "tools/browser/browser_sidecar.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kv {

class SettingsField;
class SettingsRow;

// Whether the headless browser of browser_snapshot is ready, its install with a live log, and the
// path of the node program.
class KV_APP_EXPORT BrowserSettings : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLogLines = 40;

    // Without a sidecar, the process-wide one.
    explicit BrowserSettings(BrowserSidecar *sidecar = nullptr, QWidget *parent = nullptr);

    void refresh();
    void save();
    void install();

    [[nodiscard]] const QStringList &log() const { return m_log; }
    [[nodiscard]] bool installing() const { return m_installing; }
    [[nodiscard]] const std::optional<SidecarStatus> &lastStatus() const { return m_status; }

private:
    void showState();
    void addLogLine(const QString &line);

    QPointer<BrowserSidecar> m_sidecar;
    std::optional<SidecarStatus> m_status;
    bool m_installing = false;
    bool m_pathFilled = false;
    QStringList m_log;

    QPushButton *m_refresh;
    SettingsRow *m_statusRow;
    QPushButton *m_install;
    SettingsField *m_nodePath;
    QPlainTextEdit *m_logBox;
};

} // namespace kv
