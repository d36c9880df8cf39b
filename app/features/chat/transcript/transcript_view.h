#pragma once
#include "kv_export.h"
#include "features/chat/transcript/transcript_tile.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kv {

// What the transcript shows: items by index with a stable key and a revision that changes
// whenever the item's look changes.
class KV_APP_EXPORT TranscriptSource {
public:
    virtual ~TranscriptSource() = default;
    [[nodiscard]] virtual int count() const = 0;
    [[nodiscard]] virtual QString key(int index) const = 0;
    [[nodiscard]] virtual quint64 revision(int index) const = 0;
    // A tile for the item; `state` is the item's entry of the view's per-key UI state.
    [[nodiscard]] virtual TranscriptTile *createTile(int index, QVariantMap *state, QWidget *parent) = 0;
    // Brings a realised tile up to the item's current revision; false: make a new one.
    virtual bool updateTile(TranscriptTile *tile, int index) { return false; }
    // A guess for an item never measured at this width.
    [[nodiscard]] virtual int estimateHeight(int index, int width) const { return 80; }
};

// The one custom view of the chat: a virtualised column of tiles. Only items within one
// screen of the viewport have widgets; heights are cached per key, revision and width and
// summed in a Fenwick tree, so a height change or an offset lookup is O(log n).
class KV_APP_EXPORT TranscriptView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);
    ~TranscriptView() override;

    void setSource(TranscriptSource *source); // not owned; resets the view and starts the settle pin
    // The set of items changed from `from` on (insert, delete, regrouping); items before it kept
    // their keys and places. Keeps cached heights by key.
    void reset(int from = 0);
    // One item's revision changed; laid out with others at the next frame.
    void itemChanged(int index);
    // Lays out pending changes now (tests and benchmarks; normally the frame timer does it).
    void flushLayout();

    [[nodiscard]] bool isFollowing() const { return m_follow; }
    [[nodiscard]] bool isPinning() const { return m_pinning; }
    [[nodiscard]] int realisedCount() const { return int(m_tiles.size()); }
    [[nodiscard]] TranscriptTile *tileAt(int index) const;
    [[nodiscard]] int itemTop(int index) const; // content coordinates
    [[nodiscard]] int contentHeight() const;
    [[nodiscard]] QVariantMap &stateFor(const QString &key) { return m_state[key]; }

    // Settle pin: 40 ms ticks; the clock is injectable for tests.
    void setClock(std::function<qint64()> msecs) { m_clock = std::move(msecs); }
    void startSettlePin();
    void settleTick();

    [[nodiscard]] QString selectedText() const;
    void selectAll();
    void clearSelection();

    static constexpr int kEdge = 28; // space above the first and below the last item

Q_SIGNALS:
    void selectionChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    struct Anchor {
        QString key;
        TextPoint point;
    };
    struct HeightEntry {
        quint64 revision = 0;
        int width = 0;
        int height = 0;
    };
    class Fenwick;

    void relayout();
    void realise();
    void updateScrollRange();
    void setScrollValue(int value);
    void jumpToEnd();
    int measure(int index, TranscriptTile *tile);
    void applySelectionToTiles();
    [[nodiscard]] int indexAt(int contentY) const;
    [[nodiscard]] std::optional<Anchor> anchorAt(QPoint viewportPos) const;
    [[nodiscard]] int indexOfKey(const QString &key) const;
    [[nodiscard]] int tileWidth() const;

    TranscriptSource *m_source = nullptr;
    std::unique_ptr<Fenwick> m_heights;
    QHash<QString, HeightEntry> m_heightCache;
    // Tiles keep pointers to their entry: the map must not move entries when it grows.
    std::unordered_map<QString, QVariantMap> m_state;
    QHash<QString, int> m_indexOfKey;
    std::vector<QString> m_keys; // by index, as of the last reset
    std::map<int, QPointer<TranscriptTile>> m_tiles; // realised, by index
    QSet<int> m_dirty;
    QTimer m_frame;
    bool m_follow = true;
    bool m_programmatic = false;
    bool m_pinning = false;
    QTimer m_pin;
    qint64 m_pinStart = 0;
    qreal m_lastExtent = -1;
    int m_stable = 0;
    std::function<qint64()> m_clock;
    std::optional<Anchor> m_selAnchor;
    std::optional<Anchor> m_selFocus;
    bool m_selecting = false;
    bool m_inRealise = false;
};

} // namespace kv
