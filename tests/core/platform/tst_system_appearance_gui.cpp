/*
 * Runs SystemAppearance against a portal played by this same process over the session bus, and
 * against no portal at all. startPortal() puts the fake on a second bus connection, announce()
 * sends change signals from it, and stopPortal() takes it down, so a test that starts the portal
 * must stop it for the next one to begin without. Replies and signals arrive through the event
 * loop, which is why the scheme is awaited with QTRY_COMPARE.
 */
#include "core/platform/system_appearance.h"
#include "service_required.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

using namespace kv;

namespace {

// The desktop portal's settings interface, answering "color-scheme" the way older portals do:
// a variant holding a variant.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // What Read answers; announce() leaves it alone, so a test can make the stored value and the
    // signalled one differ.
    uint scheme = 0;

public Q_SLOTS:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        Q_UNUSED(group);
        Q_UNUSED(key);
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
};

} // namespace

class TestSystemAppearance : public QObject {
    Q_OBJECT
private:
    QDBusConnection m_portalBus{QString()};
    FakePortal m_portal;

    void startPortal(uint scheme)
    {
        m_portal.scheme = scheme;
        m_portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakePortal"));
        // The object goes up before the service name, so whoever sees the name can already call
        // Read.
        QVERIFY(m_portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &m_portal,
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(m_portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void stopPortal()
    {
        m_portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        m_portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fakePortal"));
    }

    void announce(uint scheme)
    {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                 QStringLiteral("org.freedesktop.portal.Settings"),
                                                 QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        QVERIFY(m_portalBus.send(signal));
    }

private Q_SLOTS:
    void initTestCase()
    {
        KV_REQUIRE_SERVICE(QDBusConnection::sessionBus().isConnected(), "dbus", "needs a D-Bus session (scripts/test-env.sh)");
    }

    void followsThePortal()
    {
        startPortal(1);
        SystemAppearance appearance;
        QTRY_COMPARE(appearance.portalScheme(), 1);
        QVERIFY(appearance.isDark());

        QSignalSpy changed(&appearance, &SystemAppearance::changed);
        announce(2);
        // Read would still answer 1 here, so the 2 can only have come from the signal.
        QTRY_COMPARE(appearance.portalScheme(), 2);
        QVERIFY(!appearance.isDark());
        QCOMPARE(changed.size(), 1);

        // The same appearance again is no change.
        announce(2);
        announce(1);
        // Signals from one connection arrive in order: once 1 is seen, the repeated 2 has been
        // handled too. The count is then 2, for 1 to 2 and 2 to 1.
        QTRY_COMPARE(appearance.portalScheme(), 1);
        QCOMPARE(changed.size(), 2);
        stopPortal();
    }

    // A start reads the scheme for its first frame and follows the portal after it: a change made
    // in between is read once the following begins, and changes after it arrive as before.
    void followingLaterLosesNoChange()
    {
        startPortal(1);
        SystemAppearance appearance(nullptr, SystemAppearance::Follow::later);
        QTRY_COMPARE(appearance.portalScheme(), 1);
        QSignalSpy changed(&appearance, &SystemAppearance::changed);
        // Stored as well as announced: nobody follows yet, so the later read has to find the 2.
        m_portal.scheme = 2;
        announce(2);
        appearance.followChanges();
        // A second call must add nothing; the count of 2 below would grow if changes were reported
        // twice.
        appearance.followChanges();
        QTRY_COMPARE(appearance.portalScheme(), 2);
        m_portal.scheme = 1;
        announce(1);
        QTRY_COMPARE(appearance.portalScheme(), 1);
        QCOMPARE(changed.size(), 2);
        stopPortal();
    }

    void withoutPortalThePaletteDecides()
    {
        const bool paletteDark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
        SystemAppearance appearance;
        // With no portal to ask, the scheme is 0 and isDark() falls back to the window colour,
        // where a lightness below 0.5 is dark.
        QTRY_COMPARE(appearance.portalScheme(), 0);
        QCOMPARE(appearance.isDark(), paletteDark);
    }
};

QTEST_MAIN(TestSystemAppearance)
#include "tst_system_appearance_gui.moc"
