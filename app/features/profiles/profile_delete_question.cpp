/*
 * Words the question asked before a connection profile is deleted, shows it through the shared
 * confirm card and passes the answer back. The text depends on whether another profile can take
 * over the chats.
 */
#include "features/profiles/profile_delete_question.h"

#include "core/platform/platform_text.h"
#include "ui/question_card.h"

namespace kv {

namespace {

QString textFor(const std::optional<QString> &heirName)
{
    // An heir means the chats survive: with "Work" the text says they move to "Work". With none,
    // it has to warn that the chats go too.
    if (heirName)
        return QStringLiteral("Its key is removed from the ") + platform_text::keychainShort()
            + QStringLiteral(". Your chats are kept: the ones on this connection move to \"") + *heirName
            + QStringLiteral("\".");
    return QStringLiteral("This is your only connection, so all your chats will be deleted with it, and its key "
                          "removed from the ")
        + platform_text::keychainShort() + QStringLiteral(".");
}

} // namespace

QCoro::Task<bool> askToDeleteProfile(DialogHost *host, QString name, std::optional<QString> heirName)
{
    ConfirmQuestion question{.title = QStringLiteral("Delete \"") + name + QStringLiteral("\"?"),
                             .text = textFor(heirName),
                             .confirmLabel = QStringLiteral("Delete"),
                             .cardName = QStringLiteral("profileDeleteQuestion"),
                             .textWidth = 400};
    co_return co_await askConfirm(host, std::move(question));
}

} // namespace kv
