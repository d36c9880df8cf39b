#include "features/shell/connection_switch.h"

#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "engine/chat_controller.h"
#include "features/conversations/conversation_actions.h"

#include <QPointer>

namespace kv {

ConnectionSwitch::ConnectionSwitch(Ref ref)
    : m_ref(std::move(ref))
{
}

std::shared_ptr<ConnectionSwitch> ConnectionSwitch::create(Ref ref)
{
    auto connectionSwitch = std::make_shared<ConnectionSwitch>(std::move(ref));
    connectionSwitch->listen();
    return connectionSwitch;
}

std::optional<QString> ConnectionSwitch::openId() const
{
    return m_ref.read(activeConversationIdProvider);
}

std::optional<QString> ConnectionSwitch::activeProfileNow() const
{
    const AsyncValue<std::optional<QString>> id = m_ref.read(activeProfileIdProvider);
    return id.hasValue() ? *id.valueOrNull() : std::nullopt;
}

bool ConnectionSwitch::busy(const QString &conversationId) const
{
    // A reply being prepared has not got its streaming row yet, but its run already reads the profile.
    const ChatController &controller = m_ref.notifier(chatControllerProvider);
    return controller.state().isStreaming(conversationId) || controller.isBusy(conversationId);
}

QCoro::Task<> ConnectionSwitch::select(QString profileId)
{
    QPointer<ConnectionSwitch> self(this);
    const Ref ref = m_ref;
    const std::optional<QString> open = openId();
    if (open && !busy(*open)) {
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(*open);
        const bool unchanged = self && openId() == open && !busy(*open);
        if (unchanged && conversation && conversation->kind == ConversationKind::Chat
            && conversation->profileId != profileId)
            co_await ConversationActions::moveToProfile(*open, profileId);
    }
    co_await ref.notifier(activeProfileIdProvider).select(profileId);
}

void ConnectionSwitch::listen()
{
    activeConversationIdProvider.listen(this, [this](const std::optional<QString> &id) {
        if (id)
            (void)followConversation(*id);
    });
    activeProfileIdProvider.listen(this, [this](const AsyncValue<std::optional<QString>> &id) {
        (void)followProfile(id.hasValue() ? *id.valueOrNull() : std::nullopt);
    });
}

QCoro::Task<> ConnectionSwitch::followConversation(QString conversationId)
{
    QPointer<ConnectionSwitch> self(this);
    try {
        const Ref ref = m_ref;
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(conversationId);
        if (!self || !conversation || openId() != conversationId)
            co_return;
        if (activeProfileNow() != conversation->profileId)
            co_await ref.notifier(activeProfileIdProvider).select(conversation->profileId);
    } catch (...) {
        // A failed read or write ends this call only.
    }
}

QCoro::Task<> ConnectionSwitch::followProfile(std::optional<QString> profileId)
{
    QPointer<ConnectionSwitch> self(this);
    try {
        const Ref ref = m_ref;
        const std::optional<QString> open = openId();
        if (!profileId || !open)
            co_return;
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(*open);
        if (!self || openId() != open || activeProfileNow() != profileId)
            co_return;
        // A conversation that is gone counts as another profile's.
        if (conversation && conversation->profileId == *profileId)
            co_return;
        ref.notifier(activeConversationIdProvider).setState(std::nullopt);
    } catch (...) {
    }
}

const Provider<std::shared_ptr<ConnectionSwitch>> connectionSwitchProvider{
    [](Ref ref) { return ConnectionSwitch::create(std::move(ref)); },
    QStringLiteral("connectionSwitchProvider")};

} // namespace kv
