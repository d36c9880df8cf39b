#pragma once
#include "kv_export.h"

#include <QString>
#include <QWidget>

namespace kv {

// The painted bar: the message on the container surface, wrapped at 560 px.
class KV_APP_EXPORT SnackBar : public QWidget {
    Q_OBJECT
public:
    SnackBar(const QString &message, QWidget *layer);
    [[nodiscard]] QString message() const { return m_message; }
    void place(); // centred, 24 px above the foot of the layer

    static constexpr int kShowMs = 4000;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] QRect textRect(int width) const;

    QString m_message;
};

// A floating message at the foot of context's window, above any dialog, for four seconds.
// It replaces the snack bar already showing in that window. Without a window it does nothing.
KV_APP_EXPORT void showSnackBar(QWidget *context, const QString &message);

// Removes the snack bars of context's window at once.
KV_APP_EXPORT void removeSnackBars(QWidget *context);

// The snack bar showing in context's window, or null.
[[nodiscard]] KV_APP_EXPORT SnackBar *currentSnackBar(QWidget *context);

} // namespace kv
