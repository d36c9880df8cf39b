#include "main.h"

#include "app.h"
#include "core/platform/app_exit.h"
#include "core/platform/single_instance.h"
#include "core/process/process_reaper.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "ui/after_first_frame.h"

#include <QCoro/QCoroTimer>

#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace kv {

void appMain(QMainWindow *window)
{
    // A second start must not open the store: its opening step would mark the live replies of
    // the running instance as interrupted. It ends before anything is built or shown.
    static SingleInstance instance;
    if (!instance.isFirst()) {
        std::fputs("Korvane is already running.\n", stderr);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // The store opens on its own thread while the window is built.
    (void)profilesProvider.read();
    new KorvaneApp(window);
    // Commands' processes that leave their session come back to us, to be ended with their command.
    // No command starts before the first frame, and every way of starting one asks for this first.
    afterFirstFrame(window, [] { ProcessReaper::becomeSubreaper(); });
}

void whenFirstScreenReady(QObject *context, std::function<void()> show)
{
    if (KorvaneApp *app = KorvaneApp::instance())
        app->whenFirstScreenReady(context, std::move(show));
    else
        QTimer::singleShot(0, Qt::PreciseTimer, context, std::move(show));
}

void requestAppExit()
{
    if (KorvaneApp *app = KorvaneApp::instance())
        app->requestExit();
    else
        exitApplication(0);
}

QCoro::Task<> startupSettled()
{
    using namespace std::chrono_literals;
    while (!firstFrameWorkDone())
        co_await QCoro::sleepFor(2ms);
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    co_await db->drain();
}

} // namespace kv
