/*
 * Builds the environment map in layers, each overwriting the one before: the inherited variables,
 * then a rebuilt PATH and fixed output settings, then the caller's extras.
 */
#include "core/process/tool_environment.h"

#include <QProcessEnvironment>
#include <QStringList>

namespace kv {

QMap<QString, QString> toolEnvironment(const std::optional<QMap<QString, QString>> &extra)
{
    QMap<QString, QString> env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        env.insert(key, system.value(key));

    const QString home = env.value(QStringLiteral("HOME"));
    QStringList preferred = {
        QStringLiteral("/Applications/Xcode.app/Contents/Developer/usr/bin"),
        QStringLiteral("/Library/Developer/CommandLineTools/usr/bin"),
        QStringLiteral("/opt/homebrew/bin"),
        QStringLiteral("/opt/homebrew/sbin"),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/usr/bin"),
        QStringLiteral("/bin"),
        QStringLiteral("/usr/sbin"),
        QStringLiteral("/sbin"),
    };
    // With HOME unset or empty these would turn into root-level paths such as "/.local/bin", so
    // they are left out.
    if (!home.isEmpty()) {
        for (const char *sub : {"/.local/bin", "/flutter/bin", "/fvm/default/bin", "/.composer/vendor/bin",
                                "/.config/composer/vendor/bin", "/.docker/bin", "/.nvm/current/bin"})
            preferred << home + QLatin1String(sub);
    }
    QStringList path = preferred;
    // Inherited entries follow the preferred ones, in their own order: "/opt/x::/usr/bin" adds
    // just "/opt/x", since the empty entry would mean the current directory and "/usr/bin" is
    // already listed.
    for (const QString &entry : env.value(QStringLiteral("PATH")).split(QLatin1Char(':'))) {
        if (!entry.isEmpty() && !preferred.contains(entry))
            path << entry;
    }
    env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));
    env.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    // An inherited CI value is kept, even an empty one.
    if (!env.contains(QStringLiteral("CI")))
        env.insert(QStringLiteral("CI"), QStringLiteral("1"));
    // Must stay last: an extra PATH replaces the whole list built above instead of adding to it.
    if (extra) {
        for (auto it = extra->cbegin(); it != extra->cend(); ++it)
            env.insert(it.key(), it.value());
    }
    return env;
}

} // namespace kv
