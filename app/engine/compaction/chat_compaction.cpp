/*
 * Compacts conversations: it measures how full the context is and, past a threshold or on request,
 * lets the model save notes and then summarise the older content. The automatic path only decides
 * and hands over to the same routine that a manual request uses. Wrapping up is a separate path
 * that saves notes without compacting. The public methods pass shared state to free coroutines,
 * which hold it by shared pointer, so running work does not depend on the object that started it.
 * A set in that state admits one compaction per conversation, and hooks carry progress and errors
 * to the chat state.
 */
#include "engine/compaction/chat_compaction.h"

#include "core/state/app_providers.h"
#include "core/client/connection_errors.h"
#include "core/state/model_providers.h"
#include "core/providers/await_provider.h"
#include "data/app_database.h"
#include "engine/request/model_choice.h"
#include "engine/compaction/context_tracker.h"
#include "engine/compaction/notes_pass.h"
#include "engine/compaction/summary_request.h"

#include <stdexcept>

namespace kv {

// State owned jointly by the ChatCompaction object and the coroutines it has started.
struct ChatCompaction::Shared {
    CompactionHooks hooks;
    CompactionLimits limits;
    QSet<QString> begun; // conversations whose compaction has started and not ended
};

namespace {

using SharedPtr = std::shared_ptr<ChatCompaction::Shared>;


// Publishes the busy mark; without both hooks it does nothing, as the set has to be read before it
// can be extended.
void setCompacting(const SharedPtr &s, const QString &conversationId, bool on)
{
    if (!s->hooks.state || !s->hooks.publish)
        return;
    QSet<QString> compacting = s->hooks.state().compacting;
    if (on)
        compacting.insert(conversationId);
    else
        compacting.remove(conversationId);
    ChatStateChanges changes;
    changes.compacting = compacting;
    // Starting clears the error of an earlier run. Ending leaves it alone, so an error set just
    // before the mark is removed stays visible.
    changes.clearCompactionError = on;
    s->hooks.publish(changes);
}

void setError(const SharedPtr &s, const QString &text)
{
    if (!s->hooks.publish)
        return;
    ChatStateChanges changes;
    changes.compactionError = text;
    s->hooks.publish(changes);
}

// The hook decides when there is one, even if it yields no root; the conversation's own path
// serves only without a hook.
QCoro::Task<std::optional<QString>> rootOf(SharedPtr s, Conversation conversation)
{
    if (s->hooks.projectRoot)
        co_return co_await s->hooks.projectRoot(conversation);
    co_return conversation.projectPath;
}

// Runs one compaction and returns the id of the summary, or nothing when it was refused, stopped
// or failed. Failures inside the main try block reach the user through the published error and are
// not thrown to the caller.
QCoro::Task<std::optional<QString>> compactNowIn(SharedPtr s, QString conversationId, bool automatic, bool midReply,
                                                 CancellationTokenPtr stop)
{
    // Nothing is awaited between this check and the insert below, so two calls on the same thread
    // cannot both get through.
    if (s->begun.contains(conversationId))
        co_return std::nullopt;
    // A compaction in the middle of a reply has to pass, since the conversation is marked as
    // streaming at that point.
    if (!midReply && s->hooks.state && s->hooks.state().isStreaming(conversationId))
        co_return std::nullopt;
    // Left on every way out, a failure included, so a conversation is never kept busy.
    s->begun.insert(conversationId);
    struct Leave {
        SharedPtr s;
        QString id;
        ~Leave() { s->begun.remove(id); }
    } leave{s, conversationId};

    const auto db = databaseProvider.read();
    const std::optional<Conversation> conversation = co_await db->getConversation(conversationId);
    if (!conversation)
        co_return std::nullopt;
    const std::shared_ptr<OpenAiClient> client = co_await awaitProvider(clientProvider(conversation->profileId));
    if (!client)
        co_return std::nullopt;
    const SettingsMap settings = co_await db->getAllSettings();
    const CompactionSettings compaction = CompactionSettings::fromMap(settings);
    const ContextLimit limit = co_await ChatCompaction::resolveLimit(*conversation, settings);
    const CompactionBudget budget = CompactionBudget::forWindow(limit.tokens);

    // Published only after the early exits, so none of them has to undo it. isCompacting already
    // answers true from the insert above.
    setCompacting(s, conversationId, true);
    std::optional<QString> summaryId;
    std::exception_ptr failure;
    try {
        const std::optional<QString> root = co_await rootOf(s, *conversation);
        try {
            // A stop during the notes ends the whole compaction, so it has to be rethrown before
            // the general handler below swallows it.
            co_await saveNotesBeforeCompaction(*client, *conversation, root, s->limits.notesPass, stop);
        } catch (const CompactionStopped &) {
            throw;
        } catch (...) {
            // Notes are a courtesy: the compaction goes on without them.
        }
        // The summary names the model every other request of the chat names, so a server that
        // requires one still answers.
        const std::optional<QString> model = co_await ChatCompaction::modelFor(*conversation);
        // The callback gets its own copies of the client and the limits, so it needs no reference
        // into this coroutine.
        const OpenAiClient summaryClient = *client;
        const int words = budget.words;
        const auto summaryLimit = s->limits.summary;
        Compactor::Summarise summarise = [summaryClient, model, words, stop,
                                          summaryLimit](QList<ChatMessageInput> messages) {
            return summariseWith(summaryClient, model, std::move(messages), words, stop, summaryLimit);
        };
        Compactor compactor(db, std::move(summarise));
        summaryId = co_await compactor.compact(conversationId, budget.chunkTokens, compaction.keepTurns,
                                               budget.keptTokens, budget.words, model);
    } catch (const CompactionStopped &) {
        // Stop ends the compaction quietly: nothing was written and there is nothing to report.
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setError(s, (automatic ? QStringLiteral("Automatic compaction") : QStringLiteral("Compaction"))
                        + QStringLiteral(" failed: ") + exceptionMessage(failure));
    }
    // Comes before the last database call, so an exception there cannot leave the conversation
    // shown as compacting.
    setCompacting(s, conversationId, false);
    co_await db->touchConversation(conversationId);
    co_return summaryId;
}

// Estimates the size of the next request from the stored rows and starts a compaction when its
// share of the limit is high enough. A stop is checked before any reading is done.
QCoro::Task<> maybeAutoCompactIn(SharedPtr s, QString conversationId, double atLeast, bool midReply,
                                 CancellationTokenPtr stop)
{
    if (stop && stop->cancelled())
        co_return;
    const auto db = databaseProvider.read();
    const SettingsMap settings = co_await db->getAllSettings();
    const CompactionSettings compaction = CompactionSettings::fromMap(settings);
    const std::optional<Conversation> conversation = co_await db->getConversation(conversationId);
    if (!conversation)
        co_return;
    const ContextLimit limit = co_await ChatCompaction::resolveLimit(*conversation, settings);
    if (!limit.tokens)
        co_return;

    const QList<Message> rows = co_await db->getMessages(conversationId);
    QStringList ids;
    for (const Message &m : rows) {
        // Attachments are counted only for rows that are not compacted and not written by the
        // assistant.
        if (!m.compacted && m.role != MessageRole::Assistant)
            ids.append(m.id);
    }
    const QList<Attachment> attachments = co_await db->getAttachmentsForMessages(ids);

    ContextTracker::Input input;
    input.attachmentChars = ContextTracker::attachmentChars(attachments);
    input.limitTokens = limit.tokens;
    input.limitSource = limit.source;
    input.rows = rows;
    input.systemPrompt = conversation->systemPrompt;
    input.toolDefinitionTokens = s->hooks.toolDefinitionTokens ? s->hooks.toolDefinitionTokens(conversationId) : 0;
    input.trimStale = trimStaleFrom(settings);
    input.verbatimTurns = verbatimTurnsFrom(settings);
    const ContextUsage usage = ContextTracker::compute(input);
    // Guards the division below.
    if (!usage.limit || *usage.limit == 0)
        co_return;
    const double share = double(usage.tokens) / double(*usage.limit);
    // atLeast can only raise the configured threshold, never lower it. With 7000 of 8192 tokens
    // used the share is about 0.85: a threshold of 0.8 compacts when atLeast is 0.0, but not when
    // it is 0.9.
    if (share >= std::max(atLeast, compaction.threshold))
        (void)co_await compactNowIn(s, conversationId, true, midReply, stop);
}

// Unlike a compaction, which returns quietly without a client, this throws, so the caller learns
// that no notes were saved. A conversation that no longer exists gives an empty list.
QCoro::Task<QStringList> wrapUpIn(SharedPtr s, QString conversationId)
{
    const auto db = databaseProvider.read();
    const std::optional<Conversation> conversation = co_await db->getConversation(conversationId);
    if (!conversation)
        co_return QStringList();
    const std::shared_ptr<OpenAiClient> client = co_await awaitProvider(clientProvider(conversation->profileId));
    if (!client)
        throw std::logic_error("No connection");
    const std::optional<QString> root = co_await rootOf(s, *conversation);
    co_return co_await wrapUpNotes(*client, *conversation, root, s->limits.wrapUp);
}

} // namespace

ChatCompaction::ChatCompaction(CompactionHooks hooks)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->hooks = std::move(hooks);
}

