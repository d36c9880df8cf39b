#pragma once
#include "data/records.h"
#include "kv_export.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace kv {

// Tokens no server counted: characters (UTF-16 units) over 4, rounded up.
[[nodiscard]] KV_APP_EXPORT qint64 estimateTokens(const QString &text);

enum class UsageSource { estimated, reported };

// How much of the context window the next request will take.
struct KV_APP_EXPORT ContextUsage {
    qint64 tokens = 0;
    std::optional<qint64> limit;
    UsageSource source = UsageSource::estimated;
    std::optional<QString> limitSource;

    bool operator==(const ContextUsage &) const = default;
};

// Estimates the size of a conversation's next request from its stored rows, starting from the
// prompt size the last complete reply reported when there is one. Stateless.
class KV_APP_EXPORT ContextTracker {
public:
    using AttachmentChars = QHash<QString, qint64>; // message id -> characters of its attachments

    struct Input {
        AttachmentChars attachmentChars;
        std::optional<qint64> limitTokens;
        std::optional<QString> limitSource;
        QList<Message> rows;
        std::optional<QString> systemPrompt;
        qint64 toolDefinitionTokens = 0;
        bool trimStale = true;
        int verbatimTurns = 2;
    };

    [[nodiscard]] static ContextUsage compute(const Input &input);
    [[nodiscard]] static AttachmentChars attachmentChars(const QList<Attachment> &attachments);
    // The part of a reply that the next request sends again: its visible text and tool calls.
    [[nodiscard]] static qint64 sentAgainTokens(const Message &message);
    // The stored tool-call list with long arguments stubbed as the request builder sends them
    // for older turns; text that is no list comes back unchanged.
    [[nodiscard]] static QString stubbedToolCallsJson(const QString &text);
};

} // namespace kv
