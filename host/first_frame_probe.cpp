#include "first_frame_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace kv::host {

FirstFrameProbe::FirstFrameProbe(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    window->installEventFilter(this);
}

void FirstFrameProbe::installIfRequested(QWidget *window)
{
    if (qEnvironmentVariable("KORVANE_EXIT_AFTER_FIRST_FRAME") == QLatin1String("1"))
        new FirstFrameProbe(window);
}

bool FirstFrameProbe::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Paint && !m_done) {
        m_done = true;
        // Queued: the backing store is flushed to the display after the paint pass returns.
        QTimer::singleShot(0, qApp, [] {
            std::fputs("first-frame\n", stdout);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    }
    return false;
}

} // namespace kv::host
