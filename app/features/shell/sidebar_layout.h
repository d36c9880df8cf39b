#pragma once
#include "features/shell/shell_settings.h"
#include "kv_export.h"
#include "ui/icon_button.h"

#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace kv {

// The strip on the sidebar's right edge that drags its width. Reports each horizontal movement
// while the button is held, and the end of the drag.
class KV_APP_EXPORT ResizeHandle : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 8;

    explicit ResizeHandle(QWidget *parent = nullptr);

    [[nodiscard]] bool isHovered() const { return m_hovered; }
    [[nodiscard]] bool isDragging() const { return m_dragging; }
    // The middle line as painted now (1 px hairline at rest, 3 px accent while hovered or dragged).
    [[nodiscard]] double lineWidth() const { return m_line; }

    QSize sizeHint() const override { return {kWidth, 0}; }

Q_SIGNALS:
    void dragged(double delta);
    void dragEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setHovered(bool hovered);
    void setDragging(bool dragging);
    void animateLine();

    bool m_hovered = false;
    bool m_dragging = false;
    double m_lastX = 0;
    double m_line = 1; // 1 at rest, 3 when active
    QVariantAnimation *m_animation;
};

// The small button that shows or hides the sidebar.
class KV_APP_EXPORT SidebarToggleButton : public IconButton {
    Q_OBJECT
public:
    explicit SidebarToggleButton(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {28, 28}; }

private:
    void follow(bool visible);

    bool m_visible = true;
};

} // namespace kv
