/*
 * Draws the terminal sign and puts it on a button that mirrors one conversation's pane and shell.
 * A click only changes the pane state; tooltip and colour then follow through the provider
 * listeners, so changes made elsewhere reach the button the same way.
 */
#include "features/terminal/terminal_glyph.h"

#include "core/platform/platform_text.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_registry.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

void paintTerminalGlyph(QPainter &p, const QRectF &box, const QColor &color, qreal s)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // For s = 16 the frame is 16 by 12.8, centred on the box's middle.
    const QRectF frame(box.left(), box.center().y() - 0.4 * s, s, 0.8 * s);
    p.setPen(QPen(color, 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset keeps the 1 px outline, which is centred on its path, inside the frame.
    p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // Qt rejects a pixel size of 0 or less, so tiny glyphs stop at 1; s = 16 gives 7.68, rounded
    // to 8.
    font.setPixelSize(std::max(1, int(std::round(0.48 * s))));
    font.setWeight(QFont::Medium);
    p.setFont(font);
    p.setPen(color);
    p.drawText(frame.adjusted(0.15 * s, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral(">_"));
    p.restore();
}

TerminalToggleButton::TerminalToggleButton(QString conversationId, QWidget *parent)
    : IconButton(parent), m_conversationId(std::move(conversationId))
{
    setObjectName(QStringLiteral("terminalToggle"));
    setFixedSize(28, 28);
    setGlyph([this](QPainter &p, const QRectF &box, const QColor &) {
        const qreal s = 16;
        paintTerminalGlyph(p, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), glyphColor(), s);
    });
    setLook(IconLook::hoverOnly);
    connect(this, &QAbstractButton::clicked, this, [this] { terminalPaneProvider.notifier().toggle(m_conversationId); });
    const QString id = m_conversationId;
    // A conversation without an entry yields a default state here.
    terminalPaneProvider.listen(this, [id](const auto &map) { return map.value(id); },
                                [this](const TerminalPaneState &) { follow(); });
    terminalRegistryProvider.listen(this, [id](const TerminalSessions &map) { return map.contains(id); },
                                    [this](bool) { follow(); });
    // Sets the first tooltip without waiting for a change.
    follow();
}

QColor TerminalToggleButton::glyphColor() const
{
    const KvColors &c = KvTheme::kv();
    // Visibility is tested first, so the accent wins whether or not a shell runs.
    if (terminalPaneProvider.notifier().of(m_conversationId).visible)
        return c.accent;
    return terminalRegistryProvider.notifier().get(m_conversationId) ? c.textMuted : c.textFaint;
}

void TerminalToggleButton::follow()
{
    const bool visible = terminalPaneProvider.notifier().of(m_conversationId).visible;
    // The key hint is Ctrl and a backtick, two spaces after the words.
    setToolTip(visible ? QStringLiteral("Hide terminal  Ctrl+`") : QStringLiteral("Show terminal  Ctrl+`"));
    // The colour is worked out while painting, so a repaint is enough to renew it.
    update();
}

} // namespace kv
