#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace kv {

class SettingsField;
class SettingsRow;
class SettingsSelect;

// The test framework and custom test command of the open chat's project folder.
class KV_APP_EXPORT TestRunnerSettings : public QWidget {
    Q_OBJECT
public:
    explicit TestRunnerSettings(QWidget *parent = nullptr);

private:
    void refresh();
    void detect(const QString &folder);
    void saveCommand();

    QVBoxLayout *m_layout;
    SettingsRow *m_noProject;
    SettingsSelect *m_framework;
    SettingsRow *m_frameworkRow;
    SettingsRow *m_commandRow;
    SettingsField *m_command;
    std::optional<QString> m_filledFor;
    std::optional<QString> m_detected;
};

// The compose file of the open chat's project folder and the Docker socket.
class KV_APP_EXPORT DockerSettings : public QWidget {
    Q_OBJECT
public:
    explicit DockerSettings(QWidget *parent = nullptr);

private:
    void refresh();

    SettingsRow *m_composeRow;
    QWidget *m_composeBox;
    SettingsField *m_compose;
    SettingsField *m_socket;
    std::optional<QString> m_filledFor;
    bool m_socketFilled = false;
};

// A field with a small "Save" text button after it; both Enter and the button call onSave.
[[nodiscard]] KV_APP_EXPORT QWidget *fieldWithSave(SettingsField *field, const QString &buttonName,
                                                   std::function<void()> onSave);
// Writes the trimmed text under key, or deletes the key when that is empty.
KV_APP_EXPORT void writeOrRemoveSetting(const QString &key, const QString &text);

} // namespace kv
