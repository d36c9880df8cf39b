#include "features/shell/connection_switch.h"

#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "engine/chat_controller.h"
#include "features/conversations/conversation_actions.h"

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

// The steps below take the switch's Ref, not the switch: once the switch is gone its Ref is no
// longer mounted and the next read through it ends the step.

namespace {

std::optional<QString> openId(const Ref &ref)
{
    return ref.read(activeConversationIdProvider);
}

std::optional<QString> activeProfileNow(const Ref &ref)
{
    const AsyncValue<std::optional<QString>> id = ref.read(activeProfileIdProvider);
    return id.hasValue() ? *id.valueOrNull() : std::nullopt;
}

bool busy(const Ref &ref, const QString &conversationId)
{
    // A reply being prepared has not got its streaming row yet, but its run already reads the profile.
    const ChatController &controller = ref.notifier(chatControllerProvider);
    return controller.state().isStreaming(conversationId) || controller.isBusy(conversationId);
}

QCoro::Task<> followConversation(Ref ref, QString conversationId)
{
    try {
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(conversationId);
        if (!conversation || openId(ref) != conversationId)
            co_return;
        if (activeProfileNow(ref) != conversation->profileId)
            co_await ref.notifier(activeProfileIdProvider).select(conversation->profileId);
    } catch (...) {
        // A failed read or write ends this call only; so does a switch gone meanwhile.
    }
}

QCoro::Task<> followProfile(Ref ref, std::optional<QString> profileId)
{
    try {
        const std::optional<QString> open = openId(ref);
        if (!profileId || !open)
            co_return;
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(*open);
        if (openId(ref) != open || activeProfileNow(ref) != profileId)
            co_return;
        // A conversation that is gone counts as another profile's.
        if (conversation && conversation->profileId == *profileId)
            co_return;
        ref.notifier(activeConversationIdProvider).setState(std::nullopt);
    } catch (...) {
    }
}

} // namespace

QCoro::Task<> ConnectionSwitch::select(QString profileId)
{
    return select(m_ref, std::move(profileId));
}

QCoro::Task<> ConnectionSwitch::select(Ref ref, QString profileId)
{
    const std::optional<QString> open = openId(ref);
    if (open && !busy(ref, *open)) {
        const auto db = ref.read(databaseProvider);
        const std::optional<Conversation> conversation = co_await db->getConversation(*open);
        const bool unchanged = ref.mounted() && openId(ref) == open && !busy(ref, *open);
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
            (void)followConversation(m_ref, *id);
    });
    activeProfileIdProvider.listen(this, [this](const AsyncValue<std::optional<QString>> &id) {
        (void)followProfile(m_ref, id.hasValue() ? *id.valueOrNull() : std::nullopt);
    });
}

const Provider<std::shared_ptr<ConnectionSwitch>> connectionSwitchProvider{
    [](Ref ref) { return ConnectionSwitch::create(std::move(ref)); },
    QStringLiteral("connectionSwitchProvider")};

} // namespace kv
