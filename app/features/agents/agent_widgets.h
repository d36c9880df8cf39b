#pragma once
#include "kv_export.h"
#include "ui/icon_button.h"

#include <QLabel>

namespace kv {

// The small painted buttons of the agent screens.
enum class AgentGlyph { Close, Plus, Stop, Play };

[[nodiscard]] KV_APP_EXPORT IconButton *agentGlyphButton(AgentGlyph glyph, const QString &tooltip,
                                                         QWidget *parent = nullptr);
KV_APP_EXPORT void paintAgentGlyph(QPainter &p, AgentGlyph glyph, const QRectF &box, const QColor &ink);

// One line of text cut with an ellipsis at the widget's width.
class KV_APP_EXPORT ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr) : QLabel(parent) {}
    void setFullText(const QString &text);
    [[nodiscard]] const QString &fullText() const { return m_full; }
    [[nodiscard]] QSize minimumSizeHint() const override { return {10, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refit();
    QString m_full;
};

} // namespace kv
