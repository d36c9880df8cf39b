#include "features/shell/new_chat.h"

#include "core/state/conversation_providers.h"
#include "features/chat/chat_screen.h"
#include "engine/chat_controller.h"

#include <QPointer>

namespace kv {

QCoro::Task<> startNewChat(QString profileId)
{
    using ActiveNode = decltype(activeConversationIdProvider)::Node;
    // The open id of the providers this call began with, even if they are gone by the end.
    QPointer<ActiveNode> active(static_cast<ActiveNode *>(activeConversationIdProvider.node()));
    ChatScreen::noteOpenRequest();
    const QString id = co_await chatControllerProvider.notifier().newConversation(profileId);
    if (active)
        active->notifier().setState(id);
}

} // namespace kv
