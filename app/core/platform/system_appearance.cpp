#include "core/platform/system_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace kv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Read answers a variant holding a variant (older portals) or the value itself.
int schemeFrom(QVariant value)
{
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme <= 2 ? static_cast<int>(scheme) : 0;
}

} // namespace

SystemAppearance::SystemAppearance(QObject *parent, Follow follow)
    : QObject(parent)
{
    // The desktop's palette as it was before the application applied one of its own.
    static const bool paletteDark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
    m_paletteDark = paletteDark;
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    if (follow == Follow::now)
        followChanges();
    else
        readScheme();
}

void SystemAppearance::followChanges()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_following || !bus.isConnected())
        return;
    m_following = true;
    // QtDBus finds slot parameter types by name, which needs the type registered first.
    qRegisterMetaType<QDBusVariant>();
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString,QString,QDBusVariant)));
    readScheme();
}

void SystemAppearance::readScheme()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    // The portal answers its callers in order: an answer never overtakes the one to an earlier read.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            setScheme(schemeFrom(reply.arguments().constFirst()));
        else
            setScheme(0);
    });
}

bool SystemAppearance::isDark() const
{
    if (m_scheme == 1)
        return true;
    if (m_scheme == 2)
        return false;
    return m_paletteDark;
}

void SystemAppearance::portalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == kGroup && key == kKey)
        setScheme(schemeFrom(QVariant::fromValue(value)));
}

void SystemAppearance::setScheme(int scheme)
{
    const bool wasDark = isDark();
    m_scheme = scheme;
    if (isDark() != wasDark)
        Q_EMIT changed();
}

} // namespace kv
