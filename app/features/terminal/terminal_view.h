#pragma once
#include "kv_export.h"
#include "core/terminal/terminal_session.h"
#include "features/terminal/terminal_theme.h"

#include <QAbstractScrollArea>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QMenu;

namespace kv {

// A buffer position: line (scroll-back first, then the screen) and cell column.
struct KV_APP_EXPORT TerminalCell {
    int line = 0;
    int column = 0;
    friend bool operator==(const TerminalCell &, const TerminalCell &) = default;
    friend auto operator<=>(const TerminalCell &, const TerminalCell &) = default;
};

// Paints one session's model as cells and hands keys to its shell. Output only marks the view
// dirty; it repaints on a ~16 ms timer, however many chunks arrived. Tab stays with the shell;
// Ctrl+Shift+C and Ctrl+Shift+V copy and paste, every other Ctrl key without Shift goes to the shell.
class KV_APP_EXPORT TerminalView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kPadX = 12;
    static constexpr int kPadY = 8;
    static constexpr qreal kFontPx = 12.5;
    static constexpr qreal kLineHeight = 1.2;
    static constexpr int kClickSlop = 4;       // px a press may move and still be a click
    static constexpr int kClickMaxMs = 400;    // ms a press may last and still be a click

    explicit TerminalView(QWidget *parent = nullptr);

    void setSession(std::shared_ptr<TerminalSession> session);
    [[nodiscard]] TerminalSession *session() const { return m_session.get(); }

    // The cell under a point of the viewport; none before the view is laid out.
    [[nodiscard]] std::optional<TerminalCell> cellAt(QPointF viewportPos) const;
    [[nodiscard]] QPointF pointOf(TerminalCell cell) const; // the cell's centre in the viewport
    [[nodiscard]] std::optional<QString> linkAtCell(TerminalCell cell) const;

    [[nodiscard]] std::optional<QString> selectedText() const;
    void setSelection(TerminalCell from, TerminalCell to); // to exclusive
    void clearSelection();
    void selectAll();
    void copySelection();
    void pasteFromClipboard();
    void openLink(const QString &link);

    // The context menu for a point of the viewport; the caller shows it. Acts only while the view lives.
    [[nodiscard]] QMenu *contextMenuAt(QPointF viewportPos);

    [[nodiscard]] QSizeF cellSize() const { return m_cell; }
    [[nodiscard]] int topLine() const;
    // Milliseconds, for telling a click from a press held down.
    std::function<qint64()> clock;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void scrollContentsBy(int dx, int dy) override;
    bool event(QEvent *event) override;

private:
    void outputArrived();
    void refresh();
    void syncScrollBar();
    void fitModel();
    void sendText(const QString &text, int modifiers);
    void paintLine(QPainter &p, int line, qreal y);

    std::shared_ptr<TerminalSession> m_session;
    QMetaObject::Connection m_updates;
    TerminalTheme m_theme;
    QFont m_font;
    QFont m_boldFont;
    QSizeF m_cell;
    qreal m_ascent = 0;
    QTimer m_paintTimer;
    bool m_followEnd = true;
    bool m_fitPending = false;
    std::optional<TerminalCell> m_selStart;
    std::optional<TerminalCell> m_selEnd;
    std::optional<TerminalCell> m_dragAnchor;
    std::optional<QPointF> m_pressPos;
    qint64 m_pressTime = 0;
};

} // namespace kv
