#pragma once
#include <QIcon>

class QObject;

namespace kv::host {

// The program's standard and light icons (bundled resources).
[[nodiscard]] QIcon standardAppIcon();
[[nodiscard]] QIcon lightAppIcon();

// Shows the light or the standard icon on every window of the program.
void setLightAppIcon(bool light);

// The standard icon on every window once the first frame is on the screen, unless an icon was
// chosen by then.
void setStandardAppIconAfterFirstFrame(QObject *context);

} // namespace kv::host
