/*
 * Derives the terminal's colours from the interface colours, and turns a cell's colour, whether
 * default, palette entry or direct value, into one to paint with.
 */
#include "features/terminal/terminal_theme.h"

#include "ui/theme.h"

#include <QApplication>
#include <QPalette>

namespace kv {

TerminalTheme TerminalTheme::forBrightness(bool dark, const KvColors &c)
{
    TerminalTheme t;
    t.cursor = c.accent;
    t.selection = c.accent;
    // Translucent, because the view fills the selection over the text.
    t.selection.setAlphaF(dark ? 0.35 : 0.30);
    t.foreground = dark ? c.textBody : c.text;
    t.background = c.bg;
    const char *const light[16] = {"#000000", "#C0392B", "#2E7D32", "#B7791F", "#1E66F5", "#8839EF", "#179299", "#4C4F69",
                                   "#6C6F85", "#D20F39", "#40A02B", "#DF8E1D", "#04A5E5", "#EA76CB", "#209FB5", "#000000"};
    const char *const darkSet[16] = {"#1C1F24", "#E06C75", "#98C379", "#E5C07B", "#61AFEF", "#C678DD", "#56B6C2", "#D9DDE3",
                                     "#6F7680", "#F28B82", "#B5E0A0", "#F2D28B", "#9DBCF5", "#DDA0F5", "#8BD8E0", "#FFFFFF"};
    for (int i = 0; i < 16; ++i)
        t.ansi[std::size_t(i)] = QColor(QLatin1String(dark ? darkSet[i] : light[i]));
    return t;
}

TerminalTheme TerminalTheme::current()
{
    const KvColors &c = KvTheme::kv();
    // Dark only when the colours equal the dark set; any other set counts as light.
    return forBrightness(c == KvColors::dark(), c);
}

QColor TerminalTheme::indexed(int index) const
{
    if (index < 16)
        return ansi[std::size_t(std::max(0, index))];
    if (index < 232) {
        const int i = index - 16;
        // Levels are 0, 95, 135, 175, 215 and 255. Index 196 is 180 within the cube, which splits
        // into 5, 0, 0: full red.
        const auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
        return QColor(level(i / 36), level((i / 6) % 6), level(i % 6));
    }
    // Greys run from 8 at index 232 to 238 at 255, the highest index this is meant for.
    const int grey = 8 + (index - 232) * 10;
    return QColor(grey, grey, grey);
}

QColor TerminalTheme::color(const TerminalColor &c, bool fg) const
{
    switch (c.kind) {
    case TerminalColor::Default:
        return fg ? foreground : background;
    case TerminalColor::Indexed:
        return indexed(int(c.value));
    case TerminalColor::Rgb:
        // QColor ignores the alpha bits of a QRgb, so the result is opaque.
        return QColor(QRgb(c.value));
    }
    return fg ? foreground : background;
}

} // namespace kv
