#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QVariant>

namespace kv {

// How a dialog may be dismissed. Dismissing gives a null result.
struct KV_APP_EXPORT DialogOptions {
    bool closeOnOutsideClick = true;
    bool closeOnEscape = true;
    QColor veil = QColor(0, 0, 0, 138); // black at 54 %
    QSize room = QSize(24, 24);         // least space between the card and the window's sides, top and bottom
};

// The card of an in-window dialog: the raised surface with its border and 16 px corners.
// Put the content in its layout and call finish() to close it with a result.
class KV_APP_EXPORT DialogCard : public QFrame {
    Q_OBJECT
public:
    explicit DialogCard(QWidget *parent = nullptr);

    // Closes the dialog; the awaiting opener gets result. Later calls do nothing.
    void finish(QVariant result = {});
    [[nodiscard]] bool isFinished() const { return m_finished; }
    // While false, Escape and a click outside leave the card open whatever its options say
    // (a card with work running that must end through its own buttons).
    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    [[nodiscard]] bool isDismissible() const { return m_dismissible; }

Q_SIGNALS:
    void finished(QVariant result);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_finished = false;
    bool m_dismissible = true;
};

// Layers inside one top-level window: dialogs (a veil with a centred card, newest on top) and,
// above them, a layer for toasts and snack bars. Dialogs open asynchronously; nothing blocks.
class KV_APP_EXPORT DialogHost : public QObject {
    Q_OBJECT
public:
    // The host of widget's window, created on first use.
    [[nodiscard]] static DialogHost *of(QWidget *widget);

    // Shows card (the host takes it) and completes with its result when it closes:
    // finish(value), or null when dismissed by Escape, an outside click, or the window going away.
    [[nodiscard]] QCoro::Task<QVariant> open(DialogCard *card, DialogOptions options = {});
    // The same without waiting: listen to card->finished.
    void show(DialogCard *card, DialogOptions options = {});

    [[nodiscard]] int openCount() const;
    [[nodiscard]] DialogCard *topCard() const;
    // The size a card takes in a window of windowSize: its own (a fixed or set size, else its
    // hint within its limits), cut to the room but never below its minimum.
    [[nodiscard]] static QSize cardSize(const DialogCard *card, QSize windowSize, QSize room = DialogOptions().room);
    // Above every dialog; lets mouse input through. Toasts and snack bars live here.
    [[nodiscard]] QWidget *toastLayer() const { return m_toastLayer; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit DialogHost(QWidget *window);
    void layoutLayers();
    void closed(QWidget *veil);

    QWidget *m_window;
    QWidget *m_toastLayer;
    QList<QPointer<QWidget>> m_veils;
};

} // namespace kv
