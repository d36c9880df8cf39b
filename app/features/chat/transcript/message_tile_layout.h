#pragma once
#include "kv_export.h"
#include "features/chat/transcript/message_tile_data.h"

#include <QFont>
#include <QList>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <functional>
#include <map>

namespace kv {

// The fonts a tile measures its own lines with.
struct KV_APP_EXPORT MessageTileFonts {
    QFont small;   // the time and the "Sources" label
    QFont chip;    // source chips
    QFont status;  // the footer's status line
    QFont action;  // "Continue"
    QFont figures; // the footer's monospace figures

    [[nodiscard]] static MessageTileFonts standard();
};

// What the tile measures for its layout: its text documents and child views, asked at a width.
struct KV_APP_EXPORT MessageTileMeasures {
    bool reasoningOpen = false;
    // The user's text laid out at most maxWidth wide: its width and height.
    std::function<QSize(int maxWidth)> userText;
    // A user's attachments or a reply's output files at most maxWidth wide; null: none shown.
    std::function<QSize(int maxWidth)> files;
    // The open reasoning's text at width.
    std::function<int(int width)> reasoningHeight;
    // The reply's Markdown segments in order, true for a code block, and each one's height at width.
    QList<bool> codeSegments;
    std::function<int(int index, int width)> segmentHeight;
    MessageTileFonts fonts = MessageTileFonts::standard();
};

// Where each part of a tile goes, in the tile's coordinates; a null rectangle is a part not shown.
struct KV_APP_EXPORT MessageTileLayout {
    int width = -1; // -1: not laid out
    int height = 0;
    QRect column;
    // a user's message
    QRect bubble, userText, time, editButton;
    // a reply
    QRect loading, reasoningHeader, reasoningBody, ticker, sources, footer, status, continueButton, retryButton;
    std::map<int, QRect> segments; // by segment index
    QList<QRect> chips;
    QStringList sourceList; // one per chip
    QList<QRect> figures;
    QStringList figureTexts; // one per figure rectangle
    // both
    QRect files;
    bool filesShown = false;
    QRect copyButton;
};

// Whether a streaming reply shows the model loading, the working words, or the caret ticker.
[[nodiscard]] KV_APP_EXPORT bool messageShowsLoading(const MessageTileData &m);
[[nodiscard]] KV_APP_EXPORT bool messageShowsWorkingWords(const MessageTileData &m);
[[nodiscard]] KV_APP_EXPORT bool messageShowsCaret(const MessageTileData &m);

// The tile's parts for data at width: sections stacked top to bottom in a centred column.
[[nodiscard]] KV_APP_EXPORT MessageTileLayout layoutMessageTile(const MessageTileData &data, int width,
                                                                const MessageTileMeasures &measures);

// Whether going from one data to the next can move anything; when not, a repaint is enough.
// The reasoning's text counts only while it is open.
[[nodiscard]] KV_APP_EXPORT bool messageLayoutChanges(const MessageTileData &before, const MessageTileData &after,
                                                      bool reasoningOpen);

} // namespace kv
