#pragma once
#include "kv_export.h"

#include <QDBusVariant>
#include <QObject>

namespace kv {

// Whether the desktop asks for a dark or a light appearance. Read from the desktop portal's
// "color-scheme" setting (and followed while it changes); without a portal, or when the portal
// has no preference, the lightness of the palette at start decides.
class KV_APP_EXPORT SystemAppearance : public QObject {
    Q_OBJECT
public:
    // Following the portal's changes takes a round trip to the bus daemon. Later leaves it to
    // followChanges(), for a start whose first frame needs the scheme but not its changes.
    enum class Follow { now, later };

    explicit SystemAppearance(QObject *parent = nullptr, Follow follow = Follow::now);

    // Follows the portal's changes from now on, and reads the scheme again, so a change made
    // before is not lost. Once is enough; later calls do nothing.
    void followChanges();

    [[nodiscard]] bool isDark() const;

    // The portal's scheme, 1 dark, 2 light, 0 no preference; -1 until the portal answered.
    [[nodiscard]] int portalScheme() const { return m_scheme; }

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void portalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void setScheme(int scheme);
    void readScheme();

    bool m_paletteDark = false;
    int m_scheme = -1;
    bool m_following = false;
};

} // namespace kv
