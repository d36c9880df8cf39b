/*
 * Decodes pictures into thumbnails at a reduced size and keeps the results in QPixmapCache.
 * loadThumbnail looks in the cache, decodes on a worker through decodeCover if needed, and stores
 * the pixmap under a key that cachedThumbnail can find again. Both decoders share readScaled and
 * differ in the scale they ask for.
 */
#include "ui/thumbnail_loader.h"

#include "core/async/work_pool.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmapCache>
#include <QtConcurrent>

#include <cmath>

namespace kv {

namespace {

// Modification time and file size are part of the key, so a changed file misses its old entry.
QString cacheKey(const QString &path, QSize box)
{
    const QFileInfo info(path);
    return QStringLiteral("kv.thumb|%1|%2|%3|%4x%5")
        .arg(path)
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(info.size())
        .arg(box.width())
        .arg(box.height());
}

// Reader set up to decode no larger than `fit` asks: a function of the upright size.
template <class Fit>
QImage readScaled(const QString &path, Fit fit)
{
    // size() reports the stored picture before rotation, while fit wants the upright one, so the
    // size is turned for fit and back for the reader. A turned 4000 x 3000 file for a 300 x 300
    // box is 3000 x 4000 upright, scale 0.1, giving 300 x 400 and a reader size of 400 x 300.
    // Rounding up avoids falling short of the box; an unknown size means a full decode.
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize raw = reader.size();
    if (raw.isValid() && !raw.isEmpty()) {
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        const QSize upright = turned ? raw.transposed() : raw;
        const qreal scale = fit(upright);
        if (scale < 1.0) {
            const QSize scaled(qMax(1, int(std::ceil(upright.width() * scale))),
                               qMax(1, int(std::ceil(upright.height() * scale))));
            reader.setScaledSize(turned ? scaled.transposed() : scaled);
        }
    }
    return reader.read();
}

} // namespace

QImage decodeCover(const QString &path, QSize box)
{
    if (box.isEmpty())
        return {};
    const QImage image = readScaled(path, [box](QSize s) {
        return qMax(qreal(box.width()) / s.width(), qreal(box.height()) / s.height());
    });
    if (image.isNull())
        return {};
    // Also enlarges pictures smaller than the box, which readScaled leaves alone.
    const QImage covering = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QRect crop((covering.width() - box.width()) / 2, (covering.height() - box.height()) / 2, box.width(),
                     box.height());
    return covering.copy(crop);
}

QImage decodeWhole(const QString &path, int maxSide)
{
    return readScaled(path, [maxSide](QSize s) { return qreal(maxSide) / qMax(s.width(), s.height()); });
}

std::optional<QPixmap> cachedThumbnail(const QString &path, QSize box)
{
    QPixmap pixmap;
    if (QPixmapCache::find(cacheKey(path, box), &pixmap))
        return pixmap;
    return std::nullopt;
}

QCoro::Task<QPixmap> loadThumbnail(QString path, QSize box)
{
    if (const auto hit = cachedThumbnail(path, box))
        co_return *hit;
    const QImage image = co_await QtConcurrent::run(toolPool(), decodeCover, path, box);
    // Failures are not cached, so a later call tries again.
    if (image.isNull())
        co_return QPixmap();
    const QPixmap pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(cacheKey(path, box), pixmap);
    co_return pixmap;
}

} // namespace kv
