#pragma once

#include <QString>

class QWidget;

namespace kv::test {

// build/screenshots/, next to the folder of the test programs; created on first use.
QString screenshotDir();

// Grabs the widget into build/screenshots/<name>; false when the file could not be written.
[[nodiscard]] bool saveScreenshot(QWidget *widget, const QString &name);

} // namespace kv::test
