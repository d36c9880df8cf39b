#pragma once
// One conversation end to end: a private data folder with a real store, the real client and
// controller from their providers, and a fake model server of one kind.
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "engine/chat_controller.h"
#include "new_id.h"
#include "wait_task.h"

#include <QCoreApplication>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace kv::test {

class ChatFixture : public DataFolder {
public:
    using Json = nlohmann::ordered_json;

    explicit ChatFixture(FakeModelServer::Persona persona = FakeModelServer::Persona::openAi)
        : server(persona)
    {
        auto &c = controller();
        c.limits.loadPollInterval = std::chrono::milliseconds(20);
        c.limits.retryWait = std::chrono::milliseconds(100);
        c.limits.prepareDelay = std::chrono::milliseconds(50);
        profileId = newId();
        const QDateTime now = QDateTime::currentDateTime();
        ProfilePatch p =
            ProfilePatch::insert(profileId, QStringLiteral("Fake"), server.baseUrl().toString(), now, now);
        p.serverType = FakeModelServer::personaKey(persona);
        waitTask(db()->upsertProfile(p));
        conversationId = waitTask(c.newConversation(profileId));
    }

    ~ChatFixture()
    {
        server.http().releaseAll();
        close();
        // A request still open (a models list the screen asked for) fails at once on the closed
        // connection; let its reply run out here, not be left suspended when the program ends.
        server.http().closeAllConnections();
        for (int i = 0; i < 8; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    [[nodiscard]] ChatController &controller() { return chatControllerProvider.notifier(); }
    [[nodiscard]] QList<Message> messages() { return waitTask(db()->getMessages(conversationId)); }
    [[nodiscard]] Conversation conversation() { return *waitTask(db()->getConversation(conversationId)); }
    void send(const QString &text) { waitTask(controller().send(conversationId, text)); }
    void setSetting(const QString &key, const QString &value) { waitTask(db()->setSetting(key, value)); }
    void editConversation(ConversationPatch change) { waitTask(db()->updateConversation(conversationId, change)); }

    // Chat request bodies in the order they arrived.
    [[nodiscard]] QList<Json> chatBodies() const
    {
        QList<Json> out;
        for (const RecordedRequest &r : server.chatRequests())
            out.append(r.json());
        return out;
    }

    [[nodiscard]] static Json text(const QString &t) { return FakeModelServer::contentChunk(t); }
    [[nodiscard]] static Json finish(const char *reason = "stop")
    {
        return FakeModelServer::deltaChunk(Json::object(), reason);
    }

    FakeModelServer server;
    QString profileId;
    QString conversationId;
};

} // namespace kv::test
