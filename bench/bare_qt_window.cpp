// The benchmarks' anchor: a bare Qt window in a program of its own, linked against Qt Widgets
// alone. By default it prints the monotonic clock's "first-frame <ms>" once its first frame is
// painted and then quits, as the korvane program does under KORVANE_EXIT_AFTER_FIRST_FRAME.
// With --resident it prints "idle <MB>", its resident size once the shown window has settled.
#include "resident_size.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget *window) : QObject(window), m_window(window) { window->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            // Queued: the backing store is flushed to the display after the paint pass returns.
            QTimer::singleShot(0, qApp, [] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("first-frame %.3f\n", double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

private:
    QWidget *m_window;
    bool m_done = false;
};

} // namespace

int main(int argc, char **argv)
{
    const bool resident = argc > 1 && std::string(argv[1]) == "--resident";
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.setMinimumSize(820, 560);
    window.setCentralWidget(new QWidget);
    window.resize(1100, 740);
    if (resident) {
        // The same settling time as the program it is compared with gets before its idle figure.
        QTimer::singleShot(500, qApp, [] {
            std::printf("idle %.1f\n", residentMb());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    } else {
        new FirstPaint(&window);
    }
    window.show();
    return app.exec();
}
