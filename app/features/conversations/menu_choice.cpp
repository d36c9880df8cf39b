#include "features/conversations/menu_choice.h"

#include <QCoro/QCoroSignal>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace kv {

MenuChoice::MenuChoice(QMenu *menu)
    : QObject(menu)
{
    connect(menu, &QMenu::triggered, this, [this, menu](QAction *action) {
        if (m_done)
            return;
        m_done = true;
        Q_EMIT decided(action->data().toString());
        menu->close();
    });
    // A chosen entry triggers after the menu hides: the dismissal answer waits one turn.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (m_done)
                return;
            m_done = true;
            Q_EMIT decided(QString());
        });
    });
}

MenuChoice::~MenuChoice()
{
    if (!m_done) {
        m_done = true;
        Q_EMIT decided(QString());
    }
}

QCoro::Task<QString> popupChoice(QMenu *menu, QPoint globalPos)
{
    auto *choice = new MenuChoice(menu);
    QPointer<QMenu> guard(menu);
    menu->popup(globalPos);
    const QString value = co_await qCoro(choice, &MenuChoice::decided);
    if (guard)
        guard->deleteLater();
    co_return value;
}

} // namespace kv
