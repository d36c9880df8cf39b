/*
 * Gathers streamed tool-call pieces with add; calls lists what has arrived so far and leaves the
 * gathered state as it was.
 */
#include "core/client/tool_call_assembler.h"

namespace kv {

bool ToolCallAssembler::add(const ChatDelta &delta)
{
    if (!delta.toolCalls)
        return false;
    for (const ToolCallDelta &piece : *delta.toolCalls) {
        // The first piece of an index creates its entry, so pieces of different calls may
        // interleave.
        Partial &call = m_calls[piece.index];
        if (piece.id && !piece.id->isEmpty())
            call.id = *piece.id;
        if (piece.name)
            call.name += *piece.name;
        if (piece.arguments)
            call.arguments += *piece.arguments;
    }
    return !delta.toolCalls->isEmpty();
}

QList<ToolCall> ToolCallAssembler::calls(const QString &idPrefix) const
{
    QList<ToolCall> out;
    for (const auto &[index, p] : m_calls)
        out.append(ToolCall{p.id.isEmpty() ? idPrefix + QString::number(index) : p.id, p.name, p.arguments});
    return out;
}

} // namespace kv
