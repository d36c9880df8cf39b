#pragma once
#include "tools/permission_resolver.h"

#include <QList>

#include <memory>

namespace kv::test {

// Answers every question with a fixed decision and keeps the requests it saw.
class RecordingResolver : public PermissionResolver {
public:
    explicit RecordingResolver(bool answer) : m_answer(answer) {}
    QList<PermissionRequest> requests;
    QCoro::Task<bool> allowed(PermissionRequest request) override
    {
        requests << request;
        co_return m_answer;
    }

private:
    bool m_answer;
};

// The settings-backed resolver with every question answered "Allow for session"; counts the
// questions in *asked.
inline std::shared_ptr<SettingsPermissionResolver> sessionAllowingResolver(SettingsPermissionResolver::AutoApprove automatic,
                                                                           int *asked)
{
    const SettingsPermissionResolver::Ask ask = [asked](PermissionRequest) -> QCoro::Task<PermissionDecision> {
        ++*asked;
        co_return PermissionDecision::allowForSession;
    };
    return std::make_shared<SettingsPermissionResolver>(std::move(automatic), ask);
}

} // namespace kv::test
