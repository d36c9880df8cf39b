/*
 * Puts one profile and one conversation into the database, then ties a ChatCompaction to a
 * ChatState member through hooks. The publish hook folds changes into that state and appends the
 * result to a list, so a test can check the steps as well as the end. Rows go in through the add
 * helpers, requests come back from the fake server's log, and the static helpers build replies to
 * script on it. Database calls are waited for, so the next line sees their effect.
 */
#pragma once
// A conversation in a real store of a private data folder, a fake model server of one kind, and
// compaction with the chat state held here.
#include "compaction_rows.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_model_server.h"
#include "engine/compaction/chat_compaction.h"
#include "wait_task.h"

#include <QTemporaryDir>

#include <memory>

namespace kv::test {

class CompactionFixture : public DataFolder {
public:
    using Json = nlohmann::ordered_json;

    explicit CompactionFixture(FakeModelServer::Persona persona = FakeModelServer::Persona::openAi,
                               QString serverType = {})
        : server(persona)
    {
        const QDateTime now = QDateTime::currentDateTime();
        ProfilePatch p = ProfilePatch::insert(QStringLiteral("p1"), QStringLiteral("Fake"),
                                                        server.baseUrl().toString(), now, now);
        // A given serverType wins over the persona's key, so the profile can name another kind
        // than the one the fake server plays.
        p.serverType = serverType.isEmpty() ? FakeModelServer::personaKey(persona) : serverType;
        waitTask(db()->upsertProfile(p));
        ConversationPatch c = ConversationPatch::insert(conversationId, QStringLiteral("p1"), rowTime(0), rowTime(0));
        c.model = std::optional<QString>(QStringLiteral("chat-model"));
        c.toolsEnabled = false;
        waitTask(db()->insertConversation(c));

        CompactionHooks hooks;
        // The hooks capture this and read the members at each call, so a test may change state or
        // toolTokens after construction.
        hooks.state = [this] { return state; };
        hooks.publish = [this](ChatStateChanges changes) {
            state = state.copyWith(changes);
            published.append(state);
        };
        hooks.toolDefinitionTokens = [this](const QString &) { return toolTokens; };
        compaction = std::make_unique<ChatCompaction>(hooks);
        compaction->limits().summary = std::chrono::seconds(10);
        compaction->limits().notesPass = std::chrono::seconds(10);
        compaction->limits().wrapUp = std::chrono::seconds(10);
    }

    ~CompactionFixture()
    {
        // Order matters: held replies are let go and compaction is destroyed while the store and
        // providers still exist, then close() drains the writes. The base destructor finds nothing
        // left to end.
        server.http().releaseAll();
        compaction.reset();
        close();
    }
    [[nodiscard]] QList<Message> messages() const { return waitTask(db()->getMessages(conversationId)); }
    // Dereferences the result, so the conversation row must still exist.
    [[nodiscard]] Conversation conversation() const { return *waitTask(db()->getConversation(conversationId)); }
    void edit(ConversationPatch change) const { waitTask(db()->updateConversation(conversationId, change)); }
    void setSetting(const QString &key, const QString &value) const { waitTask(db()->setSetting(key, value)); }
    void add(const QList<Message> &rows) const
    {
        for (const Message &m : rows) {
            // The fixture's conversation id replaces the one in the row; the caller's list stays
            // unchanged.
            Message copy = m;
            copy.conversationId = conversationId;
            waitTask(db()->insertMessage(companionOf(copy)));
        }
    }
    // count user/assistant turns of charsEach characters per row.
    void addTurns(int count, int charsEach = 40) const
    {
        QList<Message> rows;
        for (int i = 0; i < count; ++i) {
            // Turn i takes seq 2i+1 and 2i+2, so three turns fill 1 to 6. Numbering starts at 1 on
            // each call, and the "question 0 " prefix comes on top of charsEach.
            rows.append(row(MessageRole::User, QStringLiteral("question %1 ").arg(i) + chars(charsEach), 2 * i + 1));
            rows.append(row(MessageRole::Assistant, QStringLiteral("answer %1 ").arg(i) + chars(charsEach), 2 * i + 2));
        }
        add(rows);
    }

    [[nodiscard]] QList<Json> chatBodies() const
    {
        QList<Json> out;
        for (const RecordedRequest &r : server.chatRequests())
            out.append(r.json());
        return out;
    }

    [[nodiscard]] static FakeReply summaryReply(const QString &text, const char *finish = "stop")
    {
        return FakeModelServer::stream({FakeModelServer::contentChunk(text),
                                        FakeModelServer::deltaChunk(Json::object(), finish),
                                        FakeModelServer::usageChunk(700, 90)});
    }
    [[nodiscard]] static FakeReply toolCallReply(const QString &id, const QString &name, const Json &arguments)
    {
        // The arguments are dumped to a string because the chunk carries them as JSON text, not as
        // an object.
        return FakeModelServer::stream({FakeModelServer::toolCallChunk(0, id, name, QString::fromStdString(arguments.dump())),
                                        FakeModelServer::deltaChunk(Json::object(), "tool_calls")});
    }

    FakeModelServer server;
    QString conversationId = QStringLiteral("c1");
    ChatState state;
    QList<ChatState> published;
    qint64 toolTokens = 0;
    std::unique_ptr<ChatCompaction> compaction;
};

} // namespace kv::test
