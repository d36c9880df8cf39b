/*
 * Folds the chunks of a stream into one step's result and words the error for a step that ended
 * without an answer. Texts and tool-call pieces grow with each chunk, while the other figures are
 * replaced only by a chunk that carries them. outcome copies everything without changing the
 * accumulator.
 */
#include "engine/step_accumulator.h"

namespace kv {

void StepAccumulator::add(const ChatDelta &delta, const QDateTime &now)
{
    if (delta.content)
        m_content += *delta.content;
    if (delta.reasoning)
        m_reasoning += *delta.reasoning;
    if (delta.usage)
        m_usage = delta.usage;
    if (delta.timings)
        m_timings = delta.timings;
    if (delta.model)
        m_model = delta.model;
    if (delta.finishReason)
        m_finishReason = delta.finishReason;
    const bool pieces = m_calls.add(delta);
    // Set once, by the first chunk with text, reasoning or a tool-call piece; one that carries
    // only usage does not start the clock.
    if (!m_firstTokenAt && (delta.content || delta.reasoning || pieces))
        m_firstTokenAt = now;
}

QList<ToolCall> StepAccumulator::toolCalls(const QString &messageId) const
{
    // Message id "3f2a9c1e-77" gives the prefix "call_3f2a9c1e_".
    return m_calls.calls(QStringLiteral("call_") + messageId.left(8) + QLatin1Char('_'));
}

StepOutcome StepAccumulator::outcome(const QString &messageId, const QDateTime &now) const
{
    return StepOutcome{m_usage,        m_model,   m_timings,   m_startedAt,   m_firstTokenAt, now,
                       toolCalls(messageId), m_content, m_reasoning, m_finishReason};
}

QString thousands(qint64 value)
{
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Works from the right so that the positions still to come stay valid: 1234567 gets a comma at
    // 4, then at 1. With 123 the start is already 0 and nothing is inserted.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

std::optional<QString> emptyReplyReason(const QString &content, const std::optional<QString> &finishReason,
                                        const QString &reasoning, const std::optional<ChatUsage> &usage)
{
    if (!content.trimmed().isEmpty())
        return std::nullopt;
    const bool thought = !reasoning.trimmed().isEmpty();
    // An unset finishReason compares unequal, so a stream that gave none takes the path below.
    if (finishReason == QLatin1String("length")) {
        QString figures;
        if (usage)
            figures = QStringLiteral(" The request took ") + thousands(usage->promptTokens)
                      + QStringLiteral(" tokens and the reply ") + thousands(usage->completionTokens) + QLatin1Char('.');
        if (thought)
            return QStringLiteral("The model ran out of room while it was still thinking, so it wrote no answer.") + figures
                   + QStringLiteral(" Its thinking is kept above. Lower Thinking, compact or shorten the chat, or use a "
                                    "server with a larger context.");
        return QStringLiteral("The model ran out of room before it wrote anything.") + figures
               + QStringLiteral(" Compact or shorten the chat, or use a server with a larger context.");
    }
    if (thought)
        return QStringLiteral("The model stopped after thinking and wrote no answer. Its thinking is kept above. Try "
                              "again, or lower Thinking.");
    return std::nullopt;
}

} // namespace kv
