/*
 * Settles the tier a tool call runs under and gets a yes or no for a call that must be asked
 * about. SettingsPermissionResolver tries remembered session answers, then automatic approval,
 * then the user. CancellableResolver wraps another resolver and races its answer against a
 * cancellation token through a shared PendingAnswer. Where no answer is obtained, the result is a
 * default PermissionAnswer, which denies.
 */
#include "tools/permission_resolver.h"

#include "core/async/completion_latch.h"
#include "tools/tool.h"

#include <optional>

namespace kv {

PermissionResolver::~PermissionResolver() = default;

QCoro::Task<bool> PermissionResolver::allowed(PermissionRequest request)
{
    const PermissionAnswer a = co_await answer(std::move(request));
    co_return a.allowed;
}

namespace {

// Owned jointly by the waiting resolver and the detached answerInto(), so the one that ends last
// still finds it alive.
struct PendingAnswer {
    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    std::optional<PermissionAnswer> answer;
};

QCoro::Task<> answerInto(std::shared_ptr<PermissionResolver> shared, PermissionRequest request,
                         std::shared_ptr<PendingAnswer> pending)
{
    const PermissionAnswer a = co_await shared->answer(std::move(request));
    // Whoever sets the latch first wins, so an answer arriving after a cancellation is dropped. It
    // is stored before set() because set() lets the waiter read it.
    if (!pending->latch->isSet())
        pending->answer = a;
    pending->latch->set();
}

} // namespace

CancellableResolver::CancellableResolver(std::shared_ptr<PermissionResolver> shared, CancellationTokenPtr cancel)
    : m_shared(std::move(shared)), m_cancel(std::move(cancel))
{
}

QCoro::Task<PermissionAnswer> CancellableResolver::answer(PermissionRequest request)
{
    auto pending = std::make_shared<PendingAnswer>();
    (void)answerInto(m_shared, std::move(request), pending);
    const auto decline = [pending] { pending->latch->set(); };
    auto remove = m_cancel->onCancel(decline);
    co_await pending->latch->wait();
    remove();
    co_return pending->answer.value_or(PermissionAnswer{});
}

SettingsPermissionResolver::SettingsPermissionResolver(AutoApprove autoApprove, Ask ask)
    : m_autoApprove(std::move(autoApprove)), m_ask(std::move(ask))
{
}

bool SettingsPermissionResolver::allowedForSession(const PermissionRequest &request) const
{
    return m_session.contains(request.sessionKey());
}

QCoro::Task<PermissionAnswer> SettingsPermissionResolver::answer(PermissionRequest request)
{
    // A request that is not session-allowable skips both shortcuts and goes to the user even with
    // automatic approval on.
    if (request.sessionAllowable) {
        if (allowedForSession(request))
            co_return PermissionAnswer{true, false};
        if (m_autoApprove && m_autoApprove())
            co_return PermissionAnswer{true, false};
    }
    if (!m_ask)
        co_return PermissionAnswer{};
    const PermissionDecision decision = co_await m_ask(request);
    switch (decision) {
    case PermissionDecision::deny:
        co_return PermissionAnswer{};
    case PermissionDecision::allow:
        co_return PermissionAnswer{true, true};
    case PermissionDecision::allowForSession:
        // The resolver lives for the whole run (one per process), so `this` is still here.
        if (request.sessionAllowable)
            m_session.insert(request.sessionKey());
        co_return PermissionAnswer{true, true};
    }
    co_return PermissionAnswer{};
}

Tier tierFor(const QMap<QString, QString> &settings, const Tool &tool, const QString &action)
{
    const QString name = tool.name();
    auto stored = settings.constFind(ToolPermissionKeys::tier(name, action));
    // The tool-wide setting is read only when the action has no entry. An action entry that is no
    // tier name leads on to the tool's defaults, not to the tool-wide setting.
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
