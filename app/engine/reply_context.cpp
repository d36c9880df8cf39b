// What a reply knows of its conversation: the project root, the tool set and the system prompt.
#include "engine/reply_loop.h"

#include "agents/spawn_agent_tool.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "core/platform/native_bridge.h"
#include "core/platform/secret_store.h"
#include "data/app_database.h"
#include "engine/request/project_prompt.h"
#include "engine/reply_run.h"
#include "core/state/attachment_service.h"
#include "tools/db/db_connection_config.h"
#include "tools/files/create_file_tool.h"
#include "tools/notes/notes_store.h"
#include "tools/notes/notes_tools.h"
#include "tools/tool_log_store.h"
#include "tools/assembly/tool_set.h"

namespace kv {

namespace {

// Handed to the prompt builder as a callback by systemPromptOf, so the notes are read when the
// builder calls it. The root is taken by value because the coroutine uses it after it may have
// been suspended.
QCoro::Task<std::optional<QString>> notesDigestFor(std::optional<QString> root)
{
    auto store = std::make_shared<const NotesStore>(co_await NotesStore::forApp(root));
    co_return co_await notesBootstrap(store);
}

} // namespace

// The stored path decides first: without one there is no root, even when a bookmark is set.
QCoro::Task<std::optional<QString>> resolveProjectRoot(Conversation conversation)
{
    if (!conversation.projectPath)
        co_return std::nullopt;
    // An empty bookmark, as the settings dialog stores it, is no bookmark.
    if (conversation.projectBookmark && !conversation.projectBookmark->isEmpty()) {
        // An exception from the bridge counts the same as a bookmark that does not resolve: it is
        // swallowed and the stored path is returned below.
        try {
            auto bridge = nativeBridgeProvider.read();
            const auto path = co_await bridge->resolveBookmark(*conversation.projectBookmark);
            if (path)
                co_return path;
        } catch (...) {
        }
    }
    co_return conversation.projectPath;
}

// prepare() calls this only when the conversation has its tools enabled. It is static and takes
// its arguments by value, so nothing in it depends on the loop or its host across the waits.
QCoro::Task<std::vector<std::shared_ptr<Tool>>> ReplyLoop::buildTools(Conversation conversation, std::optional<QString> projectRoot)
{
    // Only people chatting get files handed to them and may start agents; agents work with the
    // project's own files and never start agents themselves.
    ToolSetOptions options;
    if (conversation.kind == ConversationKind::Chat) {
        options.createFile = std::make_shared<CreateFileTool>(attachmentServiceProvider.read());
        // The agent tool receives the path as stored in the conversation, while this reply's own
        // tools work with the resolved projectRoot set below.
        options.spawnAgent = std::make_shared<SpawnAgentTool>(agentManagerSpawn(), conversation.profileId,
                                                              conversation.projectPath);
    }
    options.projectRoot = projectRoot;
    options.logRoot = co_await ToolLogStore::appSupport().root();
    const auto profiles = profilesProvider.read();
    // When the profiles have not loaded, or none has the conversation's id, serverBaseUrl keeps
    // its default and the tools are built all the same.
    if (profiles.hasValue()) {
        for (const Profile &p : *profiles.valueOrNull()) {
            if (p.id == conversation.profileId)
                options.serverBaseUrl = p.baseUrl;
        }
    }
    auto db = databaseProvider.read();
    // The lambda holds its own copy of the database handle and reads the settings at each call,
    // not once here.
    const SettingsReader readSettings = [db] { return db->getAllSettings(); };
    co_return co_await buildToolRegistry(readSettings, secretStoreProvider.read(), options);
}

QCoro::Task<std::optional<QString>> ReplyLoop::systemPromptOf(Conversation conversation,
                                                                   std::optional<QString> projectRoot,
                                                                   SettingsMap settings)
{
    ProjectPromptInput input;
    input.systemPrompt = conversation.systemPrompt;
    input.projectPath = conversation.projectPath;
    input.projectRoot = projectRoot;
    input.toolsEnabled = conversation.toolsEnabled;
    input.settings = std::move(settings);
    // This and the digest below are functions, not results: they run only if the prompt builder
    // calls them.
    input.connectionConfigured = &DbConnectionConfig::anyFor;
    input.notesDigest = notesDigestFor;
    co_return co_await systemPromptWithProject(input);
}

} // namespace kv
