#pragma once
#include "kv_export.h"
#include "ui/chat_colors.h"
#include "features/chat/transcript/syntax_highlighter.h"

#include <QElapsedTimer>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QScrollBar;

namespace kv {

// One fenced or indented code block of a reply: a header with the language as written and
// "Copy code", and a monospaced body that scrolls sideways instead of widening the reply.
class KV_APP_EXPORT CodeBlockView : public QWidget {
    Q_OBJECT
public:
    CodeBlockView(QString code, QString language, const ChatColors &colors, QWidget *parent = nullptr);

    // A growing block (a streaming reply) is re-highlighted at most every 250 ms.
    void setCode(const QString &code);
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QString &language() const { return m_language; }
    [[nodiscard]] QString shownText() const { return m_shown.text; }

    // Height of a block of this code, for any width (lines never wrap).
    [[nodiscard]] static int heightFor(const QString &code);
    [[nodiscard]] int contentWidth() const; // widest line plus padding
    [[nodiscard]] QScrollBar *horizontalBar() const { return m_hbar; }
    [[nodiscard]] QRect copyButtonRect() const;

    // Character offset in the shown text under a point (clamped), for transcript selection.
    [[nodiscard]] int offsetAt(QPoint pos) const;
    void setSelection(int start, int end); // in shown-text offsets; start == end clears
    [[nodiscard]] QString selectedCode() const;

    static constexpr int kHeaderHeight = 32;
    static constexpr int kPadding = 12;
    static constexpr qreal kLineHeight = 13 * 1.4;

Q_SIGNALS:
    void copied();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void applyHighlight();
    void requestHighlight();
    void rebuildLines();
    void updateBar();
    [[nodiscard]] QRect bodyRect() const;

    QString m_code;
    QString m_language;
    std::optional<QString> m_resolved;
    ChatColors m_colors;
    HighlightResult m_shown;      // tab-expanded text with the runs known so far
    quint64 m_wantedKey = 0;
    std::vector<std::unique_ptr<QTextLayout>> m_lines;
    std::vector<int> m_lineStarts;
    qreal m_maxLineWidth = 0;
    QScrollBar *m_hbar = nullptr;
    QTimer m_throttle;
    QElapsedTimer m_lastRequest;
    bool m_copyHovered = false;
    int m_selStart = 0;
    int m_selEnd = 0;
};

} // namespace kv
