#pragma once
#include "kv_export.h"
#include "core/terminal/terminal_buffer.h"
#include "ui/kv_colors.h"

#include <QColor>

#include <array>

namespace kv {

// The terminal's colours for one brightness; the interface colours come from the theme.
struct KV_APP_EXPORT TerminalTheme {
    QColor cursor;
    QColor selection;
    QColor foreground;
    QColor background;
    std::array<QColor, 16> ansi; // black, red, green, yellow, blue, magenta, cyan, white, then the bright ones

    [[nodiscard]] static TerminalTheme forBrightness(bool dark, const KvColors &colors);
    // The current application theme.
    [[nodiscard]] static TerminalTheme current();

    // A palette entry: the 16 above, the 6×6×6 cube, then 24 greys.
    [[nodiscard]] QColor indexed(int index) const;
    [[nodiscard]] QColor color(const TerminalColor &c, bool foreground) const;
};

} // namespace kv
