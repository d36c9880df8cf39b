#include "features/settings/update_question.h"

#include "core/platform/platform_text.h"
#include "core/platform/native_bridge.h"
#include "features/settings/updates_section.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

DialogCard *questionCard()
{
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("kvUpdateQuestion"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);

    auto *title = new QLabel(QStringLiteral("Check for updates automatically?"));
    title->setFont(kvFont(20, QFont::DemiBold));
    layout->addWidget(title);

    auto *text = new QLabel(QStringLiteral("Korvane can ask ") + updateHostName()
                            + QStringLiteral(" once a day whether a newer version exists. The request carries the app's "
                                             "version number and nothing about you, ")
                            + platform_text::thisMachine()
                            + QStringLiteral(" or your chats, and nothing is installed without your say-so. You can "
                                             "change this in Settings → General → Updates."));
    text->setWordWrap(true);
    text->setFont(kvFont(13));
    text->setFixedWidth(460);
    layout->addWidget(text);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *no = new QPushButton(QStringLiteral("Don't check"));
    no->setObjectName(QStringLiteral("dontCheck"));
    no->setProperty("kvButton", QStringLiteral("text"));
    auto *yes = new QPushButton(QStringLiteral("Check automatically"));
    yes->setObjectName(QStringLiteral("checkAutomatically"));
    yes->setProperty("kvButton", QStringLiteral("filled"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    layout->addLayout(buttons);
    QObject::connect(no, &QPushButton::clicked, card, [card] { card->finish(false); });
    QObject::connect(yes, &QPushButton::clicked, card, [card] { card->finish(true); });
    return card;
}

} // namespace

QCoro::Task<> maybeAskAboutUpdates(QWidget *context)
{
    QPointer<QWidget> guard(context);
    try {
        const auto bridge = nativeBridgeProvider.read();
        const std::optional<UpdaterState> state = co_await bridge->updaterState();
        if (!state || state->asked || !guard)
            co_return;
        DialogOptions options;
        options.closeOnOutsideClick = false;
        const QVariant answer = co_await DialogHost::of(guard)->open(questionCard(), options);
        co_await bridge->setAutomaticUpdateChecks(answer.toBool());
    } catch (...) {
        // The question is a courtesy: a host that fails to answer leaves things as they are.
    }
}

} // namespace kv
