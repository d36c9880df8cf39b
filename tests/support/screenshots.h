#pragma once

#include <QImage>
#include <QString>

class QColor;
class QRect;
class QWidget;

namespace kv::test {

// build/screenshots/, next to the folder of the test programs; created on first use.
QString screenshotDir();

// Grabs the widget into build/screenshots/<name>; false when the file could not be written.
// Pending layout and polish events go first, so the picture shows the widget as laid out.
[[nodiscard]] bool saveScreenshot(QWidget *widget, const QString &name);

// The same, returning the picture that was saved so a test can check what it shows; a null
// image when the file could not be written.
[[nodiscard]] QImage screenshot(QWidget *widget, const QString &name);

// Pixels of exactly this colour (alpha ignored), in the whole image or in a part of it.
[[nodiscard]] int countPixels(const QImage &image, const QColor &color);
[[nodiscard]] int countPixels(const QImage &image, const QColor &color, const QRect &within);
// How many different colours (alpha ignored) the image holds.
[[nodiscard]] int distinctColours(const QImage &image);

} // namespace kv::test
