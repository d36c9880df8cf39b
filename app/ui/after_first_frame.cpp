#include "ui/after_first_frame.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>

namespace kv {

namespace {

struct Job {
    QPointer<QObject> context;
    std::function<void()> run;
};

struct Gate {
    bool held = false;
    bool draining = false;
    std::deque<Job> queue;
};

Gate &gate()
{
    static Gate g;
    return g;
}

// One job per turn of the event loop, so input and repaints get in between them.
void drainOne()
{
    Gate &g = gate();
    if (g.held || g.queue.empty()) {
        g.draining = false;
        return;
    }
    Job job = std::move(g.queue.front());
    g.queue.pop_front();
    if (job.context)
        job.run();
    QTimer::singleShot(0, Qt::PreciseTimer, [] { drainOne(); });
}

void scheduleDrain()
{
    Gate &g = gate();
    if (g.held || g.draining || g.queue.empty())
        return;
    g.draining = true;
    QTimer::singleShot(0, Qt::PreciseTimer, [] { drainOne(); });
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
    static void open()
    {
        gate().held = false;
        scheduleDrain();
    }

    bool m_fired = false;
};

} // namespace

void afterFirstFrame(QObject *context, std::function<void()> job)
{
    gate().queue.push_back({context, std::move(job)});
    scheduleDrain();
}

void holdUntilFirstFrame(QWidget *window)
{
    gate().held = true;
    new FirstPaintWatch(window);
}

bool firstFrameWorkDone()
{
    const Gate &g = gate();
    return !g.held && g.queue.empty() && !g.draining;
}

} // namespace kv
