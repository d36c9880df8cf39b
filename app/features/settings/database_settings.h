#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"

#include <QHash>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kv {

class SettingsGroup;
class SettingsRow;
class ToggleSwitch;

// The SQL connections the db tools may use: listed, added and edited through the editor, tested
// against the server, deleted, or proposed from the open project's .env; and the switch that allows
// destructive SQL.
class KV_APP_EXPORT DatabaseSettings : public QWidget {
    Q_OBJECT
public:
    explicit DatabaseSettings(QWidget *parent = nullptr);

    void testConnection(DbConnectionConfig config);
    void editConnection(std::optional<DbConnectionConfig> config);
    void deleteConnection(DbConnectionConfig config);
    void detectFromEnv();

    [[nodiscard]] QString status() const;

    // The confirmation text of a proposal from .env: its summary, the SQLite file it resolves to
    // and whether that file lies outside the project.
    struct EnvProposalText {
        QString text;
        std::optional<QString> warning;
    };
    [[nodiscard]] static EnvProposalText proposalText(const DbConnectionConfig &config, const QString &projectRoot);

private:
    void refresh();
    [[nodiscard]] SettingsRow *connectionRow(const QString &id);
    void setStatus(std::optional<QString> text);

    QVBoxLayout *m_layout;
    QPushButton *m_detect;
    QPushButton *m_add;
    SettingsGroup *m_group;
    SettingsRow *m_none;
    ToggleSwitch *m_destructive;
    QHash<QString, SettingsRow *> m_rows; // by connection id
    QLabel *m_status;
    std::optional<QString> m_statusText;
    std::optional<QString> m_project;
    bool m_busy = false;
};

} // namespace kv
