#pragma once
#include "kv_export.h"
#include "ui/icon_button.h"

#include <QColor>
#include <QPointer>
#include <QString>

class QPainter;

namespace kv {

// ">_" in a rounded box s wide and 0.8 s high, left at box's left edge, centred vertically.
KV_APP_EXPORT void paintTerminalGlyph(QPainter &p, const QRectF &box, const QColor &color, qreal size);

// The chat header's button that shows or hides the conversation's terminal pane. Accent while the
// pane shows; while hidden, secondary text when a shell runs and muted when none does.
class KV_APP_EXPORT TerminalToggleButton : public IconButton {
    Q_OBJECT
public:
    explicit TerminalToggleButton(QString conversationId, QWidget *parent = nullptr);
    [[nodiscard]] QColor glyphColor() const;

private:
    void follow();
    QString m_conversationId;
};

} // namespace kv
