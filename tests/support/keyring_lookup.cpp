/*
 * Reads the keyring through secret-tool in a separate process, narrowing both queries to the items
 * whose "server" attribute is SecretStore's service name.
 */
#include "keyring_lookup.h"

#include "core/platform/secret_store.h"

#include <QProcess>

namespace kv::test {

std::optional<QString> secretToolLookup(const QString &item)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), SecretStore::serviceName(), QStringLiteral("user"), item});
    // A tool that cannot start, a timeout and a non-zero exit all count as absent.
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QStringList secretToolItems()
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--unlock"),
                                            QStringLiteral("server"), SecretStore::serviceName()});
    // The placeholder entry keeps a failed run from looking like an empty keyring.
    if (!p.waitForFinished(20000))
        return {QStringLiteral("<secret-tool did not answer>")};
    QStringList names;
    // Each item's attributes come as "attribute.<name> = <value>" lines (on standard error or output).
    const QString text = QString::fromUtf8(p.readAllStandardOutput() + '\n' + p.readAllStandardError());
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The prefix is 17 characters long, so "attribute.user = abc" yields "abc".
        if (line.startsWith(QLatin1String("attribute.user = ")))
            names << line.mid(17);
    }
    // Sorted so that comparisons do not depend on the keyring's order.
    names.sort();
    return names;
}

} // namespace kv::test
