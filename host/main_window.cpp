#include "main_window.h"

#include "main.h"

#include <QCloseEvent>

namespace kv::host {

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Korvane"));
    setMinimumSize(820, 560);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    kv::requestAppExit();
}

} // namespace kv::host
