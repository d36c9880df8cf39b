#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QKeyEvent;
class QWidget;

namespace kv {

// The window's keyboard shortcuts: one filter on the application sees every key press in the
// window, whichever control has the focus. Presses with exactly an entry's modifiers match; the
// first match acts without being awaited. While the terminal has the focus, plain Ctrl keys are
// the shell's.
class KV_APP_EXPORT AppShortcuts : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QList<int> keys;            // any of these
        Qt::KeyboardModifiers modifiers;
        bool inTerminal = false;    // also while the terminal has the focus
        std::function<void(QWidget *window)> action;
    };

    // Listens while window lives.
    explicit AppShortcuts(QWidget *window);
    ~AppShortcuts() override;

    [[nodiscard]] static const QList<Entry> &entries();
    // Whether the press matched (and its action ran).
    bool handle(QKeyEvent *event, QWidget *focus);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_window;
};

// The "Keyboard shortcuts" dialog, until it is closed.
KV_APP_EXPORT QCoro::Task<> showShortcutsHelp(QWidget *context);
// Its rows: keys as shown and what they do.
[[nodiscard]] KV_APP_EXPORT QList<std::pair<QString, QString>> shortcutsHelpRows();

} // namespace kv
