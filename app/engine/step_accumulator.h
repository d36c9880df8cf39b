#pragma once
#include "core/client/chat_delta.h"
#include "core/client/tool_call_assembler.h"
#include "kv_export.h"
#include "core/client/tool_records.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace kv {

// What one streamed step of a reply produced.
struct KV_APP_EXPORT StepOutcome {
    std::optional<ChatUsage> usage;
    std::optional<QString> model;
    std::optional<ChatTimings> timings;
    QDateTime startedAt;
    std::optional<QDateTime> firstTokenAt;
    QDateTime endedAt;
    QList<ToolCall> toolCalls;
    QString content;
    QString reasoning;
    std::optional<QString> finishReason;
};

// Gathers the chunks of one step: texts, the latest usage/timings/model/finish reason, and tool
// calls assembled from their pieces by index.
class KV_APP_EXPORT StepAccumulator {
public:
    explicit StepAccumulator(QDateTime startedAt) : m_startedAt(std::move(startedAt)) {}

    void add(const ChatDelta &delta, const QDateTime &now);

    [[nodiscard]] const QString &content() const { return m_content; }
    [[nodiscard]] const QString &reasoning() const { return m_reasoning; }
    [[nodiscard]] const std::optional<ChatUsage> &usage() const { return m_usage; }
    [[nodiscard]] const std::optional<QString> &model() const { return m_model; }
    [[nodiscard]] const QDateTime &startedAt() const { return m_startedAt; }
    [[nodiscard]] const std::optional<QDateTime> &firstTokenAt() const { return m_firstTokenAt; }

    // Calls in index order; a call without id gets "call_<first 8 of the message id>_<index>".
    [[nodiscard]] QList<ToolCall> toolCalls(const QString &messageId) const;
    [[nodiscard]] StepOutcome outcome(const QString &messageId, const QDateTime &now) const;

private:
    QDateTime m_startedAt;
    QString m_content;
    QString m_reasoning;
    std::optional<ChatUsage> m_usage;
    std::optional<ChatTimings> m_timings;
    std::optional<QString> m_model;
    std::optional<QString> m_finishReason;
    std::optional<QDateTime> m_firstTokenAt;
    ToolCallAssembler m_calls;
};

// The error text for a last step that wrote no answer, or none (an empty answer that did not run
// out of room and had no thinking is a plain, complete reply).
[[nodiscard]] KV_APP_EXPORT std::optional<QString> emptyReplyReason(const QString &content,
                                                                    const std::optional<QString> &finishReason,
                                                                    const QString &reasoning,
                                                                    const std::optional<ChatUsage> &usage);

// 1234567 → "1,234,567".
[[nodiscard]] KV_APP_EXPORT QString thousands(qint64 value);

} // namespace kv
