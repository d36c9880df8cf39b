#pragma once
#include <QObject>

class QWidget;

namespace kv::host {

// Start-up timing: once the window has painted its first frame, prints "first-frame" on standard
// output and quits the event loop. Used by the start-up benchmark through KORVANE_EXIT_AFTER_FIRST_FRAME.
class FirstFrameProbe : public QObject {
    Q_OBJECT
public:
    explicit FirstFrameProbe(QWidget *window);

    // Installs the probe when KORVANE_EXIT_AFTER_FIRST_FRAME=1.
    static void installIfRequested(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    bool m_done = false;
};

} // namespace kv::host
