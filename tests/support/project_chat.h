#pragma once
// A chat made the open conversation, in a project folder or in none, for screens that follow the
// active project.
#include "core/state/conversation_providers.h"
#include "data/app_database.h"
#include "tools/state/active_project.h"
#include "new_id.h"
#include "wait_task.h"

#include <QTest>

#include <optional>

namespace kv::test {

// Opens a new chat in folder (none: a chat without a project) on profile, adding that profile first
// when it is empty, and waits until the active project root follows.
inline void openProjectChat(AppDatabase &db, QString &profile, const std::optional<QString> &folder)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (profile.isEmpty()) {
        profile = newId();
        waitTask(db.upsertProfile(
            ProfilePatch::insert(profile, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9"), now, now)));
    }
    const QString id = newId();
    ConversationPatch c = ConversationPatch::insert(id, profile, now, now);
    if (folder)
        c.projectPath = folder;
    waitTask(db.insertConversation(c));
    activeConversationIdProvider.notifier().setState(id);
    QTRY_VERIFY(activeProjectRootProvider.read().hasData()
                && activeProjectRootProvider.read().valueOr(std::nullopt) == folder);
}

} // namespace kv::test
