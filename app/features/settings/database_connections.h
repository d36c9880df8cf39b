#pragma once
#include "kv_export.h"
#include "tools/db/db_connection_config.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace kv {

// The stored SQL connections and their work on the store, the keyring and the servers; the settings
// view asks and shows the answers.
class KV_APP_EXPORT DatabaseConnections {
public:
    // The stored list as the settings map holds it now.
    [[nodiscard]] static QList<DbConnectionConfig> stored();

    // Opens the connection in a pool of its own (never the tools' sessions) and lists its tables:
    // the status line to show.
    [[nodiscard]] static QCoro::Task<QString> test(DbConnectionConfig config, std::optional<QString> projectRoot);
    // Stores an edited or new connection; sessions opened with its old settings close.
    [[nodiscard]] static QCoro::Task<> save(DbConnectionConfig config);
    // Stores a connection's password in the keyring; false when the keyring refused it.
    [[nodiscard]] static QCoro::Task<bool> storePassword(QString connectionId, QString password);
    // Forgets a connection with its password and open sessions.
    [[nodiscard]] static QCoro::Task<> remove(DbConnectionConfig config);

    struct EnvDetection {
        bool readable = false; // an unreadable .env is not reported
        std::optional<DetectedDbConnection> found;
    };
    [[nodiscard]] static QCoro::Task<EnvDetection> detect(QString projectRoot);
    // Stores a connection proposed from .env with its password, replacing the project's connection of
    // the same name; true once it is stored.
    [[nodiscard]] static QCoro::Task<bool> adopt(DetectedDbConnection found);

private:
    [[nodiscard]] static QCoro::Task<bool> store(QList<DbConnectionConfig> list);
};

} // namespace kv
