#pragma once
#include "kv_export.h"

#include <QTextEdit>

namespace kv {

// The composer's text field. Return or Enter without Shift asks to send (whatever other modifier
// is down), Shift+Return inserts a newline; held keys never repeat a send or a paste, and nothing is
// sent while an input method is composing. Ctrl+V, Shift+Insert and the context menu's Paste ask the
// composer to paste (files, then an image, then text); other insertions, such as the middle button's
// selection, take plain text only. Drops are left to the chat screen around it.
class KV_APP_EXPORT ComposerField : public QTextEdit {
    Q_OBJECT
public:
    explicit ComposerField(QWidget *parent = nullptr);

    // The text as typed, lines joined by "\n".
    [[nodiscard]] QString text() const;
    void setText(const QString &text); // caret at the end
    void clearText();
    // Replaces the selection (or inserts at the caret) and leaves the caret after the text.
    void insertText(const QString &text);
    [[nodiscard]] bool composing() const { return m_composing; }

    // One text line, and the height that shows lines of text (1 to 10; beyond that it scrolls).
    [[nodiscard]] qreal lineHeight() const;
    [[nodiscard]] int heightFor(int lines) const;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

Q_SIGNALS:
    void sendRequested();
    void pasteRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyLineFormat();
    void fitHeight();

    bool m_composing = false;
};

} // namespace kv
