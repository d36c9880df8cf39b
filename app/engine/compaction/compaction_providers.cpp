/*
 * Works out how many tokens a conversation may use and how many it uses now. Settings arrive as
 * text and are parsed into bounded numbers; the limit is then taken from the most specific source
 * that has one. The providers at the end watch the stored data and combine these steps, so their
 * values follow a change in settings, models or messages. Compaction resolves its limit through
 * the same function. Data not yet loaded counts as empty, except that usage has no value until
 * rows and conversation are there.
 */
#include "engine/compaction/compaction_providers.h"

#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/state/model_providers.h"
#include "tools/state/tool_providers.h"
#include "tools/tool.h"

#include <cmath>

namespace kv {

namespace {

// Text that is not wholly a number counts as not set: " 4096 " gives 4096, while "8k" and "4096.5"
// give nothing.
std::optional<qint64> decimalInteger(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<QString> settingOf(const SettingsMap &settings, const QString &key)
{
    const auto it = settings.constFind(key);
    return it == settings.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

} // namespace

QString CompactionKeys::modelLimit(const QString &modelId)
{
    return QStringLiteral("model.") + modelId + QStringLiteral(".contextLimit");
}

// Unreadable values leave the default in place, while readable ones outside the range are moved to
// its edge: a threshold of "0.05" becomes 0.2 and "1.5" becomes 0.98.
CompactionSettings CompactionSettings::fromMap(const SettingsMap &settings)
{
    CompactionSettings out;
    if (const auto text = settingOf(settings, QStringLiteral("compaction.threshold"))) {
        bool ok = false;
        const double value = text->trimmed().toDouble(&ok);
        if (ok && std::isfinite(value))
            out.threshold = std::clamp(value, 0.2, 0.98);
    }
    // Clamped while still 64 bits wide, so a huge number becomes 50 instead of wrapping when
    // narrowed to int.
    if (const auto turns = decimalInteger(settingOf(settings, QStringLiteral("compaction.keepTurns"))))
        out.keepTurns = int(std::clamp<qint64>(*turns, 1, 50));
    // A negative cap becomes 0, which resolve takes as no cap.
    if (const auto cap = decimalInteger(settingOf(settings, QStringLiteral("context.autoCap"))))
        out.autoCap = std::max<qint64>(*cap, 0);
    return out;
}

// The first source that has a value wins: the conversation, the setting for its model, the length
// the server reports, then the default. The second field names the source. The automatic cap
// applies only to a reported length, so a limit the user has set is never cut by it.
ContextLimit ContextLimit::resolve(const std::optional<Conversation> &conversation, const QList<ModelInfo> &models,
                                   const SettingsMap &settings)
{
    if (!conversation)
        return {std::nullopt, QStringLiteral("default")};
    if (conversation->contextLimit)
        return {*conversation->contextLimit, QStringLiteral("chat")};
    const std::optional<QString> &model = conversation->model;
    if (model) {
        const auto value = decimalInteger(settingOf(settings, CompactionKeys::modelLimit(*model)));
        // Zero or less is passed over, and the search goes on with the reported length.
        if (value && *value > 0)
            return {*value, QStringLiteral("model setting")};
    }

    std::optional<qint64> reported;
    if (model) {
        for (const ModelInfo &m : models) {
            if (m.id == *model) {
                reported = m.contextLength;
                break;
            }
        }
    }
    // A server with a single model is taken to answer with it, even if the conversation names none
    // or a different one.
    if (!reported && models.size() == 1)
        reported = models.first().contextLength;

    if (reported) {
        const qint64 cap = CompactionSettings::fromMap(settings).autoCap;
        // With 131072 reported, a cap of 32768 gives 32768 as "capped", while a cap of 200000
        // changes nothing and gives 131072 as "model".
        if (cap > 0 && cap < *reported)
            return {cap, QStringLiteral("capped")};
        return {*reported, QStringLiteral("model")};
    }
    return {kDefaultTokens, QStringLiteral("default")};
}

qint64 toolDefinitionTokensOf(const std::vector<std::shared_ptr<Tool>> &tools)
{
    qint64 sum = 0;
    for (const auto &tool : tools) {
        // Compact JSON is measured. Invalid UTF-8 in a definition is replaced, because the
        // library's default is to throw on it.
        const std::string text = tool->toDefinition().dump(-1, ' ', false, ToolArgs::error_handler_t::replace);
        sum += estimateTokens(QString::fromStdString(text));
    }
    return sum;
}

const Provider<CompactionSettings> compactionSettingsProvider{
    [](Ref ref) { return CompactionSettings::fromMap(ref.watch(settingsMapProvider).dataOrNull().value_or(SettingsMap())); },
    QStringLiteral("compactionSettingsProvider")};

const ProviderFamily<ContextLimit> contextLimitProvider{
    [](Ref ref, QString conversationId) {
        // A conversation still loading and one that does not exist both end up empty here, and
        // resolve then gives no limit.
        const std::optional<Conversation> conversation =
            ref.watch(conversationProvider(conversationId)).dataOrNull().value_or(std::nullopt);
        QList<ModelInfo> models;
        // The model list belongs to a profile, so it can be watched only once the conversation is
        // known.
        if (conversation)
            models = ref.watch(modelsProvider(conversation->profileId)).dataOrNull().value_or(QList<ModelInfo>());
        const SettingsMap settings = ref.watch(settingsMapProvider).dataOrNull().value_or(SettingsMap());
        return ContextLimit::resolve(conversation, models, settings);
    },
    QStringLiteral("contextLimitProvider")};

const ProviderFamily<std::optional<ContextUsage>> contextUsageProvider{
    [](Ref ref, QString conversationId) -> std::optional<ContextUsage> {
        const std::optional<QList<Message>> rows = ref.watch(messagesProvider(conversationId)).dataOrNull();
        const std::optional<Conversation> conversation =
            ref.watch(conversationProvider(conversationId)).dataOrNull().value_or(std::nullopt);
        const ContextLimit limit = ref.watch(contextLimitProvider(conversationId));
        // All three values are watched before this exit, so the arrival of a missing one computes
        // the usage again.
        if (!rows || !conversation)
            return std::nullopt;

        const auto byMessage = ref.watch(conversationAttachmentsProvider(conversationId)).dataOrNull()
                                   .value_or(QMap<QString, QList<Attachment>>());
        QList<Attachment> attachments;
        for (const QList<Attachment> &list : byMessage)
            attachments.append(list);
        const SettingsMap settings = ref.watch(settingsMapProvider).dataOrNull().value_or(SettingsMap());

        qint64 toolTokens = 0;
        // With tools off their definitions cost nothing, and the registry is not watched.
        if (conversation->toolsEnabled)
            toolTokens = toolDefinitionTokensOf(
                ref.watch(toolRegistryProvider).dataOrNull().value_or(std::vector<std::shared_ptr<Tool>>()));

        ContextTracker::Input input;
        input.attachmentChars = ContextTracker::attachmentChars(attachments);
        input.limitTokens = limit.tokens;
        input.limitSource = limit.source;
        input.rows = *rows;
        input.systemPrompt = conversation->systemPrompt;
        input.toolDefinitionTokens = toolTokens;
        input.trimStale = trimStaleFrom(settings);
        input.verbatimTurns = verbatimTurnsFrom(settings);
        return ContextTracker::compute(input);
    },
    QStringLiteral("contextUsageProvider")};

} // namespace kv
