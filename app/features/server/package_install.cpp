/*
 * Loads the bundled installer package, runs it on the target through the remote shell and reports
 * its output as signals. run() emits lineAdded for the lines it reads and finished at the end,
 * unless the view has dropped it. The token tripped by cancel() goes into the shell call, whereas
 * the drop flag is tested here between lines.
 */
#include "features/server/package_install.h"

#include "companion/bundled_package.h"
#include "companion/remote_shell.h"
#include "core/providers/await_provider.h"

namespace kv {

std::shared_ptr<PackageInstall> PackageInstall::create()
{
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<PackageInstall>(new PackageInstall);
}

void PackageInstall::cancel()
{
    m_stop->cancel();
}

QCoro::Task<> PackageInstall::run(QStringList arguments, QString target)
{
    const auto keep = shared_from_this();
    std::optional<QString> failure;
    bool done = false;
    try {
        // Only a package whose digest matched goes to the server.
        const std::optional<BundledPackage> package = co_await awaitProvider(bundledPackageProvider);
        if (!package)
            throw RemoteShellException(QStringLiteral("The installer package is missing or damaged."));
        const std::shared_ptr<RemoteShell> shell = remoteShellProvider.read();
        QCoro::AsyncGenerator<QString> lines = shell->installPackage(arguments, package->bytes, target, m_stop);
        for (auto it = co_await lines.begin(); it != lines.end(); co_await ++it) {
            if (m_dropped)
                co_return; // dropping the stream stops reading
            Q_EMIT lineAdded(*it);
        }
        // Reached only when the stream ends without an exception.
        done = true;
    } catch (const RemoteShellException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!m_dropped)
        Q_EMIT finished(done, failure);
}

} // namespace kv
