#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <chrono>

namespace kv {

// One short confirmation floating near the top of context's window for 1.6 s. A newer toast
// replaces the one on screen at once. Without a window the call does nothing.
KV_APP_EXPORT void showToast(QWidget *context, const QString &message);

// Puts text on the clipboard; "Copied" follows while context is still on screen.
KV_APP_EXPORT void copyToClipboard(QWidget *context, const QString &text);

// The toast now showing anywhere in the process, or null.
[[nodiscard]] KV_APP_EXPORT QWidget *currentToast();

// The painted card: check mark and message on the dialog surface.
class KV_APP_EXPORT ToastCard : public QWidget {
    Q_OBJECT
public:
    ToastCard(const QString &message, QWidget *layer);
    [[nodiscard]] QString message() const { return m_message; }
    [[nodiscard]] QSize sizeHint() const override;
    void place(); // centred, 64 px below the top of the layer

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString m_message;
    qreal m_progress = 0; // entry animation, 0..1 eased
};

} // namespace kv
