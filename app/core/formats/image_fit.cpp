#include "core/formats/image_fit.h"

#include "core/async/work_pool.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QList>
#include <QMutex>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

// Formats that cannot scale while decoding (WebP, BMP, TIFF) are decoded whole first; the reader's default cap
// (128 MB, process-wide) would refuse big ones and leave them unscaled, so allow more, but keep a bound against
// absurd header sizes.
constexpr int kAllocationLimitMb = 1024;

void raiseAllocationLimit()
{
    static const bool once = [] {
        const int current = QImageReader::allocationLimit();
        if (current != 0 && current < kAllocationLimitMb)
            QImageReader::setAllocationLimit(kAllocationLimitMb);
        return true;
    }();
    Q_UNUSED(once);
}

struct Cache {
    QMutex mutex;
    QList<std::pair<QString, FittedImage>> entries; // least recently used first
};

Cache &cache()
{
    static Cache c;
    return c;
}

FittedImage fitNow(const QByteArray &bytes, const QString &mime)
{
    const FittedImage fallback{bytes, mime, false};
    QBuffer input;
    input.setData(bytes);
    if (!input.open(QIODevice::ReadOnly))
        return fallback;
    QImageReader reader(&input);
    // Vector images are not raster images to fit: they go out as attached, like other undecodable content.
    if (reader.format().startsWith("svg"))
        return fallback;
    const QSize size = reader.size();
    if (!size.isValid())
        return fallback;
    const qint64 w = size.width(), h = size.height();
    if (w <= 0 || h <= 0 || w * h <= ImageFit::pixelBudget)
        return fallback;
    const double scale = std::sqrt(double(ImageFit::pixelBudget) / double(w * h));
    const int tw = std::max(1, int(std::floor(double(w) * scale)));
    const int th = std::max(1, int(std::floor(double(h) * scale)));
    reader.setScaledSize(QSize(tw, th));
    const QImage frame = reader.read();
    if (frame.isNull())
        return fallback;
    QByteArray png;
    QBuffer output(&png);
    if (!output.open(QIODevice::WriteOnly))
        return fallback;
    QImageWriter writer(&output, "png");
    if (!writer.write(frame) || png.isEmpty())
        return fallback;
    return FittedImage{png, QStringLiteral("image/png"), true};
}

} // namespace

QCoro::Task<FittedImage> ImageFit::fit(QByteArray bytes, QString mime)
{
    raiseAllocationLimit();
    co_return co_await QtConcurrent::run(toolPool(), fitNow, bytes, mime);
}

QCoro::Task<FittedImage> ImageFit::forModel(QByteArray bytes, QString mime, QString key)
{
    const QString cacheKey = key + QLatin1Char(':') + QString::number(bytes.size()) + QLatin1Char(':')
                             + QString::number(pixelBudget);
    {
        Cache &c = cache();
        QMutexLocker lock(&c.mutex);
        for (qsizetype i = 0; i < c.entries.size(); ++i) {
            if (c.entries[i].first == cacheKey) {
                auto entry = c.entries.takeAt(i);
                c.entries.append(entry);
                co_return entry.second;
            }
        }
    }
    FittedImage result = co_await fit(bytes, mime);
    if (result.changed) {
        Cache &c = cache();
        QMutexLocker lock(&c.mutex);
        // Two overlapping requests for one key both compute; the later one wins.
        c.entries.removeIf([&](const auto &e) { return e.first == cacheKey; });
        c.entries.append({cacheKey, result});
        while (c.entries.size() > cacheCapacity)
            c.entries.removeFirst();
    }
    co_return result;
}

} // namespace kv
