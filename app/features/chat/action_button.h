#pragma once
#include "kv_export.h"
#include "features/chat/chat_colors.h"

#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace kv {

// The small 24 px icon button under messages: tinted on hover, shrinks while pressed.
class KV_APP_EXPORT ActionButton : public QWidget {
    Q_OBJECT
public:
    enum class Icon { Copy, Edit, Retry };
    ActionButton(Icon icon, const QString &tooltip, const ChatColors &colors, QWidget *parent = nullptr);

    // No action: disabled.
    void setAction(std::function<void()> action);
    [[nodiscard]] bool hasAction() const { return bool(m_action); }
    [[nodiscard]] QSize sizeHint() const override { return {24, 24}; }
    void trigger();

    // The glyphs, also used by other painted pieces.
    static void paintIcon(QPainter &p, Icon icon, const QRectF &box, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Icon m_icon;
    ChatColors m_colors;
    std::function<void()> m_action;
    bool m_hovered = false;
    bool m_pressed = false;
    qreal m_scale = 1.0;
    qreal m_tint = 0.0; // 0 idle … 1 hovered or pressed, over 120 ms
    QVariantAnimation m_scaleAnim;
    QVariantAnimation m_tintAnim;
};

} // namespace kv
