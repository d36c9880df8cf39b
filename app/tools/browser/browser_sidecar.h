#pragma once
#include "core/client/tool_args.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QProcess;

namespace kv {

// How ready the headless browser is, for the settings.
struct KV_APP_EXPORT SidecarStatus {
    std::optional<QString> nodePath;
    bool scriptPresent = false;
    bool playwrightInstalled = false;
    bool chromiumPresent = false;
    QString root;

    [[nodiscard]] QString summary() const;
};

// The sidecar did not start or answer within its limit.
class KV_APP_EXPORT SidecarTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one manager of the browser sidecar: a node program (server.js over playwright-core) driving
// Debian's Chromium, installed into the data folder from the shipped lockfile and started on demand
// with a fresh access token. It answers on 127.0.0.1 only to requests carrying that token.
class KV_APP_EXPORT BrowserSidecar : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(const QString &)>;
    using ProgramFinder = std::function<QCoro::Task<std::optional<QString>>()>;

    // The process-wide instance; its folder is "sidecar" in the data folder.
    [[nodiscard]] static BrowserSidecar *instance();

    explicit BrowserSidecar(QString root, QObject *parent = nullptr);
    ~BrowserSidecar() override;

    // The node program chosen in the settings (raw; trimmed when read).
    std::optional<QString> configuredNodePath;

    [[nodiscard]] QCoro::Task<QString> root() const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> nodePath() const;
    [[nodiscard]] QCoro::Task<SidecarStatus> status() const;
    // Copies server.js, package.json and package-lock.json from the resources unless they are current.
    [[nodiscard]] QCoro::Task<void> copyScript();
    // Installs playwright-core from the shipped lockfile (no package scripts) and checks for Chromium.
    // Reports each line worth showing; true when the sidecar can run.
    [[nodiscard]] QCoro::Task<bool> install(Progress progress);
    // The port of the running sidecar, started when needed. Concurrent callers share one start.
    [[nodiscard]] QCoro::Task<int> ensureRunning();
    // Sends one snapshot request; the reply object, or a failure with the sidecar's reason.
    [[nodiscard]] QCoro::Task<ToolArgs> post(ToolArgs body);
    // Asks the sidecar to end, then ends it; waits up to two seconds for it to go.
    [[nodiscard]] QCoro::Task<void> stop();

    // The folder screenshots may be written to (the tool-log root unless set).
    void setScreenshotRoot(QString folder);
    // Where Chromium is looked for; which("chromium") over the tool path unless set.
    void setChromiumFinder(ProgramFinder finder);
    void setStartLimit(std::chrono::milliseconds limit);
    // The folder holding server.js, package.json and package-lock.json; the built-in resources unless set.
    void setResourceFolder(QString folder);

    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] qint64 processId() const;

private:
    struct Start;
    [[nodiscard]] QCoro::Task<int> start();
    [[nodiscard]] QCoro::Task<int> health(int port, QString token, std::chrono::milliseconds limit) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> chromiumPath() const;
    [[nodiscard]] QCoro::Task<QString> shotsRoot() const;
    [[nodiscard]] QCoro::Task<int> stream(QString program, QStringList arguments, Progress progress, QString node,
                                          std::chrono::milliseconds limit);
    void forget(QProcess *process);

    QString m_root;
    QString m_resources = QStringLiteral(":/sidecar");
    std::optional<QString> m_screenshotRoot;
    ProgramFinder m_findChromium;
    std::chrono::milliseconds m_startLimit{30000};

    QPointer<QProcess> m_process;
    std::optional<int> m_port;
    std::optional<QString> m_token;
    std::shared_ptr<Start> m_starting;
};

} // namespace kv
