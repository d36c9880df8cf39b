#include "tools/permission_resolver.h"

#include "tools/tool.h"

namespace kv {

PermissionResolver::~PermissionResolver() = default;

SettingsPermissionResolver::SettingsPermissionResolver(AutoApprove autoApprove, Ask ask)
    : m_autoApprove(std::move(autoApprove)), m_ask(std::move(ask))
{
}

bool SettingsPermissionResolver::allowedForSession(const PermissionRequest &request) const
{
    return m_session.contains(request.sessionKey());
}

QCoro::Task<bool> SettingsPermissionResolver::allowed(PermissionRequest request)
{
    if (request.sessionAllowable) {
        if (allowedForSession(request))
            co_return true;
        if (m_autoApprove && m_autoApprove())
            co_return true;
    }
    if (!m_ask)
        co_return false;
    const PermissionDecision decision = co_await m_ask(request);
    switch (decision) {
    case PermissionDecision::deny:
        co_return false;
    case PermissionDecision::allow:
        co_return true;
    case PermissionDecision::allowForSession:
        // The resolver lives for the whole run (one per process), so `this` is still here.
        if (request.sessionAllowable)
            m_session.insert(request.sessionKey());
        co_return true;
    }
    co_return false;
}

Tier tierFor(const QMap<QString, QString> &settings, const Tool &tool, const QString &action)
{
    const QString name = tool.name();
    auto stored = settings.constFind(ToolPermissionKeys::tier(name, action));
    if (stored == settings.constEnd() && !action.isEmpty())
        stored = settings.constFind(ToolPermissionKeys::tier(name));
    if (stored != settings.constEnd()) {
        if (const auto tier = tierFromName(*stored))
            return *tier;
    }
    const TierMap defaults = tool.defaultTiers();
    if (const auto tier = tierIn(defaults, action))
        return *tier;
    if (const auto tier = tierIn(defaults, QString()))
        return *tier;
    return Tier::allow;
}

} // namespace kv
