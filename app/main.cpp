#include "main.h"

#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

namespace kv {

namespace {

// Brightness of the desktop, from its palette as it was before ours replaced it.
Brightness systemBrightness()
{
    static const QColor window = QApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? Brightness::Dark : Brightness::Light;
}

// Closes the pooled database connections. Filled in when the pool exists; the exit waits for
// it at most two seconds.
QCoro::Task<void> closePooledConnections()
{
    co_return;
}

QCoro::Task<void> exitAfterClosingPools()
{
    // Whichever comes first, the pool being closed or two seconds, ends the process with 0.
    QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(0); });
    try {
        co_await closePooledConnections();
    } catch (...) {
        // A failing close must not keep the application from ending.
    }
    QCoreApplication::exit(0);
}

bool exiting = false;

} // namespace

void appMain(QMainWindow *window)
{
    applyKvTheme(kvThemeData(systemBrightness()));

    auto *placeholder = new QWidget(window);
    placeholder->setObjectName(QStringLiteral("kvPlaceholder"));
    placeholder->setAutoFillBackground(true);
    window->setCentralWidget(placeholder);
    (void)DialogHost::of(window);
}

void requestAppExit()
{
    if (exiting) // a second request while the first waits
        return;
    exiting = true;
    exitAfterClosingPools();
}

} // namespace kv