// Refers to the shared limits themselves. A compaction reads each one shortly before the call it
// bounds, so a change can still reach the later steps of one already running.
CompactionLimits &ChatCompaction::limits()
{
    return m_shared->limits;
}

// Asks the set that guards the start, not the published state, so it also covers the time spent
// loading before the mark appears.
bool ChatCompaction::isCompacting(const QString &conversationId) const
{
    return m_shared->begun.contains(conversationId);
}

QCoro::Task<std::optional<QString>> ChatCompaction::compactNow(QString conversationId, bool automatic, bool midReply,
                                                               CancellationTokenPtr stop)
{
    return compactNowIn(m_shared, std::move(conversationId), automatic, midReply, std::move(stop));
}

QCoro::Task<> ChatCompaction::maybeAutoCompact(QString conversationId, double atLeast, bool midReply,
                                               CancellationTokenPtr stop)
{
    return maybeAutoCompactIn(m_shared, std::move(conversationId), atLeast, midReply, std::move(stop));
}

QCoro::Task<QStringList> ChatCompaction::wrapUp(QString conversationId)
{
    return wrapUpIn(m_shared, std::move(conversationId));
}

std::shared_ptr<ReplyCompaction> makeReplyCompaction(CompactionHooks hooks)
{
    return std::make_shared<ChatCompaction>(std::move(hooks));
}

// Stops at the first model found, so the model list is fetched only when neither the conversation
// nor its profile names one.
QCoro::Task<std::optional<QString>> ChatCompaction::modelFor(Conversation conversation)
{
    if (conversation.model)
        co_return conversation.model;
    const auto db = databaseProvider.read();
    const std::optional<Profile> profile = co_await db->getProfile(conversation.profileId);
    const std::optional<QString> profileDefault = profile ? profile->defaultModel : std::nullopt;
    if (profileDefault)
        co_return profileDefault;
    const QList<ModelInfo> models = co_await modelsOrEmpty(conversation.profileId);
    // Both names are empty by now, so the choice rests on the list alone.
    co_return chooseModel(conversation.model, profileDefault, models);
}

QCoro::Task<ContextLimit> ChatCompaction::resolveLimit(Conversation conversation, SettingsMap settings)
{
    const QList<ModelInfo> models = co_await modelsOrEmpty(conversation.profileId);
    co_return ContextLimit::resolve(conversation, models, settings);
}

} // namespace kv
