#pragma once
#include <QObject>

class QWidget;

namespace kv::host {

// Start-up timing through KORVANE_EXIT_AFTER_FIRST_FRAME: once the window has painted its first
// frame, prints "first-frame-sidebar <0 or 1>" (whether that frame shows the sidebar) and
// "first-frame <ms>" (the monotonic clock) on standard output. With "1" it then quits
// the event loop; with "settled" it waits for the store to settle, prints "settled <ms>" and quits.
class FirstFrameProbe : public QObject {
    Q_OBJECT
public:
    explicit FirstFrameProbe(QWidget *window, bool waitForSettled = false);

    static void installIfRequested(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    bool m_waitForSettled;
    bool m_done = false;
};

} // namespace kv::host
