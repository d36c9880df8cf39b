/*
 * Keeps a long column of variable-height items scrollable while giving widgets just to those near
 * the viewport. A reset fills the height tree from cached or estimated heights; realise then
 * creates tiles around the scroll position, measures them, and corrects the tree and the scroll
 * bar until nothing moves. Data changes collect in a dirty set and are laid out together after a
 * short timer, while resizing and scrolling lay out at once. A follow flag holds the view at its
 * end, and a timed pin enforces that after a new source. Selection ends are stored by item key, so
 * they outlive tiles and index shifts.
 */
#include "features/chat/transcript/transcript_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

#include <climits>
#include <utility>
#include <cmath>

namespace kv {

namespace {
// Pixels from the bottom within which a user's scroll still counts as being at the end: 79 keeps
// following, 80 stops it.
constexpr int kFollowSlack = 80;
constexpr int kPinTickMs = 40;
// The first tick only records the extent, so a visible view whose extent stays put is released on
// the ninth 40 ms tick, about 360 ms in.
constexpr int kPinStableTicks = 8;
// Upper bound for a pin whose extent keeps changing or whose view stays hidden, since hidden ticks
// never count as stable.
constexpr qint64 kPinMaxMs = 2000;
constexpr int kFrameMs = 16;
} // namespace

// Item heights with O(log n) update and prefix sums.
class TranscriptView::Fenwick {
public:
    // The tree is one longer than the values because its nodes are numbered from 1; node 0 stays
    // 0.
    explicit Fenwick(int n) : m_tree(size_t(n) + 1, 0), m_values(size_t(n), 0) {}
    [[nodiscard]] int size() const { return int(m_values.size()); }
    [[nodiscard]] int value(int i) const { return m_values[size_t(i)]; }
    void set(int i, int v)
    {
        // Nodes hold range sums, so they are moved by the difference, not set to the new value.
        const qint64 delta = qint64(v) - m_values[size_t(i)];
        m_values[size_t(i)] = v;
        // k & -k is the lowest set bit of k. With 8 items, changing item 4 updates nodes 5, 6 and
        // 8, the ones whose ranges include it.
        for (int k = i + 1; k < int(m_tree.size()); k += k & -k)
            m_tree[size_t(k)] += delta;
    }
    [[nodiscard]] qint64 prefix(int i) const // sum of [0, i)
    {
        qint64 s = 0;
        // Clearing the lowest set bit jumps to the range just before: prefix(7) adds nodes 7, 6
        // and 4.
        for (int k = i; k > 0; k -= k & -k)
            s += m_tree[size_t(k)];
        return s;
    }
    [[nodiscard]] qint64 total() const { return prefix(size()); }
    // Keeps the first n items: the tree nodes up to n cover none beyond them.
    void truncate(int n)
    {
        m_tree.resize(size_t(n) + 1);
        m_values.resize(size_t(n));
    }
    void append(int v)
    {
        // Reads existing nodes only, so appending needs no rebuild. As the fourth item, node 4
        // gets the first three values plus the new one; as the fifth, node 5 gets the new value
        // alone.
        const int k = size() + 1; // the new node, 1-based
        // Node k sums items (k - lowbit(k), k]: the new value and the ones before it in that range.
        const qint64 covered = prefix(k - 1) - prefix(k - (k & -k));
        m_values.push_back(v);
        m_tree.push_back(covered + v);
    }
    // The item holding offset y (clamped to the last item).
    [[nodiscard]] int find(qint64 y) const
    {
        // Descends by powers of two, skipping a whole range whenever it ends at or before y. With
        // heights 10, 20, 30, y = 9 gives item 0 and y = 10 gives item 1, so a boundary belongs to
        // the later item and zero-height items are passed over.
        int pos = 0;
        int step = 1;
        while (step * 2 < int(m_tree.size()))
            step *= 2;
        for (; step > 0; step /= 2) {
            if (pos + step < int(m_tree.size()) && m_tree[size_t(pos + step)] <= y) {
                pos += step;
                y -= m_tree[size_t(pos)];
            }
        }
        return qMin(pos, size() - 1);
    }

private:
    std::vector<qint64> m_tree;
    std::vector<int> m_values;
};

TranscriptView::TranscriptView(QWidget *parent) : QAbstractScrollArea(parent), m_heights(std::make_unique<Fenwick>(0))
{
    setObjectName(QStringLiteral("transcript"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // Single shot, so a burst of itemChanged calls ends in one layout.
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &TranscriptView::flushLayout);
    m_pin.setInterval(kPinTickMs);
    connect(&m_pin, &QTimer::timeout, this, &TranscriptView::settleTick);
}

// Defined here because the unique_ptr to Fenwick needs the complete class to destroy it, and the
// header only declares it.
TranscriptView::~TranscriptView() = default;

// Tiles go before the state map because they hold pointers into its entries. The height cache is
// dropped too, since the new source may use the same keys for other items.
void TranscriptView::setSource(TranscriptSource *source)
{
    m_source = source;
    for (auto &[i, t] : m_tiles)
        delete t.data();
    m_tiles.clear();
    m_state.clear();
    m_heightCache.clear();
    m_keys.clear();
    m_indexOfKey.clear();
    m_selAnchor.reset();
    m_selFocus.reset();
    m_follow = true;
    reset();
    startSettlePin();
}

int TranscriptView::tileWidth() const { return viewport()->width(); }

void TranscriptView::reset(int from)
{
    const int n = m_source ? m_source->count() : 0;
    // The kept part can be no longer than the old key list or the new item count.
    from = qBound(0, from, qMin(n, int(m_keys.size())));
    for (int i = from; i < int(m_keys.size()); ++i) {
        // A key that occurs twice in the list maps to its last index, so an entry is removed only
        // at the position it points to.
        if (m_indexOfKey.value(m_keys[size_t(i)], -1) == i)
            m_indexOfKey.remove(m_keys[size_t(i)]);
    }
    m_keys.resize(size_t(from));
    m_heights->truncate(from);
    const int w = tileWidth();
    for (int i = from; i < n; ++i) {
        QString key = m_source->key(i);
        m_indexOfKey.insert(key, i);
        const auto it = m_heightCache.constFind(key);
        // A stale height is a better guess than a constant.
        m_heights->append(it != m_heightCache.constEnd() ? it->height : m_source->estimateHeight(i, w));
        m_keys.push_back(std::move(key));
    }
    // Realised tiles keep their widgets when their key survives.
    std::map<int, QPointer<TranscriptTile>> kept;
    for (auto &[i, t] : m_tiles) {
        if (i < from && t) {
            kept[i] = t;
            continue;
        }
        const QString key = t ? t->property("kvKey").toString() : QString();
        const int ni = m_indexOfKey.value(key, -1);
        // A tile from the changed part moves to its key's new index: if an insertion shifts its
        // item from 5 to 6, the widget is refiled under 6. The count check leaves one tile per
        // index, and a tile whose key is gone is deleted.
        if (t && ni >= from && !kept.count(ni)) {
            kept[ni] = t;
            // The item may have changed along with its position, so relayout has the source update
            // the moved tile.
            m_dirty.insert(ni);
        } else {
            delete t.data();
        }
    }
    m_tiles = std::move(kept);
    relayout();
}

void TranscriptView::itemChanged(int index)
{
    m_dirty.insert(index);
    // A running timer is not restarted; otherwise a steady stream of changes could put the layout
    // off indefinitely.
    if (!m_frame.isActive())
        m_frame.start();
}

void TranscriptView::flushLayout()
{
    // Stopped first so that a direct call is not followed by a second, needless layout from the
    // timer.
    m_frame.stop();
    relayout();
}

int TranscriptView::indexOfKey(const QString &key) const { return m_indexOfKey.value(key, -1); }

TranscriptTile *TranscriptView::tileAt(int index) const
{
    const auto it = m_tiles.find(index);
    return it == m_tiles.end() ? nullptr : it->second.data();
}

int TranscriptView::itemTop(int index) const { return kEdge + int(m_heights->prefix(index)); }

int TranscriptView::contentHeight() const { return int(m_heights->total()) + 2 * kEdge; }

// Returns -1 only when there are no items. Offsets in the top margin or above the content give
// item 0, and offsets past the end give the last item, so callers may pass scroll - vh without
// clamping.
int TranscriptView::indexAt(int contentY) const
{
    if (m_heights->size() == 0)
        return -1;
    return m_heights->find(qMax<qint64>(0, contentY - kEdge));
}

int TranscriptView::measure(int index, TranscriptTile *tile)
{
    const QString key = m_source->key(index);
    const quint64 rev = m_source->revision(index);
    const int w = tileWidth();
    auto &entry = m_heightCache[key];
    // A cached height counts only for the same revision and width, so a resize invalidates entries
    // without clearing the cache. A height of 0 is never taken from the cache and is measured
    // again each time.
    if (entry.revision != rev || entry.width != w || entry.height <= 0) {
        entry.height = qMax(0, tile->heightAtWidth(w));
        entry.revision = rev;
        entry.width = w;
    }
    return entry.height;
}

void TranscriptView::relayout()
{
    if (!m_source)
        return;
    // Items changed while realised: bring their tiles up to date first. A tile may report a new
    // height while it is updated, and other items may change meanwhile: work on what was pending.
    const QSet<int> dirty = std::exchange(m_dirty, {});
    for (int i : dirty) {
        auto it = m_tiles.find(i);
        if (it == m_tiles.end() || !it->second)
            continue;
        // When the source cannot update the tile in place, it is deleted here and realise builds a
        // new one if the item is still near the viewport.
        if (!m_source->updateTile(it->second, i)) {
            delete it->second.data();
            m_tiles.erase(it);
        }
    }
    realise();
}

// Each pass measures the items around the viewport, then corrects the scroll position, which can
// bring other items into range for the next pass. Afterwards tiles outside the range are deleted
// and the rest are placed.
void TranscriptView::realise()
{
    const int n = m_heights->size();
    const int vh = viewport()->height();
    const int w = tileWidth();
    if (n == 0 || w <= 0) {
        updateScrollRange();
        return;
    }
    // Measure everything within one screen of the viewport, keeping the first visible item
    // still on screen while heights above it are corrected.
    // Jumps made here move the viewport; they are handled by the next pass, not by recursion.
    m_inRealise = true;
    // Stops as soon as a pass changes no height and leaves the scroll value alone; the cap bounds
    // the work if heights keep shifting.
    for (int pass = 0; pass < 8; ++pass) {
        const int scroll = verticalScrollBar()->value();
        const int firstVisible = indexAt(scroll);
        const int firstVisibleTop = firstVisible >= 0 ? itemTop(firstVisible) : 0;
        // One viewport height of margin on both sides: at scroll 1000 with a 600 px viewport,
        // items between 400 and 2200 are measured.
        const int from = indexAt(scroll - vh);
        const int to = indexAt(scroll + 2 * vh);
        bool changed = false;
        for (int i = from; i <= to && i < n; ++i) {
            TranscriptTile *tile = tileAt(i);
            if (!tile) {
                const QString key = m_source->key(i);
                tile = m_source->createTile(i, &m_state[key], viewport());
                // The key travels with the widget so that reset can find the item's new index.
                tile->setProperty("kvKey", key);
                m_tiles[i] = tile;
                // Only the height is stale; a data update still pending for the item stays pending.
                connect(tile, &TranscriptTile::heightChanged, this, [this, key] {
                    m_heightCache.remove(key);
                    if (indexOfKey(key) >= 0 && !m_frame.isActive())
                        m_frame.start();
                });
                tile->show();
            }
            const int h = measure(i, tile);
            if (h != m_heights->value(i)) {
                m_heights->set(i, h);
                changed = true;
            }
        }
        // The range must be updated before any jump, because the scroll bar clamps values to it.
        updateScrollRange();
        if (m_follow) {
            jumpToEnd();
        } else if (changed && firstVisible >= 0) {
            // If an item above grows from 80 to 120, the first visible item's top moves down by
            // 40; scrolling by the same 40 keeps it still on screen.
            const int drift = itemTop(firstVisible) - firstVisibleTop;
            if (drift != 0)
                setScrollValue(scroll + drift);
        }
        // A jump to the end can expose unmeasured items even when no height changed, so an unmoved
        // scroll value is required as well.
        if (!changed && verticalScrollBar()->value() == scroll)
            break;
    }
    m_inRealise = false;
    // Drop tiles far off screen; position the rest.
    const int scroll = verticalScrollBar()->value();
    const int from = indexAt(scroll - vh);
    const int to = indexAt(scroll + 2 * vh);
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (!it->second || it->first < from || it->first > to) {
            delete it->second.data();
            it = m_tiles.erase(it);
        } else {
            // Tiles are children of the viewport, so the scroll offset is taken from their content
            // position.
            it->second->setGeometry(0, itemTop(it->first) - scroll, w, m_heights->value(it->first));
            ++it;
        }
    }
    applySelectionToTiles();
    viewport()->update();
}

void TranscriptView::updateScrollRange()
{
    // The old flag is restored instead of cleared, so nested programmatic changes stay marked. It
    // is needed here because shrinking the range can change the scroll value, which calls
    // scrollContentsBy.
    const bool was = m_programmatic;
    m_programmatic = true;
    verticalScrollBar()->setRange(0, qMax(0, contentHeight() - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(40);
    m_programmatic = was;
}

void TranscriptView::setScrollValue(int value)
{
    const bool was = m_programmatic;
    m_programmatic = true;
    verticalScrollBar()->setValue(value);
    m_programmatic = was;
}

void TranscriptView::jumpToEnd() { setScrollValue(verticalScrollBar()->maximum()); }

// A new width makes the nearby tiles measure again; items farther away keep their old heights as
// estimates until they come near.
void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void TranscriptView::scrollContentsBy(int, int)
{
    // Only the user's scrolling (wheel, drag, keys) decides whether to follow; offsets we set
    // ourselves (re-estimated heights, the pin, following) never do.
    if (!m_programmatic && !m_pinning && m_source)
        m_follow = verticalScrollBar()->maximum() - verticalScrollBar()->value() < kFollowSlack;
    // A scroll caused by realise itself is picked up by its own pass loop, so it must not start a
    // nested run.
    if (!m_inRealise)
        realise();
}

void TranscriptView::startSettlePin()
{
    m_pin.stop();
    m_pinning = true;
    m_follow = true;
    m_pinStart = m_clock();
    // The scroll maximum is never below 0, so -1 makes the first tick register as a change.
    m_lastExtent = -1.0;
    m_stable = 0;
    m_pin.start();
}

void TranscriptView::settleTick()
{
    if (!m_pinning)
        return;
    // A hidden view is neither moved nor counted as stable; for it only the time limit ends the
    // pin.
    if (m_source && isVisible()) {
        const qreal extent = verticalScrollBar()->maximum();
        if (std::abs(verticalScrollBar()->value() - extent) > 0.5)
            jumpToEnd();
        if (std::abs(extent - m_lastExtent) < 0.5)
            ++m_stable;
        else
            m_stable = 0;
        m_lastExtent = extent;
    }
    if (m_stable >= kPinStableTicks || m_clock() - m_pinStart > kPinMaxMs) {
        m_pin.stop();
        m_pinning = false;
    }
}

// --- selection ---

std::optional<TranscriptView::Anchor> TranscriptView::anchorAt(QPoint pos) const
{
    // The position is in viewport coordinates, so the scroll value is added to find the item.
    // Without a tile or a text hit there is no anchor.
    const int index = indexAt(verticalScrollBar()->value() + pos.y());
    TranscriptTile *tile = index >= 0 ? tileAt(index) : nullptr;
    if (!tile)
        return std::nullopt;
    const auto point = tile->hitTest(tile->mapFrom(viewport(), pos));
    if (!point)
        return std::nullopt;
    return Anchor{m_source->key(index), *point};
}

void TranscriptView::applySelectionToTiles()
{
    const int a = m_selAnchor ? indexOfKey(m_selAnchor->key) : -1;
    const int f = m_selFocus ? indexOfKey(m_selFocus->key) : -1;
    // If the item at either end no longer exists, no tile shows a selection.
    const bool any = a >= 0 && f >= 0;
    auto lo = m_selAnchor, hi = m_selFocus;
    int li = a, hiIdx = f;
    // A selection dragged upwards has its focus before its anchor; swapping gives document order
    // while the stored ends stay as they were.
    if (any && (f < a || (f == a && m_selFocus->point < m_selAnchor->point))) {
        std::swap(lo, hi);
        std::swap(li, hiIdx);
    }
    for (auto &[i, t] : m_tiles) {
        if (!t)
            continue;
        if (!any || i < li || i > hiIdx || (li == hiIdx && lo->point == hi->point)) {
            t->setSelection(false, std::nullopt, std::nullopt);
            continue;
        }
        // An absent bound leaves that side open. For a selection from item 3 to item 5, tile 3
        // gets only a start, tile 4 neither bound and tile 5 only an end.
        t->setSelection(true, i == li ? std::optional(lo->point) : std::nullopt,
                        i == hiIdx ? std::optional(hi->point) : std::nullopt);
    }
}

QString TranscriptView::selectedText() const
{
    if (!m_source || !m_selAnchor || !m_selFocus)
        return {};
    int a = indexOfKey(m_selAnchor->key), f = indexOfKey(m_selFocus->key);
    if (a < 0 || f < 0)
        return {};
    auto lo = *m_selAnchor, hi = *m_selFocus;
    if (f < a || (f == a && hi.point < lo.point)) {
        std::swap(lo, hi);
        std::swap(a, f);
    }
    QStringList parts;
    for (int i = a; i <= f; ++i) {
        const std::optional<TextPoint> from = i == a ? std::optional(lo.point) : std::nullopt;
        const std::optional<TextPoint> to = i == f ? std::optional(hi.point) : std::nullopt;
        if (TranscriptTile *tile = tileAt(i)) {
            parts << tile->selectedText(from, to);
            continue;
        }
        // Not realised: build the tile off screen just to read its text.
        const auto kept = m_state.find(m_source->key(i));
        // The temporary tile works on a copy, so building it cannot alter the UI state kept for
        // the real one.
        QVariantMap scratch = kept == m_state.end() ? QVariantMap() : kept->second;
        std::unique_ptr<TranscriptTile> tmp(const_cast<TranscriptSource *>(m_source)->createTile(i, &scratch, nullptr));
        tmp->heightAtWidth(tileWidth());
        parts << tmp->selectedText(from, to);
    }
    // Items that contribute no text would otherwise leave extra blank lines in the result.
    parts.removeAll(QString());
    return parts.join(QStringLiteral("\n\n"));
}

void TranscriptView::selectAll()
{
    if (!m_source || m_source->count() == 0)
        return;
    m_selAnchor = Anchor{m_source->key(0), TextPoint{0, 0}};
    // The largest possible point stands for the end of the last item, which may have no tile to
    // ask for its text length.
    m_selFocus = Anchor{m_source->key(m_source->count() - 1), TextPoint{INT_MAX, INT_MAX}};
    applySelectionToTiles();
    Q_EMIT selectionChanged();
}

void TranscriptView::clearSelection()
{
    m_selAnchor.reset();
    m_selFocus.reset();
    applySelectionToTiles();
    Q_EMIT selectionChanged();
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // A press that hits no text leaves both ends empty, which clears the previous selection and
    // keeps a drag from starting.
    m_selAnchor = anchorAt(event->position().toPoint());
    m_selFocus = m_selAnchor;
    m_selecting = bool(m_selAnchor);
    applySelectionToTiles();
    Q_EMIT selectionChanged();
    event->accept();
}

void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    // Where the pointer is over no text, the last valid focus is kept. The change signal waits for
    // the button's release instead of firing on each move.
    if (auto a = anchorAt(event->position().toPoint())) {
        m_selFocus = a;
        applySelectionToTiles();
    }
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_selecting)
        Q_EMIT selectionChanged();
    m_selecting = false;
    event->accept();
}

void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        const QString text = selectedText();
        // Copying with nothing selected leaves the clipboard as it was.
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TranscriptView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("Copy"));
    copy->setShortcut(QKeySequence::Copy);
    // Read before the menu opens: exec runs its own event loop, in which the items may change, and
    // Copy should deliver what was selected at the click.
    const QString text = selectedText();
    copy->setEnabled(!text.isEmpty());
    QAction *all = menu.addAction(tr("Select All"));
    QAction *chosen = menu.exec(event->globalPos());
    if (chosen == copy)
        QGuiApplication::clipboard()->setText(text);
    else if (chosen == all)
        selectAll();
}

bool TranscriptView::viewportEvent(QEvent *event)
{
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace kv
