#pragma once
#include "core/chat_request.h"
#include "core/openai_client.h"
#include "data/records.h"
#include "features/chat/request_builder.h"
#include "data/app_settings.h"
#include "core/async/cancellation_token.h"
#include "core/async/completion_latch.h"
#include "tools/loop_guard.h"
#include "tools/tool_registry.h"

#include <QSet>
#include <QStringList>

#include <functional>

#include <memory>
#include <optional>

namespace kv {

class PermissionResolver;

// The working values of one reply (one run of the loop); nothing here is stored.
struct ReplyRun {
    QString conversationId;
    Conversation conversation;
    QString messageId;                       // the assistant row of the current step
    CancellationTokenPtr stop;               // cancelled by Stop
    std::shared_ptr<OpenAiClient> client;
    std::optional<QString> model;
    ModelCapabilities capabilities;
    SettingsMap settings;
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<PermissionResolver> resolver;
    std::optional<QString> projectRoot;
    std::optional<QString> systemPrompt;
    std::optional<std::vector<nlohmann::ordered_json>> definitions;
    int stepBudget = 100;
    std::optional<QString> effort;
    bool trimStale = true;
    int verbatimTurns = 0;
    QStringList sources;
    QList<ProducedFile> producedFiles;
    LoopGuard loopGuard;
    bool budgetUsed = false;
    int stepCount = 0;
    QList<ChatMessageInput> lastSent;        // the messages of the last request
    QSet<QString> callIds;                   // tool-call ids the conversation's rows already use
    bool callIdsRead = false;

    [[nodiscard]] QString modelKey() const
    {
        return conversation.profileId + QLatin1Char('|') + model.value_or(QStringLiteral("null"));
    }
};

// The result of one signature's run, shared by every identical call of a step.
struct SharedRun {
    std::shared_ptr<CompletionLatch> done = CompletionLatch::create();
    ToolResult result;
};

// The open stream of one step; Stop cancels its token, which drops the stream at once.
struct StreamRun {
    bool stopped = false;
    CancellationTokenPtr token = CancellationToken::create();
    void cancel()
    {
        stopped = true;
        token->cancel();
    }
};

} // namespace kv
