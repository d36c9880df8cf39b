#pragma once
#include "kv_export.h"
#include "ui/chat_colors.h"
#include "ui/icon_button.h"

#include <functional>

namespace kv {

// The small 24 px icon button under messages: tinted on hover, shrinks while pressed.
class KV_APP_EXPORT ActionButton : public IconButton {
    Q_OBJECT
public:
    enum class Icon { Copy, Edit, Retry };
    ActionButton(Icon icon, const QString &tooltip, const ChatColors &colors, QWidget *parent = nullptr);

    // No action: disabled.
    void setAction(std::function<void()> action);
    [[nodiscard]] bool hasAction() const { return bool(m_action); }
    void trigger();

    // The glyphs, also used by other painted pieces.
    static void paintIcon(QPainter &p, Icon icon, const QRectF &box, const QColor &color);

private:
    std::function<void()> m_action;
};

} // namespace kv
