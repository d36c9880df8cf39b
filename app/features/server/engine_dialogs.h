#pragma once
#include "companion/control_records.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

class QButtonGroup;
class QLineEdit;
class QPushButton;

namespace kv {

class ToggleSwitch;

struct KV_APP_EXPORT SwitchChoice {
    QString model;
    QStringList flags;
    bool operator==(const SwitchChoice &) const = default;
};

// Picks an installed model (or names a new one) and, for Ostrel, its launch switches.
class KV_APP_EXPORT SwitchModelDialog : public DialogCard {
    Q_OBJECT
public:
    explicit SwitchModelDialog(ServerEngineStatus engine, QWidget *parent = nullptr);
    // The model the dialog would switch to: the typed name when not blank, else the chosen file.
    [[nodiscard]] std::optional<QString> chosenModel() const;
    [[nodiscard]] SwitchChoice choice() const;

private:
    void follow();

    ServerEngineStatus m_engine;
    std::optional<QString> m_selected;
    QButtonGroup *m_group;
    QLineEdit *m_field;
    ToggleSwitch *m_languageOnly = nullptr;
    ToggleSwitch *m_disableAne = nullptr;
    QPushButton *m_switch;
};

// Asks for a model to download for the engine; answers the trimmed text.
class KV_APP_EXPORT InstallModelDialog : public DialogCard {
    Q_OBJECT
public:
    explicit InstallModelDialog(ServerEngineStatus engine, QWidget *parent = nullptr);

private:
    QLineEdit *m_field;
    QPushButton *m_install;
};

[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<SwitchChoice>> showSwitchModelDialog(QWidget *context, ServerEngineStatus engine);
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> showInstallModelDialog(QWidget *context, ServerEngineStatus engine);

} // namespace kv

Q_DECLARE_METATYPE(kv::SwitchChoice)
