#pragma once
#include "data/records.h"
#include "features/chat/transcript/transcript_tile.h"
#include "kv_export.h"

#include <functional>

namespace kv {

// Empty space of a fixed height between transcript items.
class KV_APP_EXPORT GapTile : public TranscriptTile {
    Q_OBJECT
public:
    explicit GapTile(int height, QWidget *parent = nullptr) : TranscriptTile(parent), m_height(height) {}
    int heightAtWidth(int) override { return m_height; }

private:
    int m_height;
};

// The centred reading column of the transcript at a given width: at most 820 wide, 24 from
// each side.
[[nodiscard]] KV_APP_EXPORT QRect readingColumn(int width);

// Holds a tile drawn at the reading column's width in the middle of the transcript's width.
class KV_APP_EXPORT ColumnTile : public TranscriptTile {
    Q_OBJECT
public:
    ColumnTile(TranscriptTile *inner, QWidget *parent = nullptr);
    [[nodiscard]] TranscriptTile *inner() const { return m_inner; }
    int heightAtWidth(int width) override;
    [[nodiscard]] std::optional<TextPoint> hitTest(QPoint pos) const override;
    void setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to) override;
    [[nodiscard]] QString selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    TranscriptTile *m_inner;
};

// The tiles of compacted runs and of summaries, made and updated for the chat transcript.
[[nodiscard]] KV_APP_EXPORT TranscriptTile *makeGroupTile(const QList<Message> &run, QVariantMap *state, QWidget *parent);
KV_APP_EXPORT bool updateGroupTile(TranscriptTile *tile, const QList<Message> &run);
[[nodiscard]] KV_APP_EXPORT TranscriptTile *makeSummaryTile(const Message &summary, bool locked,
                                                            std::function<void(const QString &)> undo,
                                                            QVariantMap *state, QWidget *parent);
KV_APP_EXPORT bool updateSummaryTile(TranscriptTile *tile, const Message &summary, bool locked);

} // namespace kv
