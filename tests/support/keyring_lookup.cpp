#include "keyring_lookup.h"

#include "core/platform/secret_store.h"

#include <QProcess>

namespace kv::test {

std::optional<QString> secretToolLookup(const QString &item)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), SecretStore::serviceName(), QStringLiteral("user"), item});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace kv::test
