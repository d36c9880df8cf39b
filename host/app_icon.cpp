#include "app_icon.h"

#include <QApplication>

// The resources live in this static library; the linker would drop their initialiser.
static void initHostResources()
{
    Q_INIT_RESOURCE(host);
}

namespace kv::host {
namespace {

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
    QApplication::setWindowIcon(light ? lightAppIcon() : standardAppIcon());
}

} // namespace kv::host
