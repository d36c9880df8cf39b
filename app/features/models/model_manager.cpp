/*
 * Wraps a ModelManagerScreen in a fixed-size card, lets the screen's close request finish that
 * card, and awaits the dialog host's open call; without a context widget the coroutine ends before
 * anything is built.
 */
#include "features/models/model_manager.h"

#include "features/models/model_manager_screen.h"
#include "ui/dialog_host.h"

#include <QVBoxLayout>

namespace kv {

QCoro::Task<> showModelManager(QWidget *context, Profile profile)
{
    if (!context)
        co_return;
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("modelManagerDialog"));
    card->setFixedSize(760, 560);
    auto *layout = new QVBoxLayout(card);
    // The screen brings its own margins, so the card adds none.
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new ModelManagerScreen(std::move(profile), false, card);
    layout->addWidget(screen);
    QObject::connect(screen, &ModelManagerScreen::closeRequested, card, [card] { card->finish(); });
    DialogHost *host = DialogHost::of(context);
    (void)co_await host->open(card);
}

} // namespace kv
