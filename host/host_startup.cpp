#include "host_startup.h"

#include "app_icon.h"
#include "drop_service.h"
#include "file_dialog_service.h"
#include "first_frame_probe.h"
#include "main_window.h"
#include "native_bridge.h"
#include "secure_storage_service.h"

#include "core/platform/method_channel.h"
#include "main.h"

#include <QApplication>
#include <QTimer>

namespace kv::host {

void registerHostServices(MainWindow &window)
{
    setStandardAppIconAfterFirstFrame(&window);

    new DropService(&window);
    new FileDialogService(&window);
    new SecureStorageService(&window);

    NativeBridge::registerWith(MethodChannel::named(QString::fromLatin1(kNativeChannelName)));
}

void showMainWindow(MainWindow &window)
{
    FirstFrameProbe::installIfRequested(&window);
    kv::whenFirstScreenReady(&window, [&window] {
        // The frame is set before the first show, so the window never appears at a default place.
        window.restoreFrame();
        window.show();
        // Asks for the keyboard: with no window manager (a bare X server) nothing else gives it, and
        // keys would move a focus the window never shows.
        window.activateWindow();
    });
}

void startHost(MainWindow &window)
{
    registerHostServices(window);
    kv::appMain(&window);
    showMainWindow(window);
}

} // namespace kv::host
