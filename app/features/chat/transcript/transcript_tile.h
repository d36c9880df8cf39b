#pragma once
#include "kv_export.h"

#include <QString>
#include <QWidget>

#include <compare>
#include <optional>

namespace kv {

// A place in a tile's text: which selectable piece (paragraph run, code block…) and where.
struct KV_APP_EXPORT TextPoint {
    int piece = 0;
    int offset = 0;
    friend auto operator<=>(const TextPoint &, const TextPoint &) = default;
};

// A realised item of the transcript. Tiles are made for what is near the viewport only and
// thrown away when scrolled far off, so they keep no state of their own that must survive:
// such state lives in the view's per-key map.
class KV_APP_EXPORT TranscriptTile : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Height at this width (the view caches it per key, revision and width).
    [[nodiscard]] virtual int heightAtWidth(int width) = 0;
    // The text point under a position in tile coordinates, or none outside any text.
    [[nodiscard]] virtual std::optional<TextPoint> hitTest(QPoint pos) const { return std::nullopt; }
    // Shows the part of the transcript's selection that falls in this tile: from `from` (none:
    // the start) to `to` (none: the end). `active` false clears it.
    virtual void setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to) {}
    // The selectable text between two points (none: start or end), pieces joined by blank lines.
    [[nodiscard]] virtual QString selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const
    {
        return {};
    }

Q_SIGNALS:
    // The tile's height may have changed (a block opened, code arrived…).
    void heightChanged();
};

} // namespace kv
