/*
 * Prepares the environment of a test process through variables that its own code and the programs
 * it starts inherit, so these functions belong before anything that reads them.
 */
#include "test_env.h"

#include "core/process/process_reaper.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace kv::test {

void isolateHome()
{
    // Static, so the folder lasts until the process exits and a second call points at the same
    // place.
    static QTemporaryDir root;
    const QString base = root.path();
    const struct { const char *var; const char *sub; } dirs[] = {
        {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
    };
    for (const auto &d : dirs) {
        const QString p = base + QLatin1Char('/') + QLatin1String(d.sub);
        QDir().mkpath(p);
        qputenv(d.var, p.toLocal8Bit());
    }
    // Qt's test mode would send QStandardPaths to its own fixed folders and ignore the XDG
    // variables set above.
    QStandardPaths::setTestModeEnabled(false);
    // As the application does: processes a test's commands leave behind come back here to be ended.
    ProcessReaper::becomeSubreaper();
}

void offlineNpm()
{
    const QString cache = QDir(QStringLiteral(KV_TEST_DATA_DIR "/../../.cache/npm")).absolutePath();
    qputenv("npm_config_cache", cache.toLocal8Bit());
    qputenv("npm_config_offline", "true");
    qputenv("npm_config_logs_max", "0");
    qputenv("npm_config_update_notifier", "false");
}

QString dataPath(const QString &relative)
{
    return QStringLiteral(KV_TEST_DATA_DIR) + QLatin1Char('/') + relative;
}

} // namespace kv::test
