/*
 * Runs the sidecar's and the database's coroutines for the settings view and absorbs their
 * exceptions: a failed check becomes an absent status, a failed install a log line.
 */
#include "features/settings/browser_setup.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

// The pointer is taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<std::optional<SidecarStatus>> BrowserSetup::status(QPointer<BrowserSidecar> sidecar)
{
    if (!sidecar)
        co_return std::nullopt;
    try {
        co_return co_await sidecar->status();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<> BrowserSetup::saveNodePath(QString path)
{
    try {
        auto db = databaseProvider.read();
        if (path.isEmpty())
            (void)co_await db->deleteSetting(QStringLiteral("browser.nodePath"));
        else
            co_await db->setSetting(QStringLiteral("browser.nodePath"), path);
    } catch (const std::exception &) {
        // the path still goes to the sidecar
    }
}

void BrowserInstall::begin()
{
    (void)run();
}

QCoro::Task<> BrowserInstall::run()
{
    if (m_sidecar) {
        const BrowserSidecar::Progress progress = [this](const QString &text) { Q_EMIT line(text); };
        try {
            (void)co_await m_sidecar->install(progress);
        } catch (const std::exception &e) {
            Q_EMIT line(QString::fromUtf8(e.what()));
        }
    }
    // Sent with or without a sidecar and after errors, so a waiting view is released.
    // deleteLater() comes last and lets the slots finish first.
    Q_EMIT finished();
    deleteLater();
}

} // namespace kv
