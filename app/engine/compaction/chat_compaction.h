#pragma once
#include "core/client/chat_once.h"
#include "core/client/openai_client.h"
#include "data/records.h"
#include "engine/state/chat_state.h"
#include "engine/state/reply_compaction.h"
#include "engine/compaction/compaction_providers.h"
#include "engine/compaction/compactor.h"
#include "data/app_settings.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv {

// Time limits of the model calls; tests shorten them.
struct KV_APP_EXPORT CompactionLimits {
    std::chrono::milliseconds summary{std::chrono::minutes(4)};
    std::chrono::milliseconds notesPass{std::chrono::minutes(2)};
    std::chrono::milliseconds wrapUp{std::chrono::minutes(3)};
};

// Compaction inside the chat: the automatic trigger of the reply loop, compact-now of the context
// dialog with its notes pass, and the wrap-up that saves a finished piece of work as notes.
// At most one compaction per conversation runs at a time.
class KV_APP_EXPORT ChatCompaction : public ReplyCompaction {
public:
    explicit ChatCompaction(CompactionHooks hooks);

    [[nodiscard]] QCoro::Task<std::optional<QString>> compactNow(QString conversationId, bool automatic = false,
                                                                 bool midReply = false,
                                                                 CancellationTokenPtr stop = {}) override;
    [[nodiscard]] QCoro::Task<> maybeAutoCompact(QString conversationId, double atLeast = 0.0, bool midReply = false,
                                                 CancellationTokenPtr stop = {}) override;
    [[nodiscard]] QCoro::Task<QStringList> wrapUp(QString conversationId) override;
    [[nodiscard]] bool isCompacting(const QString &conversationId) const override;

    // The model every request of the conversation names: its own, else its profile's default,
    // else the server's pick from the model list.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> modelFor(Conversation conversation);
    // The model list failing counts as an empty list.
    [[nodiscard]] static QCoro::Task<ContextLimit> resolveLimit(Conversation conversation, SettingsMap settings);
    // The latest rows worth about 20,000 estimated tokens; a summary row is always taken.
    [[nodiscard]] static QList<Message> recentWindow(const QList<Message> &rows);

    static inline const QString kNotesPrompt = QStringLiteral(
        "This conversation is about to be compacted. Write anything from it worth keeping for future sessions to "
        "notes with notes_write (decisions, conventions, facts about the project, open todos). Use short topics; "
        "append rather than replace unless rewriting is clearer. If nothing is worth keeping, reply \"nothing to "
        "save\" without calling tools.");
    static constexpr int kWrapUpRounds = 4;

    // The time limits of the next calls; tests shorten them.
    [[nodiscard]] CompactionLimits &limits();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv
