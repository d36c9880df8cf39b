#pragma once
#include "tools/permission_resolver.h"

#include <QList>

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

} // namespace kv::test
