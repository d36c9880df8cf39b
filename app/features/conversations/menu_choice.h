#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPoint>
#include <QString>

class QMenu;

namespace kv {

// Waits for a popup menu's answer: the chosen action's data as text, "" when the menu was dismissed.
class KV_APP_EXPORT MenuChoice : public QObject {
    Q_OBJECT
public:
    explicit MenuChoice(QMenu *menu);
    // A menu that goes away with its window still answers, so no caller waits for ever.
    ~MenuChoice() override;
Q_SIGNALS:
    void decided(QString value);

private:
    bool m_done = false;
};

// Pops the menu up at a global point (the menu deletes itself after closing) and gives its answer.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QString> popupChoice(QMenu *menu, QPoint globalPos);

} // namespace kv
