#pragma once
#include "kv_export.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kv {

class ServerPanel;
class SettingsRow;

// The settings dialog's Server tab: whether this computer is on the tailnet, then either the two
// ways to begin or one panel per paired companion server.
class KV_APP_EXPORT ServerTab : public QWidget {
    Q_OBJECT
public:
    static inline const QString kTailscaleDownload = QStringLiteral("https://tailscale.com/download/linux");

    explicit ServerTab(QWidget *parent = nullptr);

    [[nodiscard]] QList<ServerPanel *> panels() const;

private:
    void showTailscale();
    void showServers();

    SettingsRow *m_tailscale;
    QLabel *m_tailscaleIcon;
    QWidget *m_intro;
    QWidget *m_pairAnother;
    QVBoxLayout *m_panels;
    QHash<QString, QPointer<ServerPanel>> m_byId;
};

} // namespace kv
