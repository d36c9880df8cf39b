#pragma once
#include "data/row_patches.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// The store writes behind a conversation's settings. Each takes what it needs when it starts and
// throws the store's error; ConversationSettings reports it for the widgets.
class KV_APP_EXPORT ConversationWrites {
public:
    [[nodiscard]] static QCoro::Task<> update(QString conversationId, ConversationPatch change);
    [[nodiscard]] static QCoro::Task<> setSetting(QString key, QString value);
    [[nodiscard]] static QCoro::Task<> undoCompaction(QString summaryId);
};

} // namespace kv
