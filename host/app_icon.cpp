#include "app_icon.h"

#include "ui/after_first_frame.h"

#include <QApplication>

// The resources live in this static library; the linker would drop their initialiser.
static void initHostResources()
{
    Q_INIT_RESOURCE(host);
}

namespace kv::host {
namespace {

// Whether the light or standard icon has been asked for by name.
bool s_iconChosen = false;

QIcon bundledIcon(const QString &name)
{
    static const bool loaded = (initHostResources(), true);
    Q_UNUSED(loaded);
    return QIcon(QStringLiteral(":/korvane/icons/") + name);
}

} // namespace

QIcon standardAppIcon()
{
    return bundledIcon(QStringLiteral("korvane.svg"));
}

QIcon lightAppIcon()
{
    return bundledIcon(QStringLiteral("korvane-light.svg"));
}

void setLightAppIcon(bool light)
{
    s_iconChosen = true;
    QApplication::setWindowIcon(light ? lightAppIcon() : standardAppIcon());
}

void setStandardAppIconAfterFirstFrame(QObject *context)
{
    // Rendering the icon for the window system costs the first frame a millisecond; the window
    // manager takes an icon set after the window is mapped all the same.
    afterFirstFrame(context, [] {
        if (!s_iconChosen)
            QApplication::setWindowIcon(standardAppIcon());
    });
}

} // namespace kv::host
