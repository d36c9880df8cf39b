#pragma once
#include "kv_export.h"
#include "data/app_settings.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>

class QMainWindow;
class QWidget;

namespace kv {

class DisclaimerGate;
class SystemAppearance;

// The application object: for the whole run it owns the window's content (the disclaimer gate
// around the shell), the theme chosen by "ui.theme", the icon choice sent to the host, and the
// orderly exit.
class KV_APP_EXPORT KorvaneApp : public QObject {
    Q_OBJECT
public:
    // How long the exit waits for pooled connections and queued database work.
    static constexpr std::chrono::milliseconds kExitLimit{2000};

    explicit KorvaneApp(QMainWindow *window);
    ~KorvaneApp() override;

    // The one application object, while it exists.
    [[nodiscard]] static KorvaneApp *instance();

    // Closes pooled connections (at most kExitLimit), then ends the application with 0.
    // A second request while the first waits does nothing more.
    void requestExit();

    [[nodiscard]] ThemeMode themeMode() const { return m_mode; }
    [[nodiscard]] bool isDark() const { return m_dark; }
    [[nodiscard]] DisclaimerGate *gate() const { return m_gate; }
    [[nodiscard]] SystemAppearance *appearance() const { return m_appearance; }

private:
    // Runs whenever the settings map or the desktop's appearance changes.
    void rebuild();
    void syncDockIcon(ThemeMode mode);
    QCoro::Task<> exitInOrder();

    QPointer<QMainWindow> m_window;
    SystemAppearance *m_appearance;
    DisclaimerGate *m_gate = nullptr;
    ThemeMode m_mode = ThemeMode::System;
    bool m_dark = false;
    bool m_themeApplied = false;
    bool m_exiting = false;
    std::optional<bool> m_lightIcon;
};

} // namespace kv
