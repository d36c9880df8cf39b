#include "screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QWidget>

namespace kv::test {

QString screenshotDir()
{
    const QString dir = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots"));
    QDir().mkpath(dir);
    return dir;
}

bool saveScreenshot(QWidget *widget, const QString &name)
{
    return widget->grab().save(screenshotDir() + QLatin1Char('/') + name);
}

} // namespace kv::test
