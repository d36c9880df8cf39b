#pragma once
#include "core/client/model_info.h"
#include "core/providers/providers.h"
#include "data/records.h"
#include "engine/compaction/context_tracker.h"
#include "data/app_settings.h"
#include "kv_export.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kv {

class Tool;

// A model's context window and where the number came from: "chat", "model setting", "model",
// "capped" or "default".
struct KV_APP_EXPORT ContextLimit {
    std::optional<qint64> tokens; // none only without a conversation
    QString source;

    static constexpr qint64 kDefaultTokens = 8192;

    // The conversation's own limit, else the per-model setting, else the server's number (capped
    // by context.autoCap), else 8192.
    [[nodiscard]] static ContextLimit resolve(const std::optional<Conversation> &conversation,
                                              const QList<ModelInfo> &models, const SettingsMap &settings);
    bool operator==(const ContextLimit &) const = default;
};

struct KV_APP_EXPORT CompactionKeys {
    // "model.<model id>.contextLimit"
    [[nodiscard]] static QString modelLimit(const QString &modelId);
};

struct KV_APP_EXPORT CompactionSettings {
    double threshold = 0.75; // share of the window at which automatic compaction starts
    int keepTurns = 6;       // latest user turns kept verbatim at most
    qint64 autoCap = 65536;  // largest window taken from a server; 0 means no cap

    [[nodiscard]] static CompactionSettings fromMap(const SettingsMap &settings);
    bool operator==(const CompactionSettings &) const = default;
};

// Characters of the tool definitions over 4, rounded up, summed over the tools.
[[nodiscard]] KV_APP_EXPORT qint64 toolDefinitionTokensOf(const std::vector<std::shared_ptr<Tool>> &tools);

extern KV_APP_EXPORT const Provider<CompactionSettings> compactionSettingsProvider;
// Keyed by conversation id.
extern KV_APP_EXPORT const ProviderFamily<ContextLimit> contextLimitProvider;
// Keyed by conversation id; none while the conversation or its rows are not there.
extern KV_APP_EXPORT const ProviderFamily<std::optional<ContextUsage>> contextUsageProvider;

} // namespace kv
