#pragma once
#include "core/platform/tailscale_status.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

class ButtonSpinner;

// Opens the pair dialog on context's window; completes with the paired server's id, or none when
// it was closed without pairing. A click outside closes it like Cancel.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> showPairDialog(QWidget *context,
                                                                              std::optional<QString> code = std::nullopt,
                                                                              std::optional<QString> host = std::nullopt);

// Server, one-time code and device name; pairing stores the server and its engine profiles.
class KV_APP_EXPORT PairDialog : public DialogCard {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    PairDialog(std::optional<QString> host, std::optional<QString> code, QWidget *parent = nullptr);

    [[nodiscard]] bool isBusy() const { return m_busy; }
    // The hint under the host field for a tailnet status, and the host to fill in (one Mac only).
    [[nodiscard]] static std::pair<std::optional<QString>, std::optional<QString>> suggestion(const TailscaleStatus &status);

    void pair();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLineEdit *m_host = nullptr;
    QLineEdit *m_code = nullptr;
    QLineEdit *m_device = nullptr;
    QLabel *m_hint = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_pair = nullptr;
    ButtonSpinner *m_spinner = nullptr;
    bool m_busy = false;
    bool m_focusCode = false;

    void setBusy(bool busy);
    void showError(const std::optional<QString> &error);
    void suggestHost();
};

} // namespace kv
