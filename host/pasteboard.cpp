/*
 * Turns the clipboard into one map, trying local files first and an image second, so a clipboard
 * that offers both yields only the paths. Content that is missing, null or cannot be encoded gives
 * the empty map.
 */
#include "pasteboard.h"

#include "core/async/work_pool.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace kv::host {
namespace {

QByteArray encodePng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

} // namespace

QCoro::Task<QVariantMap> readPasteboard()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data)
        co_return QVariantMap{};

    QVariantList files;
    // Web addresses are passed over; if no local file remains, the image is tried.
    if (data->hasUrls()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile())
                files.append(url.toLocalFile());
        }
    }
    if (!files.isEmpty())
        co_return QVariantMap{{QStringLiteral("files"), files}};

    if (!data->hasImage())
        co_return QVariantMap{};
    // The image is taken out before the co_await: the clipboard owns data and may replace it once
    // control returns to the event loop.
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        co_return QVariantMap{};
    // A large screenshot takes a noticeable time to compress.
    auto encode = [image] { return encodePng(image); };
    const QByteArray png = co_await QtConcurrent::run(toolPool(), encode);
    if (png.isEmpty())
        co_return QVariantMap{};
    co_return QVariantMap{{QStringLiteral("image"), png}};
}

} // namespace kv::host
