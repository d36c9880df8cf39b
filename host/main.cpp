#include "host_startup.h"
#include "main_window.h"

#include <QApplication>

#include <fontconfig/fontconfig.h>
#include <thread>

int main(int argc, char **argv)
{
    // The first text the window lays out reads the system's font configuration, a few milliseconds of
    // XML. Read it beside the application's own set-up; it is joined before anything asks for a font.
    std::thread fontConfig([] { FcInit(); });
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane"));
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));
    fontConfig.join();

    kv::host::MainWindow window;
    kv::host::startHost(window);
    return app.exec();
}
