#include "main_window.h"

#include "main.h"
#include "native_bridge.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane"));
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));

    kv::host::MainWindow window;
    kv::host::NativeBridge::registerWith(kv::MethodChannel::named(QString::fromLatin1(kv::kNativeChannelName)));
    kv::appMain(&window);
    window.resize(1100, 740);
    window.show();
    return app.exec();
}
