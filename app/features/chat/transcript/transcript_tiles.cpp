/*
 * Centres transcript tiles in a reading column and makes or updates the tiles for compacted runs
 * and summaries. ColumnTile passes height, hit-test and selection requests to its inner tile, and
 * both measuring and placing go through readingColumn so that they agree on the width. The make
 * and update functions deal in the base type, so callers need not know the concrete classes.
 */
#include "features/chat/transcript/transcript_tiles.h"

#include "features/chat/transcript/compacted_tiles.h"

#include <QResizeEvent>

namespace kv {

// Width 1000 gives a column of 820 at x 90, and 600 gives 552 at x 24. Below 148 the column stays
// 100 wide and the side margins shrink. The height is left at 0 for the caller to fill.
QRect readingColumn(int width)
{
    constexpr int kMax = 820;
    constexpr int kSide = 24;
    const int w = qMax(100, qMin(kMax, width - 2 * kSide));
    return QRect((width - w) / 2, 0, w, 0);
}

ColumnTile::ColumnTile(TranscriptTile *inner, QWidget *parent) : TranscriptTile(parent), m_inner(inner)
{
    // Reparenting makes this tile the owner and hides the inner one, hence the show call after it.
    m_inner->setParent(this);
    m_inner->show();
    connect(m_inner, &TranscriptTile::heightChanged, this, &TranscriptTile::heightChanged);
}

int ColumnTile::heightAtWidth(int width) { return m_inner->heightAtWidth(readingColumn(width).width()); }

// The position is shifted into the inner tile's coordinates; the text point that comes back needs
// no change.
std::optional<TextPoint> ColumnTile::hitTest(QPoint pos) const { return m_inner->hitTest(m_inner->mapFromParent(pos)); }

void ColumnTile::setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to)
{
    m_inner->setSelection(active, from, to);
}

QString ColumnTile::selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const
{
    return m_inner->selectedText(from, to);
}

void ColumnTile::resizeEvent(QResizeEvent *event)
{
    TranscriptTile::resizeEvent(event);
    const QRect column = readingColumn(width());
    m_inner->setGeometry(column.left(), 0, column.width(), height());
}

TranscriptTile *makeGroupTile(const QList<Message> &run, QVariantMap *state, QWidget *parent)
{
    return new CompactedGroupTile(run, state, parent);
}

// Returns false and changes nothing when the tile is null or of another kind.
bool updateGroupTile(TranscriptTile *tile, const QList<Message> &run)
{
    auto *t = qobject_cast<CompactedGroupTile *>(tile);
    if (!t)
        return false;
    t->setData(run);
    return true;
}

TranscriptTile *makeSummaryTile(const Message &summary, bool locked, std::function<void(const QString &)> undo,
                                QVariantMap *state, QWidget *parent)
{
    auto *tile = new SummaryTile(summary, SummaryTileActions{std::move(undo)}, state, parent);
    tile->setBusy(locked);
    return tile;
}

bool updateSummaryTile(TranscriptTile *tile, const Message &summary, bool locked)
{
    auto *t = qobject_cast<SummaryTile *>(tile);
    if (!t)
        return false;
    t->setData(summary);
    t->setBusy(locked);
    return true;
}

} // namespace kv

