#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// The companion server's installer that the application carries, after its digest check.
struct KV_APP_EXPORT BundledPackage {
    QString version;
    QString signature; // checked by the server; passed on as it is
    QByteArray bytes;  // the gzip-compressed tar

    // The package when signatureFile is a JSON object naming a version and a signature, and its
    // "sha256" is exactly the lower-case hex digest of bytes; none otherwise.
    [[nodiscard]] static std::optional<BundledPackage> verify(const QByteArray &signatureFile, QByteArray bytes);
};

// The carried archive and its signature file (resources unless set otherwise, as tests do).
[[nodiscard]] KV_APP_EXPORT QString installerTarballPath();
[[nodiscard]] KV_APP_EXPORT QString installerSignaturePath();
KV_APP_EXPORT void setInstallerPackageFiles(QString tarball, QString signature);
// The archive's bytes, read on a worker; throws when it cannot be read.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QByteArray> loadInstallerTarball();

// The verified package, or none when it is missing or damaged. Never fails.
extern KV_APP_EXPORT const FutureProvider<std::optional<BundledPackage>> bundledPackageProvider;

// The name this computer offers when pairing: its host name without ".local", dashes as blanks.
[[nodiscard]] KV_APP_EXPORT QString defaultDeviceName();
[[nodiscard]] KV_APP_EXPORT QString defaultDeviceName(const QString &hostName);

} // namespace kv
