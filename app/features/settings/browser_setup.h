#pragma once
#include "kv_export.h"
#include "tools/browser/browser_sidecar.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <optional>

namespace kv {

// The work behind the browser settings: the sidecar's state, the stored node path and installs.
class KV_APP_EXPORT BrowserSetup {
public:
    // Absent when there is no sidecar or its state cannot be read.
    [[nodiscard]] static QCoro::Task<std::optional<SidecarStatus>> status(QPointer<BrowserSidecar> sidecar);
    // Stores the node path; an empty one removes the setting. A failed write is not reported.
    [[nodiscard]] static QCoro::Task<> saveNodePath(QString path);
};

// One install of Playwright and Chromium: reports each line of its log, then finishes and deletes
// itself, so a view may go away while it runs. Connect, then begin.
class KV_APP_EXPORT BrowserInstall : public QObject {
    Q_OBJECT
public:
    explicit BrowserInstall(BrowserSidecar *sidecar) : m_sidecar(sidecar) {}
    void begin();

Q_SIGNALS:
    void line(const QString &text);
    void finished();

private:
    QCoro::Task<> run();

    QPointer<BrowserSidecar> m_sidecar;
};

} // namespace kv
