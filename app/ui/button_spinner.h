#pragma once
#include "kv_export.h"

#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <functional>

class QPushButton;

namespace kv {

// Shows a small turning arc inside a push button while something runs: in the icon's place, or,
// for a button without an icon, in place of its label. The button keeps its size and look, so
// nothing beside it moves when a run starts or ends.
class KV_APP_EXPORT ButtonSpinner : public QObject {
    Q_OBJECT
public:
    // The arc is drawn in ink() (read at every frame, so it follows the theme).
    ButtonSpinner(QPushButton *button, std::function<QColor()> ink);

    // The icon the button shows while idle; set through here so a run does not lose it.
    void setIdleIcon(const QIcon &icon);
    void setRunning(bool running);
    [[nodiscard]] bool isRunning() const { return m_running; }

private:
    void showFrame();

    QPointer<QPushButton> m_button;
    std::function<QColor()> m_ink;
    QIcon m_idleIcon;
    QString m_idleText;
    QTimer m_timer;
    bool m_running = false;
    int m_angle = 0;
};

} // namespace kv
