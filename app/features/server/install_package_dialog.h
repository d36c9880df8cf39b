#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QRegularExpression>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kv {

class ButtonSpinner;
class LogPane;
class PackageInstall;
class ToggleSwitch;

// Opens the install-package dialog on context's window (an outside click does not close it) and,
// after "Pair now", the pair dialog with the host and the code the installer printed.
KV_APP_EXPORT void showInstallPackageDialog(QWidget *context, std::optional<QString> target = std::nullopt,
                                            std::optional<QString> host = std::nullopt);

// Sends the carried installer package to a server over SSH, shows its output and picks out the
// pairing code it prints.
class KV_APP_EXPORT InstallPackageDialog : public DialogCard {
    Q_OBJECT
public:
    static constexpr int kWidth = 560;
    static inline const QString kExampleTarget = QStringLiteral("ann@mini.your-tailnet.ts.net");

    InstallPackageDialog(std::optional<QString> target, std::optional<QString> host, QWidget *parent = nullptr);
    ~InstallPackageDialog() override;

    // Engine keys in their order, each on or off.
    struct Choices {
        bool ostrel = true;
        bool router = true;
        bool searxng = true;
        QString model;
        bool languageOnly = false;
    };
    [[nodiscard]] static QStringList installArgs(const Choices &choices);
    [[nodiscard]] static QString manualCommand(const Choices &choices);
    // The pairing code when line is one, trimmed.
    [[nodiscard]] static std::optional<QString> codeIn(const QString &line);

    [[nodiscard]] Choices choices() const;
    [[nodiscard]] QString host() const;
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] bool isDone() const { return m_done; }
    [[nodiscard]] const std::optional<QString> &pairingCode() const { return m_code; }

    void run();

private:
    QLineEdit *m_target = nullptr;
    QCheckBox *m_ostrel = nullptr;
    QCheckBox *m_router = nullptr;
    QCheckBox *m_searxng = nullptr;
    QLineEdit *m_model = nullptr;
    ToggleSwitch *m_languageOnly = nullptr;
    QStackedWidget *m_output = nullptr;
    QLabel *m_manual = nullptr;
    LogPane *m_log = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_doneRow = nullptr;
    QLabel *m_doneText = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_action = nullptr;
    QPushButton *m_pairNow = nullptr;
    ButtonSpinner *m_spinner = nullptr;
    bool m_running = false;
    std::shared_ptr<PackageInstall> m_install; // the running install, with its own Cancel
    bool m_done = false;
    std::optional<QString> m_code;
    std::optional<QString> m_errorText;

    void refresh();
    void appendLine(const QString &line);
};

} // namespace kv
