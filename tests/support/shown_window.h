#pragma once
// A main window in the application's dark theme, shown; the caller waits for it to be exposed.
#include "ui/theme.h"

#include <QMainWindow>

#include <memory>

namespace kv::test {

[[nodiscard]] inline std::unique_ptr<QMainWindow> shownWindow(QSize size, QWidget *central = nullptr)
{
    applyKvTheme(kvThemeData(Brightness::Dark));
    auto window = std::make_unique<QMainWindow>();
    if (central)
        window->setCentralWidget(central);
    window->resize(size);
    window->show();
    return window;
}

} // namespace kv::test
