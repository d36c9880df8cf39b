#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"
#include "tools/permission_resolver.h"
#include "core/client/tool_records.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <memory>
#include <optional>

namespace kv {

class CompletionLatch;

// Carries one answer to the caller who asked; only the first answer counts.
class KV_APP_EXPORT PermissionCompletion {
public:
    PermissionCompletion();
    void complete(PermissionDecision decision);
    [[nodiscard]] bool isCompleted() const { return m_decision.has_value(); }
    [[nodiscard]] QCoro::Task<PermissionDecision> wait(std::shared_ptr<PermissionCompletion> self);

private:
    std::optional<PermissionDecision> m_decision;
    std::shared_ptr<CompletionLatch> m_latch;
};

// One open question. Two values are the same entry when they share the completion.
struct KV_APP_EXPORT PendingPermission {
    PermissionRequest request;
    std::shared_ptr<PermissionCompletion> completion;

    friend bool operator==(const PendingPermission &a, const PendingPermission &b)
    {
        return a.completion == b.completion;
    }
};

// The application's queue of open questions, first in first out. The state is the head.
class KV_APP_EXPORT PermissionPrompts : public Notifier<std::optional<PendingPermission>> {
public:
    // Queues the request; completes with the user's answer.
    [[nodiscard]] QCoro::Task<PermissionDecision> ask(PermissionRequest request);
    // Answers the head and moves on to the next question.
    void resolve(PermissionDecision decision);
    [[nodiscard]] int pendingCount() const { return static_cast<int>(m_queue.size()); }

protected:
    std::optional<PendingPermission> build(Ref) override { return std::nullopt; }

private:
    std::deque<PendingPermission> m_queue;
};

extern KV_APP_EXPORT const NotifierProvider<PermissionPrompts> permissionPromptsProvider;

// The one resolver of the run: approval read from the settings at each question, questions
// through the queue above. Never rebuilt, so answers for the session last until exit.
extern KV_APP_EXPORT const Provider<std::shared_ptr<SettingsPermissionResolver>> permissionResolverProvider;

} // namespace kv
