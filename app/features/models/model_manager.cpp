#include "features/models/model_manager.h"

#include "features/models/model_manager_screen.h"
#include "ui/dialog_host.h"

#include <QPointer>
#include <QVBoxLayout>

namespace kv {

QCoro::Task<> showModelManager(QWidget *context, Profile profile)
{
    QPointer<QWidget> guard(context);
    if (!guard)
        co_return;
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("modelManagerDialog"));
    card->setFixedSize(760, 560);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new ModelManagerScreen(std::move(profile), false, card);
    layout->addWidget(screen);
    QObject::connect(screen, &ModelManagerScreen::closeRequested, card, [card] { card->finish(); });
    (void)co_await DialogHost::of(guard)->open(card);
}

} // namespace kv
