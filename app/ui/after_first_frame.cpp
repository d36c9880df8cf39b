#include "ui/after_first_frame.h"
#include "ui/release_gate.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace kv {

namespace {

ReleaseGate &gate()
{
    static ReleaseGate g;
    return g;
}

class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(QWidget *window) : QObject(window) { window->installEventFilter(this); }

    // A window that goes away unpainted does not keep the work waiting.
    ~FirstPaintWatch() override
    {
        if (!m_fired)
            open();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched == parent() && !m_fired) {
            m_fired = true;
            watched->removeEventFilter(this);
            // Queued: the frame reaches the display once the paint pass has returned.
            QTimer::singleShot(0, Qt::PreciseTimer, [] { open(); });
            deleteLater();
        }
        return false;
    }

private:
    static void open() { gate().release(); }

    bool m_fired = false;
};

} // namespace

void afterFirstFrame(QObject *context, std::function<void()> job)
{
    gate().whenReleased(context, std::move(job));
}

void holdUntilFirstFrame(QWidget *window)
{
    gate().hold();
    new FirstPaintWatch(window);
}

bool firstFrameWorkDone()
{
    return gate().isIdle();
}

} // namespace kv
