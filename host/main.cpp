#include "main_window.h"

#include "main.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane"));
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));

    kv::host::MainWindow window;
    kv::appMain(&window);
    window.resize(1100, 740);
    window.show();
    return app.exec();
}
