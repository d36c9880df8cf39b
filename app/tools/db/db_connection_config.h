#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// One configured SQL connection. Its password lives in the keychain (DbKeys::password), never here.
struct KV_APP_EXPORT DbConnectionConfig {
    QString id;
    QString name;
    QString driver = QStringLiteral("mysql"); // "mysql", "postgres" or "sqlite"; others fail to open
    QString host = QStringLiteral("127.0.0.1");
    std::optional<int> port;
    QString database;
    QString user;
    std::optional<QString> projectPath; // absent: usable in every chat
    std::optional<QString> file;        // sqlite: absolute or relative to the project folder

    // Reading accepts any object; a "port" that is neither a number nor absent throws.
    [[nodiscard]] static DbConnectionConfig fromJson(const nlohmann::ordered_json &json);
    // The "db.connections" setting; anything unreadable is the empty list. Never throws.
    [[nodiscard]] static QList<DbConnectionConfig> listFrom(const SettingsMap &settings);
    [[nodiscard]] static QString encodeList(const QList<DbConnectionConfig> &configs);
    // Those bound to the root (compared as cleaned paths), then the global ones; the first is the default.
    [[nodiscard]] static QList<DbConnectionConfig> forProject(const QList<DbConnectionConfig> &configs,
                                                             const std::optional<QString> &projectRoot);

    // Whether any connection applies to a chat in that folder.
    [[nodiscard]] static bool anyFor(const SettingsMap &settings, const std::optional<QString> &projectRoot);

    [[nodiscard]] nlohmann::ordered_json toJson() const;
    [[nodiscard]] int effectivePort() const;
    [[nodiscard]] QString summary() const;
    [[nodiscard]] std::optional<QString> resolvedFile(const std::optional<QString> &projectRoot) const;

    bool operator==(const DbConnectionConfig &) const = default;
};

namespace DbKeys {
inline const QString connections = QStringLiteral("db.connections");
inline const QString destructive = QStringLiteral("db.destructive");
[[nodiscard]] KV_APP_EXPORT QString password(const QString &id);
} // namespace DbKeys

struct KV_APP_EXPORT DetectedDbConnection {
    DbConnectionConfig config;
    QString password;
};

// Proposes a connection from a project's .env file (Laravel's DB_* keys).
namespace DbEnvDetector {
// Absent when there is no .env; a file that cannot be read throws.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<DetectedDbConnection>> fromProject(QString projectRoot, QString id);
[[nodiscard]] KV_APP_EXPORT std::optional<DetectedDbConnection> fromEnvText(const QString &text, const QString &id,
                                                                           const QString &projectRoot);
[[nodiscard]] KV_APP_EXPORT QMap<QString, QString> parseEnv(const QString &text);
} // namespace DbEnvDetector

} // namespace kv
