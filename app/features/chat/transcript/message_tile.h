/*
 * Declares the widget that draws one transcript message and hosts the child widgets laid over it,
 * such as code views, buttons and attachments. Message data arrives through the constructor or
 * setData, and the geometry of its parts is kept in m_layout as the result of the layout
 * functions. Text measurements and child view sizes reach that layout code as a
 * MessageTileMeasures value, so the layout itself needs no widget. Because m_layout is a cache,
 * rectangles read from it describe the last layout that ran.
 */
#pragma once
#include "kv_export.h"
#include "ui/chat_colors.h"
#include "features/chat/transcript/markdown_document.h"
#include "features/chat/transcript/message_tile_data.h"
#include "features/chat/transcript/message_tile_layout.h"
#include "features/chat/transcript/transcript_tile.h"

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>
#include <map>
#include <memory>

namespace kv {

class ActionButton;
class CodeBlockView;
class MessageAttachments;
class OutputFiles;

// One user or assistant message of the transcript, painted: the user's bubble, or a reply's
// reasoning, Markdown body with code blocks, live ticker, sources and footer.
class KV_APP_EXPORT MessageTile : public TranscriptTile {
    Q_OBJECT
public:
    MessageTile(MessageTileData data, QVariantMap *state, const ChatColors &colors, MessageTileActions actions,
                QWidget *parent = nullptr);
    ~MessageTile() override;

    // Appended reply text re-parses only its last block.
    void setData(const MessageTileData &data);
    [[nodiscard]] const MessageTileData &data() const { return m_data; }

    int heightAtWidth(int width) override;
    [[nodiscard]] std::optional<TextPoint> hitTest(QPoint pos) const override;
    void setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to) override;
    [[nodiscard]] QString selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const override;

    // Inspection for tests.
    [[nodiscard]] QList<CodeBlockView *> codeBlocks() const;
    // Borrowed pointer: the tile keeps ownership, so callers must not delete it or hold it past
    // the tile's life.
    [[nodiscard]] const MarkdownDocument *markdown() const { return m_md.get(); }
    [[nodiscard]] QString currentPhrase() const;
    [[nodiscard]] QRect partRect(const QString &name) const; // "reasoning", "sources", "footer", "continue", "bubble"
    // Read straight from the cached layout, without laying out first; the list is empty until a
    // layout with sources has run. Entry i belongs to entry i of m_layout.sourceList.
    [[nodiscard]] QList<QRect> sourceChipRects() const { return m_layout.chips; }
    [[nodiscard]] ActionButton *button(const QString &objectName) const;
    [[nodiscard]] MessageAttachments *attachmentsView() const { return m_attachmentsView; }
    [[nodiscard]] OutputFiles *outputFilesView() const { return m_outputView; }

    // Random phrase picks; tests replace it.
    static std::function<int(int bound)> &randomSource();
    static const QStringList &workingPhrases();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // One body segment with its place in the tile; kind tells whether doc or code is the pointer
    // to use. Both are plain pointers that start null, so destroying a Piece frees nothing.
    struct Piece {
        enum class Kind { Text, Code };
        Kind kind = Kind::Text;
        QTextDocument *doc = nullptr;
        CodeBlockView *code = nullptr;
        QRect rect;
    };

    void rebuildUserDoc();
    void syncCodeViews(int firstChanged);
    void syncButtons();
    void syncAttachments();
    void layoutAt(int width);
    // Supplies what layoutMessageTile cannot know by itself: sizes of text and child views at a
    // width that the layout picks while it runs.
    [[nodiscard]] MessageTileMeasures measures();
    void updateTicker();
    void pickPhrase();
    [[nodiscard]] bool reasoningOpen() const;
    [[nodiscard]] std::vector<Piece> pieces() const;
    void paintDocument(QPainter &p, QTextDocument *doc, const QRect &rect, int piece, const QRect &clip) const;
    void paintFooter(QPainter &p) const;
    void paintSources(QPainter &p) const;
    void paintTicker(QPainter &p) const;

    MessageTileData m_data;
    // The caller's map, held by pointer and not copied, so it has to stay alive as long as the
    // tile uses it.
    QVariantMap *m_state;
    ChatColors m_colors;
    MessageTileActions m_actions;
    std::unique_ptr<MarkdownDocument> m_md;
    std::unique_ptr<QTextDocument> m_userDoc;
    std::unique_ptr<QTextDocument> m_reasoningDoc;
    // Keys count text segments too, so they can have gaps: for text, code, text, code the keys are
    // 1 and 3. MessageTileLayout::segments is keyed the same way.
    std::map<int, CodeBlockView *> m_codeViews; // by segment index
    ActionButton *m_editButton = nullptr;
    ActionButton *m_copyButton = nullptr;
    ActionButton *m_retryButton = nullptr;
    MessageAttachments *m_attachmentsView = nullptr;
    OutputFiles *m_outputView = nullptr;

    MessageTileLayout m_layout; // at m_layout.width; -1 after a change that moves parts

    // selection
    bool m_selActive = false;
    std::optional<TextPoint> m_selFrom;
    std::optional<TextPoint> m_selTo;

    // live ticker
    QTimer m_phraseTimer;
    QVariantAnimation m_pulse;
    QVariantAnimation m_phraseFade;
    qreal m_pulseValue = 1.0;
    QString m_previousPhrase;
};

} // namespace kv
