#pragma once
#include "core/client/chat_delta.h"
#include "kv_export.h"
#include "core/client/tool_records.h"

#include <QList>
#include <QString>

#include <map>

namespace kv {

// Streamed tool-call pieces joined by their index into whole calls: names and arguments are
// concatenated in arrival order, the last non-empty id is kept.
class KV_APP_EXPORT ToolCallAssembler {
public:
    // True when the delta carried any tool-call piece.
    bool add(const ChatDelta &delta);

    [[nodiscard]] bool isEmpty() const { return m_calls.empty(); }
    // The calls in index order; a call that came without an id gets idPrefix followed by its index.
    [[nodiscard]] QList<ToolCall> calls(const QString &idPrefix) const;

private:
    struct Partial {
        QString id;
        QString name;
        QString arguments;
    };
    std::map<int, Partial> m_calls;
};

} // namespace kv
