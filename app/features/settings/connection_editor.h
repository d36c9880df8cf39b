#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

class QCheckBox;
class QLabel;

namespace kv {

class SettingsField;
class SettingsSelect;

// The dialog that adds or edits one SQL connection. It writes only the password (to the keyring);
// the caller stores the connection it finishes with (a QVariant holding a DbConnectionConfig).
class KV_APP_EXPORT ConnectionEditor : public DialogCard {
    Q_OBJECT
public:
    ConnectionEditor(std::optional<DbConnectionConfig> editing, std::optional<QString> projectRoot,
                     QWidget *parent = nullptr);

    // The connection the fields describe now.
    [[nodiscard]] DbConnectionConfig result() const;
    // Writes the password when one was typed, then finishes with the connection.
    void save();

    // Shows the editor over context's window; the connection, or none when it was cancelled.
    [[nodiscard]] static QCoro::Task<std::optional<DbConnectionConfig>> edit(QWidget *context,
                                                                          std::optional<DbConnectionConfig> editing,
                                                                          std::optional<QString> projectRoot);

private:
    void showDriver(const QString &driver);

    std::optional<DbConnectionConfig> m_editing;
    // The folder the box offers: the connection's own when it has one, else the open project's.
    std::optional<QString> m_boxFolder;
    QString m_driver;
    SettingsSelect *m_select;
    SettingsField *m_name;
    SettingsField *m_host;
    SettingsField *m_port;
    SettingsField *m_database;
    SettingsField *m_user;
    SettingsField *m_password;
    SettingsField *m_file;
    QList<QWidget *> m_serverRows;
    QWidget *m_fileRow;
    QCheckBox *m_onlyHere = nullptr;
};

} // namespace kv

Q_DECLARE_METATYPE(kv::DbConnectionConfig)
