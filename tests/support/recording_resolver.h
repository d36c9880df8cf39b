#pragma once
#include "tools/permission_resolver.h"

#include <QList>

#include <memory>

namespace kv::test {

// Answers every question with a fixed decision and keeps the requests it saw. A yes counts as given on
// the permission sheet unless `onSheet` is false (an earlier "Allow for session", automatic approval).
class RecordingResolver : public PermissionResolver {
public:
    explicit RecordingResolver(bool answer, bool onSheet = true) : m_answer(answer), m_onSheet(onSheet) {}
    QList<PermissionRequest> requests;
    QCoro::Task<PermissionAnswer> answer(PermissionRequest request) override
    {
        requests << request;
        co_return PermissionAnswer{m_answer, m_answer && m_onSheet};
    }

private:
    bool m_answer;
    bool m_onSheet;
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
