#pragma once
#include "kv_export.h"
#include "core/terminal/terminal_session.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;

namespace kv {

class IconButton;
class TerminalView;

// The strip above the pane that resizes it: dragging up makes the pane taller.
class KV_APP_EXPORT TerminalHandle : public QWidget {
    Q_OBJECT
public:
    explicit TerminalHandle(QWidget *parent = nullptr);
    [[nodiscard]] bool isActive() const { return m_hover || m_dragging; }
    // The middle line as painted now: it moves between the rest and the active look over 120 ms.
    [[nodiscard]] QColor lineColor() const;
    [[nodiscard]] int lineThickness() const;

Q_SIGNALS:
    void dragged(double dy); // downwards positive
    void dragEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void settle(); // starts the move towards the look of the current state

    bool m_hover = false;
    bool m_dragging = false;
    double m_lastY = 0;
    qreal m_active = 0; // 0 the rest look, 1 the active look
    QVariantAnimation *m_look;
};

// One conversation's terminal inside the chat screen: handle, toolbar and the shell's view, or
// "Starting shell…" until the session is there, or why it could not start. Hiding the pane drops
// this widget, never the session.
class KV_APP_EXPORT TerminalPaneView : public QWidget {
    Q_OBJECT
public:
    explicit TerminalPaneView(QString conversationId, QWidget *parent = nullptr);

    [[nodiscard]] const QString &conversationId() const { return m_conversationId; }
    [[nodiscard]] TerminalSession *session() const { return m_session.get(); }
    [[nodiscard]] TerminalView *terminalView() const { return m_view; }
    [[nodiscard]] TerminalHandle *handle() const { return m_handle; }
    [[nodiscard]] QString statusText() const; // shown instead of the terminal, or empty
    [[nodiscard]] QString toolbarLabel() const;
    [[nodiscard]] QString folderLabel() const;
    [[nodiscard]] QPushButton *restartButton() const { return m_restart; }
    [[nodiscard]] IconButton *clearButton() const { return m_clear; }
    [[nodiscard]] IconButton *maximiseButton() const { return m_maximise; }
    [[nodiscard]] IconButton *hideButton() const { return m_hide; }
    [[nodiscard]] IconButton *closeButton() const { return m_close; }

    void setMaximized(bool maximized);
    [[nodiscard]] bool isMaximized() const { return m_maximized; }
    // The height while not maximised: the dragged height, else the stored one, within 120..800.
    [[nodiscard]] double paneHeight() const;
    [[nodiscard]] std::optional<double> dragHeight() const { return m_dragHeight; }

    void dragBy(double dy);
    void endDrag();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void open();
    void opened(std::shared_ptr<TerminalSession> session);
    void failed(const QString &reason);
    void followExit();
    void applyHeight(bool animate);
    void placeRestart();

    QString m_conversationId;
    std::shared_ptr<TerminalSession> m_session;
    bool m_maximized = false;
    std::optional<double> m_dragHeight;
    TerminalHandle *m_handle;
    QWidget *m_toolbar;
    QLabel *m_label;
    QLabel *m_folder;
    IconButton *m_clear;
    IconButton *m_maximise;
    IconButton *m_hide;
    IconButton *m_close;
    QStackedWidget *m_body;
    QLabel *m_status;
    TerminalView *m_view;
    QPushButton *m_restart;
    QVariantAnimation *m_heightAnimation;
};

} // namespace kv
