#pragma once
#include "core/client/chat_delta.h"
#include "core/client/chat_request.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kv {

class AppDatabase;

// Which rows a compaction summarises and which stay verbatim.
struct KV_APP_EXPORT CompactionPlan {
    QList<Message> toCompact;         // conversation order
    QList<Message> kept;              // conversation order
    QList<Message> previousSummaries; // active summaries, folded into the new one

    [[nodiscard]] bool isEmpty() const { return toCompact.isEmpty(); }
};

struct KV_APP_EXPORT SummaryResult {
    QString text;
    std::optional<ChatUsage> usage;
    std::optional<QString> model;
};

// A compaction that cannot go on; nothing was written.
class KV_APP_EXPORT CompactionFailure : public std::runtime_error {
public:
    explicit CompactionFailure(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Replaces the older part of a conversation by one summary row and marks the summarised rows
// compacted into it. The rows stay stored, so the compaction can be undone. It never talks to a
// server itself: the summarise function does.
class KV_APP_EXPORT Compactor {
public:
    using Summarise = std::function<QCoro::Task<SummaryResult>(QList<ChatMessageInput>)>;
    using AttachmentMap = QHash<QString, QList<Attachment>>; // message id -> its attachments

    static inline const QString kSummaryLead =
        QStringLiteral("Summary of the earlier conversation (older messages were compacted):");
    static inline const QString kEmptySummary = QStringLiteral("The model returned an empty summary.");

    Compactor(std::shared_ptr<AppDatabase> db, Summarise summarise);

    // The id of the new summary row, or none when there is nothing to compact.
    [[nodiscard]] QCoro::Task<std::optional<QString>> compact(QString conversationId, qint64 chunkTokens, int keepTurns,
                                                              qint64 keepTokens, int words,
                                                              std::optional<QString> model);

    [[nodiscard]] static CompactionPlan plan(const QList<Message> &rows, int keepTurns, qint64 keepTokens);
    [[nodiscard]] static QList<QList<Message>> chunk(const QList<Message> &rows, qint64 chunkTokens);
    [[nodiscard]] static QList<ChatMessageInput> buildRequestFor(const QList<Message> &rows, int words,
                                                                 const AttachmentMap &attachments = {},
                                                                 const QStringList &partialSummaries = {},
                                                                 const QList<Message> &previousSummaries = {});
    [[nodiscard]] static QList<ChatMessageInput> buildRequest(const CompactionPlan &plan,
                                                              const AttachmentMap &attachments, int words);

private:
    std::shared_ptr<AppDatabase> m_db;
    Summarise m_summarise;
};

} // namespace kv
