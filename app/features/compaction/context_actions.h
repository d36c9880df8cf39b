#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// The store reads and the compaction the context dialog starts; the dialog shows the answers.
class KV_APP_EXPORT ContextActions {
public:
    // The stored context limit of a model; absent when none is stored or it cannot be read.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> modelLimit(QString model);
    // Compacts the chat's older turns now: the new summary's id, absent when there was nothing to
    // compact or it failed (a failure arrives as the controller's compaction error).
    [[nodiscard]] static QCoro::Task<std::optional<QString>> compactNow(QString conversationId);
};

} // namespace kv
