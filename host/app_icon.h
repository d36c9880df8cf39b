#pragma once
#include <QIcon>

namespace kv::host {

// The program's standard and light icons (bundled resources).
[[nodiscard]] QIcon standardAppIcon();
[[nodiscard]] QIcon lightAppIcon();

// Shows the light or the standard icon on every window of the program.
void setLightAppIcon(bool light);

} // namespace kv::host
