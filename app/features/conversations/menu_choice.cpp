#include "features/conversations/menu_choice.h"

#include "core/async/completion_latch.h"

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
    // The answer is kept here, not in the menu: a menu deleted before the wait resumes still answers.
    auto *choice = new MenuChoice(menu);
    const auto done = CompletionLatch::create();
    const auto value = std::make_shared<QString>();
    QObject::connect(choice, &MenuChoice::decided, [done, value](const QString &v) {
        if (done->isSet())
            return;
        *value = v;
        done->set();
    });
    QPointer<QMenu> guard(menu);
    menu->popup(globalPos);
    co_await done->wait();
    if (guard)
        guard->deleteLater();
    co_return *value;
}

} // namespace kv
