/*
 * Reports when a window first paints, then ends the program. The probe filters the window's
 * events, reacts to the first paint once, and queues the time stamp behind that paint. It then
 * exits directly, or first awaits the settled start-up.
 */
#include "first_frame_probe.h"

#include "main.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace kv::host {

namespace {

void printStamp(const char *what)
{
    // Seconds and nanoseconds are joined into milliseconds: 12 s and 345678900 ns print as
    // 12345.679.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%s %.3f\n", what, double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6);
    // Flushed at once, so a program reading through a pipe gets the line without waiting for exit.
    std::fflush(stdout);
}

QCoro::Task<> exitWhenSettled()
{
    co_await kv::startupSettled();
    printStamp("settled");
    QCoreApplication::exit(0);
}

} // namespace

FirstFrameProbe::FirstFrameProbe(QWidget *window, bool waitForSettled)
    : QObject(window)
    , m_window(window)
    , m_waitForSettled(waitForSettled)
{
    window->installEventFilter(this);
}

void FirstFrameProbe::installIfRequested(QWidget *window)
{
    const QString mode = qEnvironmentVariable("KORVANE_EXIT_AFTER_FIRST_FRAME");
    // Unset or other values install nothing. The probe is owned by the window.
    if (mode == QLatin1String("1") || mode == QLatin1String("settled"))
        new FirstFrameProbe(window, mode == QLatin1String("settled"));
}

bool FirstFrameProbe::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Paint && !m_done) {
        // Set before anything else so that later paints print nothing more.
        m_done = true;
        // What the frame shows: the workspace's sidebar, or another page (spinner, onboarding).
        const QWidget *sidebar = m_window->findChild<QWidget *>(QStringLiteral("kvSidebar"));
        std::printf("first-frame-sidebar %d\n", sidebar && sidebar->isVisible() ? 1 : 0);
        // Queued: the backing store is flushed to the display after the paint pass returns.
        QTimer::singleShot(0, qApp, [settled = m_waitForSettled] {
            printStamp("first-frame");
            if (settled)
                (void)exitWhenSettled();
            else
                QCoreApplication::exit(0);
        });
    }
    // The paint is observed and not consumed, so the window still draws itself.
    return false;
}

} // namespace kv::host
