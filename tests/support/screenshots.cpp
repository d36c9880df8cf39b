/*
 * Renders widgets to image files and measures the pictures by colour. A grab is saved first and
 * then returned as an image, which the counting functions scan row by row.
 */
#include "screenshots.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QRect>
#include <QSet>
#include <QWidget>

namespace kv::test {

QString screenshotDir()
{
    const QString dir = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots"));
    QDir().mkpath(dir);
    return dir;
}

bool saveScreenshot(QWidget *widget, const QString &name)
{
    return !screenshot(widget, name).isNull();
}

QImage screenshot(QWidget *widget, const QString &name)
{
    // Layout requests are posted events: without them a grab can show the state before the last change.
    QCoreApplication::sendPostedEvents();
    const QPixmap shot = widget->grab();
    // The file format follows the suffix of name. A null image is the failure signal that
    // saveScreenshot tests for.
    if (!shot.save(screenshotDir() + QLatin1Char('/') + name))
        return {};
    return shot.toImage();
}

int countPixels(const QImage &image, const QColor &color)
{
    return countPixels(image, color, image.rect());
}

int countPixels(const QImage &image, const QColor &color, const QRect &within)
{
    // The mask drops the alpha byte: 0xFF102030 is compared as 0x102030.
    const QRgb wanted = color.rgb() & 0xFFFFFF;
    // within is in image pixels. Clipping keeps the scan inside the picture, and a rectangle
    // wholly outside gives an empty area and a count of 0.
    const QRect area = within.intersected(image.rect());
    // RGB32 stores one QRgb per pixel, which the cast of the scan lines below depends on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            n += (line[x] & 0xFFFFFF) == wanted ? 1 : 0;
    }
    return n;
}

int distinctColours(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QSet<QRgb> seen;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            seen.insert(line[x] & 0xFFFFFF);
    }
    return int(seen.size());
}

} // namespace kv::test
