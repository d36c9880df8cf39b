/*
 * Gives tests a store they can fill and read back with plain blocking calls. The add methods build
 * a patch under a fresh id, wait for the write and then hand back the id, so a row has been
 * written before a test refers to it. Reads of a stored conversation or setting wait in the same
 * way, while the open chat and the active profile come from the application's providers, so open()
 * reaches whatever shell is listening to them.
 */
#pragma once
// Two connection profiles on one fake model server, over a real store in a private data folder,
// with the application's own providers.
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "engine/chat_controller.h"
#include "new_id.h"
#include "settled.h"
#include "wait_task.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <memory>

namespace kv::test {

class ShellFixture : public DataFolder {
public:
    ShellFixture()
        : server(FakeModelServer::Persona::openAi)
    {
    }

    ~ShellFixture()
    {
        // Runs while the server member still exists, as members are destroyed after this body; its
        // replies are released before the store is closed.
        server.http().releaseAll();
        close();
    }
    [[nodiscard]] ChatController &controller() { return chatControllerProvider.notifier(); }

    QString addProfile(const QString &name, const QString &defaultModel, qint64 sortOrder)
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        ProfilePatch p = ProfilePatch::insert(id, name, server.baseUrl().toString(), now, now);
        p.serverType = FakeModelServer::personaKey(server.persona());
        p.defaultModel = defaultModel;
        p.sortOrder = sortOrder;
        waitTask(db()->upsertProfile(p));
        return id;
    }

    QString addConversation(const QString &profileId, ConversationKind kind = ConversationKind::Chat,
                            std::optional<QString> model = std::nullopt)
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        ConversationPatch c = ConversationPatch::insert(id, profileId, now, now);
        c.kind = kind;
        c.model = model;
        waitTask(db()->insertConversation(c));
        return id;
    }

    [[nodiscard]] std::optional<Conversation> conversation(const QString &id)
    {
        return waitTask(db()->getConversation(id));
    }
    [[nodiscard]] std::optional<QString> openId() { return activeConversationIdProvider.read(); }
    void open(std::optional<QString> id) { activeConversationIdProvider.notifier().setState(std::move(id)); }
    [[nodiscard]] std::optional<QString> activeProfile()
    {
        // The fallback is an empty optional, so a caller cannot tell a failed read from no active
        // profile.
        return settled(activeProfileIdProvider).valueOr(std::nullopt);
    }
    [[nodiscard]] std::optional<QString> storedSetting(const QString &key) { return waitTask(db()->getSetting(key)); }

    FakeModelServer server;
};

} // namespace kv::test
