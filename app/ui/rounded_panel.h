#pragma once
#include "kv_export.h"
#include "ui/theme.h"

#include <QColor>
#include <QWidget>

#include <functional>

class QPainter;

namespace kv {

// A rounded box filling r: its 1 px border drawn just inside the edge, antialiased. An invalid
// colour draws no fill or no border. Leaves the painter's state as it found it.
KV_APP_EXPORT void paintRoundedBox(QPainter &p, const QRectF &r, qreal radius, const QColor &fill, const QColor &border);

// A plain container that paints a rounded box behind its children. Its colours are read at every
// paint, so it follows the theme (and any state the look reads) without a subscription.
class KV_APP_EXPORT RoundedPanel : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QColor fill;
        QColor border;
        qreal radius = 8;
    };

    explicit RoundedPanel(std::function<Look()> look, QWidget *parent = nullptr);
    // Theme colours by their role; nullptr draws no fill or no border.
    RoundedPanel(KvToken fill, KvToken border, qreal radius, QWidget *parent = nullptr);

    [[nodiscard]] Look look() const { return m_look(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<Look()> m_look;
};

} // namespace kv
