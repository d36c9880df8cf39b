#include "features/settings/update_question.h"

#include "core/platform/platform_text.h"
#include "core/platform/native_bridge.h"
#include "features/settings/updates_section.h"
#include "ui/question_card.h"

#include <QPointer>

namespace kv {

QCoro::Task<> maybeAskAboutUpdates(QWidget *context)
{
    QPointer<QWidget> guard(context);
    try {
        const auto bridge = nativeBridgeProvider.read();
        const std::optional<UpdaterState> state = co_await bridge->updaterState();
        if (!state || state->asked || !guard)
            co_return;
        ConfirmQuestion question{
            .title = QStringLiteral("Check for updates automatically?"),
            .text = QStringLiteral("Korvane can ask ") + updateHostName()
                + QStringLiteral(" once a day whether a newer version exists. The request carries the app's version number "
                                 "and nothing about you, ")
                + platform_text::thisMachine()
                + QStringLiteral(" or your chats, and nothing is installed without your say-so. You can change this in "
                                 "Settings → General → Updates."),
            .confirmLabel = QStringLiteral("Check automatically"),
            .confirmValue = QStringLiteral("checkAutomatically"),
            .cancelLabel = QStringLiteral("Don't check"),
            .cancelValue = QStringLiteral("dontCheck"),
            .cardName = QStringLiteral("kvUpdateQuestion"),
            .textWidth = 460,
            .options = {.closeOnOutsideClick = false}};
        const bool yes = co_await askConfirm(DialogHost::of(guard), std::move(question));
        co_await bridge->setAutomaticUpdateChecks(yes);
    } catch (...) {
        // The question is a courtesy: a host that fails to answer leaves things as they are.
    }
}

} // namespace kv
