/*
 * Builds finished rows whose times follow from their sequence numbers, and turns such a Message
 * into the patch that inserts it.
 */
#pragma once
// Message and conversation rows for the compaction tests.
#include "data/records.h"
#include "new_id.h"

#include <QDateTime>

namespace kv::test {

inline QDateTime rowTime(qint64 seq)
{
    // Ten seconds per step: seq 3 is stamped 1,700,000,030, so sorting by time and by seq gives
    // the same order.
    return QDateTime::fromSecsSinceEpoch(1'700'000'000 + seq * 10);
}

inline Message row(MessageRole role, QString content, qint64 seq, QString conversationId = QStringLiteral("c1"))
{
    Message m;
    m.id = newId();
    m.conversationId = std::move(conversationId);
    m.seq = seq;
    m.role = role;
    m.content = std::move(content);
    m.status = MessageStatus::Complete;
    m.createdAt = rowTime(seq);
    m.updatedAt = m.createdAt;
    return m;
}

inline MessagePatch companionOf(const Message &m)
{
    // A field not copied here does not reach the store, so a new Message field that tests rely on
    // needs a line of its own.
    MessagePatch c = MessagePatch::insert(m.id, m.conversationId, m.seq, m.role, m.createdAt, m.updatedAt);
    c.content = m.content;
    c.reasoning = m.reasoning;
    c.toolCallsJson = m.toolCallsJson;
    c.toolCallId = m.toolCallId;
    c.name = m.name;
    c.status = m.status;
    c.model = m.model;
    c.promptTokens = m.promptTokens;
    c.completionTokens = m.completionTokens;
    c.reasoningTokens = m.reasoningTokens;
    c.compacted = m.compacted;
    c.compactedInto = m.compactedInto;
    return c;
}

inline QString chars(int n, QChar c = QLatin1Char('x'))
{
    return QString(n, c);
}

} // namespace kv::test
