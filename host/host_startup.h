#pragma once

namespace kv::host {

class MainWindow;

// Brings the host up around its window: registerHostServices, the App's entry point, showMainWindow.
void startHost(MainWindow &window);

// The drop, file-dialog and secure-storage services (in that order, as children of the window),
// then the native channel "korvane/native" with its handler.
void registerHostServices(MainWindow &window);

// Once the App's first screen is ready (see kv::whenFirstScreenReady): the saved (or first-start)
// frame, then the first show.
void showMainWindow(MainWindow &window);

} // namespace kv::host
