#pragma once
#include "kv_export.h"
#include "tools/tier.h"
#include "core/client/tool_records.h"
#include "ui/dialog_host.h"

class QPlainTextEdit;
class QPushButton;

namespace kv {

// The question of one tool call: what it will run, and Deny / Allow for session / Allow.
// Closes with the decision's name; any other close counts as deny.
class KV_APP_EXPORT PermissionSheet : public DialogCard {
    Q_OBJECT
public:
    explicit PermissionSheet(PermissionRequest request, QWidget *parent = nullptr);

    [[nodiscard]] const PermissionRequest &request() const { return m_request; }
    [[nodiscard]] static PermissionDecision decisionFrom(const QVariant &result);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fitDetail();

    PermissionRequest m_request;
    QPlainTextEdit *m_detail = nullptr;
};

} // namespace kv
