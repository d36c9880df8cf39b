#include "main.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

namespace kv {

void appMain(QMainWindow *window)
{
    auto *placeholder = new QWidget(window);
    placeholder->setObjectName(QStringLiteral("kvPlaceholder"));
    window->setCentralWidget(placeholder);
}

void requestAppExit()
{
    QCoreApplication::exit(0);
}

} // namespace kv
