#pragma once
#include <QObject>
#include <QPoint>
#include <QStringList>

class QWidget;

namespace kv::host {

// Lets files be dragged onto the window: it accepts drags that carry local files and forwards
// them as signals (positions in window coordinates). Found as the window's child "kvDropService".
class DropService : public QObject {
    Q_OBJECT
public:
    explicit DropService(QWidget *window);

Q_SIGNALS:
    void entered(const QStringList &paths, QPoint position);
    void moved(QPoint position);
    void left();
    void dropped(const QStringList &paths, QPoint position);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
};

} // namespace kv::host
