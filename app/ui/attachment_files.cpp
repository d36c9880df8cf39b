/*
 * Turns stored attachment names into confined paths and hands them to the native bridge or to a
 * save dialog. Opening, revealing and saving each go through confined(), which first asks the
 * service for an absolute path and then resolves the name against the service's root folder.
 * Exceptions from the service and the bridge are caught here and end as an empty optional or a
 * silent return. save() reads the file on a pool thread and passes the bytes to the injected
 * dialog function, for which fromProviders() supplies systemSaveDialog().
 */
#include "ui/attachment_files.h"

#include "core/async/work_pool.h"
#include "core/state/attachment_service.h"
#include "core/platform/native_bridge.h"
#include "core/state/attachment_paths.h"
#include "ui/file_dialogs.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent>

#include <exception>

namespace kv {

namespace {

std::optional<QByteArray> readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before an error, so only the error state tells a broken
    // read from a complete one or from an empty file.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

} // namespace

AttachmentFiles::AttachmentFiles(std::shared_ptr<AttachmentService> service, std::shared_ptr<NativeBridge> bridge,
                                 SaveFileDialog saveDialog)
    : m_service(std::move(service)), m_bridge(std::move(bridge)), m_saveDialog(std::move(saveDialog))
{
}

std::shared_ptr<AttachmentFiles> AttachmentFiles::fromProviders()
{
    return std::make_shared<AttachmentFiles>(attachmentServiceProvider.read(), nativeBridgeProvider.read(),
                                             &AttachmentFiles::systemSaveDialog);
}

std::optional<QString> AttachmentFiles::absolutePath(const QString &storedPath) const
{
    if (!m_service)
        return std::nullopt;
    try {
        return m_service->absolutePath(storedPath);
    } catch (const std::exception &) {
        return std::nullopt; // no attachments folder: nothing is stored
    }
}

std::optional<QString> AttachmentFiles::confined(const QString &storedPath) const
{
    // This also covers a null service, so m_service can be dereferenced below.
    if (!absolutePath(storedPath))
        return std::nullopt;
    try {
        return confinedPath(m_service->rootDir(), storedPath);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The name is taken by value because the coroutine can still be running after the caller's string
// is gone.
QCoro::Task<void> AttachmentFiles::open(QString storedPath)
{
    const std::optional<QString> path = confined(storedPath);
    if (!path || !m_bridge)
        co_return;
    try {
        co_await m_bridge->openPath(*path);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> AttachmentFiles::reveal(QString storedPath)
{
    const std::optional<QString> path = confined(storedPath);
    if (!path || !m_bridge)
        co_return;
    try {
        co_await m_bridge->revealInFinder(*path);
    } catch (const std::exception &) {
    }
}

QCoro::Task<std::optional<QString>> AttachmentFiles::save(QWidget *context, QString storedPath, QString name,
                                                          QString mime)
{
    const std::optional<QString> path = confined(storedPath);
    if (!path || !m_saveDialog)
        co_return std::nullopt;
    // The widget can be destroyed while the read runs on the pool, so it is watched here and
    // checked again before it is given to the dialog. This object must outlive the wait too, since
    // m_saveDialog is used after it.
    QPointer<QWidget> guard(context);
    const std::optional<QByteArray> bytes = co_await QtConcurrent::run(toolPool(), readWhole, *path);
    if (!bytes || !guard)
        co_return std::nullopt;
    co_return co_await m_saveDialog(guard.data(), *bytes, name, mime, QStringLiteral("Save ") + name);
}

QCoro::Task<std::optional<QString>> AttachmentFiles::systemSaveDialog(QWidget *context, QByteArray bytes,
                                                                      QString suggestedName, QString mime,
                                                                      QString title)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    const std::optional<QString> chosen =
        co_await chosenPath(makeSaveDialog(context, title, folder, suggestedName, mime));
    if (!chosen)
        co_return std::nullopt;
    const QString target = *chosen;
    if (!writeFile(target, bytes))
        co_return std::nullopt;
    co_return target;
}

bool AttachmentFiles::writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The bytes go to a temporary file that replaces the target only in commit(), so cancelling
    // after a short write leaves the old file in place.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace kv
