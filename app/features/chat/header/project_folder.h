#pragma once
#include "kv_export.h"
#include "core/platform/git_info.h"
#include "core/providers/providers.h"
#include "features/chat/settings/conversation_settings.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// The git state of a conversation's project folder: read at once, then every 5 s until disposed.
// A conversation without a folder gives one GitInfo that is no repository. Each change of the
// conversation row starts it again with an immediate read.
extern KV_APP_EXPORT const StreamProviderFamily<GitInfo> projectGitProvider;

// Attaching a chat to a project folder and detaching it.
class KV_APP_EXPORT ProjectFolder {
public:
    // Stores the folder with a bookmark that reopens the process's access to it; without one the
    // folder is still attached.
    [[nodiscard]] static QCoro::Task<> attach(ConversationSettings settings, QString conversationId, QString path);
    [[nodiscard]] static QCoro::Task<> detach(ConversationSettings settings, QString conversationId);
};

} // namespace kv
