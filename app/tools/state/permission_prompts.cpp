/*
 * Turns a permission request into a queued question and suspends the asker until an answer
 * arrives. The head of the queue is published as the state; resolving it wakes its asker and
 * publishes the next. The resolver calls into this queue through the notifier.
 */
#include "tools/state/permission_prompts.h"

#include "core/state/app_providers.h"
#include "core/async/completion_latch.h"
#include "tools/tool_settings.h"


namespace kv {

PermissionCompletion::PermissionCompletion() : m_latch(CompletionLatch::create()) {}

void PermissionCompletion::complete(PermissionDecision decision)
{
    if (m_decision)
        return;
    // The decision is stored before the latch is set, so a woken waiter finds it.
    m_decision = decision;
    m_latch->set();
}

QCoro::Task<PermissionDecision> PermissionCompletion::wait(std::shared_ptr<PermissionCompletion> self)
{
    // The by-value self keeps this object alive in the coroutine frame across the wait.
    auto latch = self->m_latch;
    co_await latch->wait();
    co_return self->m_decision.value_or(PermissionDecision::deny);
}

QCoro::Task<PermissionDecision> PermissionPrompts::ask(PermissionRequest request)
{
    auto completion = std::make_shared<PermissionCompletion>();
    PendingPermission entry{std::move(request), completion};
    m_queue.push_back(entry);
    // With a question already shown, the new one only waits in the queue.
    if (!state())
        setState(entry);
    // The notifier lives for the run; only the completion is awaited.
    co_return co_await completion->wait(completion);
}

void PermissionPrompts::resolve(PermissionDecision decision)
{
    if (!state())
        return;
    // Copied because setState below replaces the state it came from.
    const PendingPermission head = *state();
    std::erase(m_queue, head);
    head.completion->complete(decision);
    if (m_queue.empty())
        setState(std::nullopt);
    else
        setState(m_queue.front());
}

const NotifierProvider<PermissionPrompts> permissionPromptsProvider{QStringLiteral("permissionPromptsProvider")};

const Provider<std::shared_ptr<SettingsPermissionResolver>> permissionResolverProvider{
    [](Ref) {
        SettingsPermissionResolver::AutoApprove autoApprove = [] {
            // Read at each call, so a changed approval setting applies to the next question.
            const auto settings = settingsMapProvider.read().valueOr({});
            return ToolSettings::fromMap(settings).approval == QLatin1String("auto");
        };
        SettingsPermissionResolver::Ask ask = [](PermissionRequest request) {
            return permissionPromptsProvider.notifier().ask(std::move(request));
        };
        return std::make_shared<SettingsPermissionResolver>(std::move(autoApprove), std::move(ask));
    },
    QStringLiteral("permissionResolverProvider")};

} // namespace kv
