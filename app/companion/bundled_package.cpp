/*
 * Reads the carried installer archive and its signature file on worker threads, and makes a
 * package of them only when the recorded digest matches. The provider's path turns a missing file
 * or a mismatch into none, while loadInstallerTarball reads the archive alone and throws when it
 * cannot be opened. Both take their paths from two variables that setInstallerPackageFiles
 * replaces, so a change affects only loads that start after it. The device name helpers at the end
 * are independent of the package.
 */
#include "companion/bundled_package.h"

#include "core/async/work_pool.h"
#include "core/client/wire_json.h"
#include "core/platform/platform_text.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

namespace kv {

namespace {

QString g_tarball = QStringLiteral(":/assets/korvaneServer.tar.gz");
QString g_signature = QStringLiteral(":/assets/korvaneServer.tar.gz.sig");

std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // An empty file gives empty bytes, which still count as read; none means the file could not be
    // opened.
    return file.readAll();
}

} // namespace

std::optional<BundledPackage> BundledPackage::verify(const QByteArray &signatureFile, QByteArray bytes)
{
    const auto json = wire::parse(signatureFile);
    if (!json.is_object())
        return std::nullopt;
    // A missing key and a null both become empty text, which the check below refuses.
    const auto textOf = [&json](const char *key) {
        const auto it = json.find(key);
        return it == json.end() || it->is_null() ? QString() : wire::text(*it);
    };
    const QString signature = textOf("signature");
    const QString version = textOf("version");
    if (signature.isEmpty() || version.isEmpty())
        return std::nullopt;
    const auto sha = json.find("sha256");
    // The hash covers the archive as stored, still compressed, and is taken before bytes is moved
    // into the result.
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // Exact comparison: a digest written in upper case does not count.
    if (sha == json.end() || !sha->is_string() || digest != QByteArray::fromStdString(sha->get<std::string>()))
        return std::nullopt;
    return BundledPackage{version, signature, std::move(bytes)};
}

QString installerTarballPath()
{
    return g_tarball;
}

QString installerSignaturePath()
{
    return g_signature;
}

void setInstallerPackageFiles(QString tarball, QString signature)
{
    g_tarball = std::move(tarball);
    g_signature = std::move(signature);
}

QCoro::Task<QByteArray> loadInstallerTarball()
{
    // Copied before the work is handed over, so the worker never touches the global while
    // setInstallerPackageFiles may be changing it.
    const QString path = g_tarball;
    const auto read = [path] { return readFile(path); };
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run(toolPool(), read);
    const std::optional<QByteArray> bytes = co_await reading;
    if (!bytes)
        throw std::runtime_error("The installer package is missing.");
    co_return *bytes;
}

namespace {

QCoro::Task<std::optional<BundledPackage>> loadBundledPackage()
{
    // Both paths are copied at the same moment, so one load cannot mix an old archive with a new
    // signature file.
    const QString tarball = g_tarball;
    const QString signature = g_signature;
    // Reading and hashing both happen inside this function, which keeps the whole cost of the
    // archive off the calling thread.
    const auto load = [tarball, signature]() -> std::optional<BundledPackage> {
        const std::optional<QByteArray> sig = readFile(signature);
        std::optional<QByteArray> bytes = readFile(tarball);
        if (!sig || !bytes)
            return std::nullopt;
        return BundledPackage::verify(*sig, std::move(*bytes));
    };
    QFuture<std::optional<BundledPackage>> loading = QtConcurrent::run(toolPool(), load);
    std::optional<BundledPackage> package = co_await loading;
    co_return package;
}

} // namespace

const FutureProvider<std::optional<BundledPackage>> bundledPackageProvider{
    [](Ref) { return loadBundledPackage(); }, QStringLiteral("bundledPackageProvider")};

QString defaultDeviceName()
{
    return defaultDeviceName(QSysInfo::machineHostName());
}

QString defaultDeviceName(const QString &hostName)
{
    QString name = hostName;
    // Only a suffix in this exact case is cut, and 6 is its length: "work-mac.local" becomes "work
    // mac".
    if (name.endsWith(QLatin1String(".local")))
        name.chop(6);
    name.replace(QLatin1Char('-'), QLatin1Char(' '));
    // Trimming serves the test alone. A host name of nothing but dashes is all blanks by now and
    // gets the general name too.
    if (name.trimmed().isEmpty())
        return platform_text::pick("This Mac", "This computer");
    return name;
}

} // namespace kv
