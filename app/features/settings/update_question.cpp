/*
 * Asks the host whether the update question is still due, puts it to the user and sends the answer
 * back. The public function ties an opener object to the context widget and hands it to a
 * coroutine, which reaches the view through the opener's signal alone. The widget may therefore be
 * destroyed while the host's first answer is awaited.
 */
#include "features/settings/update_question.h"

#include "core/platform/platform_text.h"
#include "core/platform/native_bridge.h"
#include "features/settings/updates_section.h"
#include "ui/question_card.h"

#include <memory>

namespace kv {

namespace {

ConfirmQuestion updatesQuestion()
{
    return ConfirmQuestion{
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
}

// Holds no widget: the opener's connection ends with the context it was made for.
QCoro::Task<> askWhenDue(std::unique_ptr<UpdateQuestionOpener> opener)
{
    try {
        const auto bridge = nativeBridgeProvider.read();
        const std::optional<UpdaterState> state = co_await bridge->updaterState();
        if (!state || state->asked)
            co_return;
        std::optional<QCoro::Task<bool>> answer;
        // With the context in this thread the slot runs inside the emit, so the local is filled
        // before the next line reads it. With the context gone nothing is connected and it stays
        // empty.
        Q_EMIT opener->open(&answer);
        if (!answer)
            co_return;
        const bool yes = co_await std::move(*answer);
        // A no is sent to the host just as a yes is.
        co_await bridge->setAutomaticUpdateChecks(yes);
    } catch (...) {
        // The question is a courtesy: a host that fails to answer leaves things as they are.
    }
}

} // namespace

QCoro::Task<> maybeAskAboutUpdates(QWidget *context)
{
    auto opener = std::make_unique<UpdateQuestionOpener>();
    QObject::connect(opener.get(), &UpdateQuestionOpener::open, context,
                     [context](std::optional<QCoro::Task<bool>> *answer) {
                         *answer = askConfirm(DialogHost::of(context), updatesQuestion());
                     });
    // The coroutine's frame takes ownership, which keeps the opener and its connection alive while
    // the coroutine waits.
    return askWhenDue(std::move(opener));
}

} // namespace kv
