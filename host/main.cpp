#include "host_startup.h"
#include "main_window.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane"));
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));

    kv::host::MainWindow window;
    kv::host::startHost(window);
    return app.exec();
}
