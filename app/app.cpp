#include "app.h"
#include "ui/after_first_frame.h"

#include "core/platform/app_exit.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "engine/agents/agent_manager.h"
#include "features/shell/disclaimer_gate.h"
#include "core/platform/native_bridge.h"
#include "core/platform/system_appearance.h"
#include "data/app_database.h"
#include "features/shell/shell_screen.h"
#include "tools/browser/browser_sidecar.h"
#include "tools/db/db_pool.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLocale>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

QPointer<KorvaneApp> &current()
{
    static QPointer<KorvaneApp> app;
    return app;
}

// SIGTERM is an exit request. The handler only writes a byte; the event loop does the rest.
int g_termPipe[2] = {-1, -1};

void onTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_termPipe[1], &byte, 1);
}

int termReadEnd()
{
    if (g_termPipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_termPipe) != 0)
            return -1;
        struct sigaction action = {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    return g_termPipe[0];
}

} // namespace

KorvaneApp::KorvaneApp(QMainWindow *window)
    : QObject(window)
    , m_window(window)
    , m_appearance(new SystemAppearance(this, SystemAppearance::Follow::later))
{
    setObjectName(QStringLiteral("kvApp"));
    current() = this;
    // The exit routine decides when the loop ends, not the last window closing.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    window->setWindowTitle(QStringLiteral("Korvane"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // Until the settings arrive the theme follows the system.
    rebuild();
    // What the first frame does not show starts once that frame is on the screen.
    holdUntilFirstFrame(window);
    // The first frame needs the desktop's scheme, read above; following its changes can wait.
    afterFirstFrame(this, [this] { m_appearance->followChanges(); });
    // The window system renders a new icon at every size it takes: not on the first frame's time.
    afterFirstFrame(this, [this] {
        m_iconFollows = true;
        if (settingsMapProvider.read().hasData())
            syncDockIcon(m_mode);
    });
    m_gate = new DisclaimerGate(new ShellScreen);
    window->setCentralWidget(m_gate);
    (void)DialogHost::of(window);
    // The first show waits for the page the list of connections decides (the workspace, mostly),
    // so the first frame is not a spinner that the next one replaces. The shell follows the list
    // before this listener runs.
    m_firstScreenLimit = new QTimer(this);
    m_firstScreenLimit->setSingleShot(true);
    m_firstScreenLimit->setTimerType(Qt::PreciseTimer);
    connect(m_firstScreenLimit, &QTimer::timeout, this, &KorvaneApp::releaseFirstScreen);
    followFirstScreen();
    if (!m_firstScreen.isReleased()) {
        m_firstScreenListener = profilesProvider.listen(this, [this](const AsyncValue<QList<Profile>> &) { followFirstScreen(); });
        m_firstScreenLimit->start(kFirstScreenWait);
    }

    if (const int fd = termReadEnd(); fd >= 0) {
        auto *term = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(term, &QSocketNotifier::activated, this, [this, fd] {
            char byte = 0;
            [[maybe_unused]] const auto got = ::read(fd, &byte, 1);
            requestExit();
        });
    }
    connect(m_appearance, &SystemAppearance::changed, this, &KorvaneApp::rebuild);
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &) { rebuild(); }, true);
}

KorvaneApp::~KorvaneApp()
{
    if (current() == this)
        current() = nullptr;
}

KorvaneApp *KorvaneApp::instance()
{
    return current();
}

void KorvaneApp::rebuild()
{
    const AsyncValue<SettingsMap> settings = settingsMapProvider.read();
    const SettingsMap map = settings.dataOrNull().value_or(SettingsMap());
    m_mode = themeModeFrom(map);
    const bool dark = m_mode == ThemeMode::Dark || (m_mode == ThemeMode::System && m_appearance->isDark());
    // Re-polishing every widget is not cheap: only when the brightness really changes.
    if (!m_themeApplied || dark != m_dark) {
        m_dark = dark;
        m_themeApplied = true;
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
    }
    if (settings.hasData() && m_iconFollows)
        syncDockIcon(m_mode);
}

void KorvaneApp::syncDockIcon(ThemeMode mode)
{
    const bool light = mode == ThemeMode::Light || (mode == ThemeMode::System && !m_appearance->isDark());
    if (m_lightIcon == light)
        return;
    m_lightIcon = light;
    (void)nativeBridgeProvider.read()->setLightDockIcon(light);
}

void KorvaneApp::whenFirstScreenReady(QObject *context, std::function<void()> show)
{
    m_firstScreen.whenReleased(context, std::move(show));
}

void KorvaneApp::followFirstScreen()
{
    const AsyncValue<QList<Profile>> profiles = profilesProvider.read();
    if (profiles.hasValue() || profiles.hasError())
        releaseFirstScreen();
}

void KorvaneApp::releaseFirstScreen()
{
    disconnect(m_firstScreenListener);
    m_firstScreenLimit->stop();
    m_firstScreen.release();
}

void KorvaneApp::requestExit()
{
    if (m_exiting)
        return;
    m_exiting = true;
    (void)exitInOrder();
}

QCoro::Task<> KorvaneApp::exitInOrder()
{
    auto ended = std::make_shared<bool>(false);
    const auto end = [ended] {
        if (*ended)
            return;
        *ended = true;
        exitApplication(0);
    };
    // Whatever still runs after the limit is cut off by the end of the process.
    QTimer::singleShot(kExitLimit, Qt::PreciseTimer, qApp, end);
    // Agents stop their streams and tools; what they leave unfinished is marked at the next start.
    if (ProviderContainer::current().contains(agentManagerProvider))
        agentManagerProvider.notifier().cancelAll();
    // The headless browser stops beside the database connections, within the same limit.
    QCoro::Task<> browserStopped = BrowserSidecar::instance()->stop();
    try {
        co_await dbPool().closeAll();
    } catch (...) {
    }
    try {
        co_await std::move(browserStopped);
    } catch (...) {
    }
    try {
        // Writes already issued (a reply's last flush) reach the file before the end.
        if (ProviderContainer::current().contains(databaseProvider)) {
            const auto db = databaseProvider.read();
            co_await db->drain();
        }
    } catch (...) {
    }
    end();
}

} // namespace kv
