#pragma once
#include "kv_export.h"
#include "tools/tier.h"
#include "core/async/cancellation_token.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace kv {

class Tool;

// The answer to one ask-tier call, and whether the user approved it on the permission sheet (not by an
// earlier "Allow for session" nor by automatic approval): only such a call runs unconfined.
struct KV_APP_EXPORT PermissionAnswer {
    bool allowed = false;
    bool onSheet = false;
};

// Turns an ask-tier call into a yes or no.
class KV_APP_EXPORT PermissionResolver {
public:
    virtual ~PermissionResolver();
    [[nodiscard]] virtual QCoro::Task<PermissionAnswer> answer(PermissionRequest request) = 0;
    [[nodiscard]] QCoro::Task<bool> allowed(PermissionRequest request);
};

// Another resolver's answers, but a cancelled token declines a question still waiting for the user.
class KV_APP_EXPORT CancellableResolver : public PermissionResolver {
public:
    CancellableResolver(std::shared_ptr<PermissionResolver> shared, CancellationTokenPtr cancel);
    [[nodiscard]] QCoro::Task<PermissionAnswer> answer(PermissionRequest request) override;

private:
    std::shared_ptr<PermissionResolver> m_shared;
    CancellationTokenPtr m_cancel;
};

// Asks the user through `ask` (the prompt queue), remembers "for this session" answers per
// conversation, tool and action, and approves at once when `autoApprove` says so. Requests that
// are not session-allowable are asked every time.
class KV_APP_EXPORT SettingsPermissionResolver : public PermissionResolver {
public:
    using AutoApprove = std::function<bool()>;
    using Ask = std::function<QCoro::Task<PermissionDecision>(PermissionRequest)>;

    SettingsPermissionResolver(AutoApprove autoApprove, Ask ask);

    [[nodiscard]] QCoro::Task<PermissionAnswer> answer(PermissionRequest request) override;
    [[nodiscard]] bool allowedForSession(const PermissionRequest &request) const;

private:
    AutoApprove m_autoApprove;
    Ask m_ask;
    QSet<QString> m_session;
};

// The tier a call runs under: settings per tool and action, then per tool, then the tool's defaults.
// A stored value that is not a tier name is ignored.
[[nodiscard]] KV_APP_EXPORT Tier tierFor(const QMap<QString, QString> &settings, const Tool &tool,
                                         const QString &action);

} // namespace kv
