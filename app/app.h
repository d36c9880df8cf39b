#pragma once
#include "kv_export.h"
#include "data/app_settings.h"
#include "ui/release_gate.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

class QMainWindow;
class QTimer;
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
    // How long the first show waits for the store's list of connections before it shows the spinner.
    static constexpr std::chrono::milliseconds kFirstScreenWait{500};

    explicit KorvaneApp(QMainWindow *window);
    ~KorvaneApp() override;

    // The one application object, while it exists.
    [[nodiscard]] static KorvaneApp *instance();

    // Closes pooled connections (at most kExitLimit), then ends the application with 0.
    // A second request while the first waits does nothing more.
    void requestExit();

    // Runs show on the turn after the first screen is built (the store has answered the list of
    // connections), or once kFirstScreenWait has passed since this object was made.
    void whenFirstScreenReady(QObject *context, std::function<void()> show);

    [[nodiscard]] ThemeMode themeMode() const { return m_mode; }
    [[nodiscard]] bool isDark() const { return m_dark; }
    [[nodiscard]] DisclaimerGate *gate() const { return m_gate; }
    [[nodiscard]] SystemAppearance *appearance() const { return m_appearance; }

private:
    // Runs whenever the settings map or the desktop's appearance changes.
    void rebuild();
    void syncDockIcon(ThemeMode mode);
    QCoro::Task<> exitInOrder();
    // Opens the first-screen gate once the list of connections is known, and stops waiting for it.
    void followFirstScreen();
    void releaseFirstScreen();

    QPointer<QMainWindow> m_window;
    SystemAppearance *m_appearance;
    DisclaimerGate *m_gate = nullptr;
    ThemeMode m_mode = ThemeMode::System;
    bool m_dark = false;
    bool m_themeApplied = false;
    bool m_exiting = false;
    std::optional<bool> m_lightIcon;
    // The icon follows the theme once the first frame is on the screen.
    bool m_iconFollows = false;
    ReleaseGate m_firstScreen{true};
    QMetaObject::Connection m_firstScreenListener;
    QTimer *m_firstScreenLimit = nullptr;
};

} // namespace kv
