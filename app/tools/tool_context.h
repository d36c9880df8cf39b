#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kv {

class PermissionResolver;

// What the caller of a dispatch hands to the tool.
struct KV_APP_EXPORT ToolContext {
    std::optional<QString> callId;
    std::optional<QString> conversationId;
    std::optional<QString> messageId;
    std::optional<QString> profileId;
    std::optional<QString> projectRoot;
    std::shared_ptr<PermissionResolver> resolver;
    CancellationTokenPtr cancel;
    // Actions allowed for this call while it ran, beyond the one its arguments name (see ToolNeedsAction).
    QStringList permittedActions;
    // The user saw and approved this very call on the permission sheet: what it starts runs unconfined.
    bool approvedOnSheet = false;

    [[nodiscard]] ToolContext copyWith(CancellationTokenPtr token, std::optional<QString> callId = {}) const
    {
        ToolContext c = *this;
        c.cancel = std::move(token);
        if (callId)
            c.callId = std::move(callId);
        return c;
    }
};

} // namespace kv
