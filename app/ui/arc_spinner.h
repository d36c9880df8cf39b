#pragma once
#include "kv_export.h"

#include <QTimer>
#include <QWidget>

namespace kv {

// A three-quarter arc in the accent colour that turns while it is shown.
class KV_APP_EXPORT ArcSpinner : public QWidget {
public:
    explicit ArcSpinner(qreal penWidth = 2, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer m_timer;
    qreal m_penWidth;
    int m_angle = 0;
};

} // namespace kv
