#pragma once
#include "kv_export.h"

#include <QColor>
#include <QWidget>

namespace kv {

// The used-memory fill colour for a used fraction.
[[nodiscard]] KV_APP_EXPORT QColor usedMemoryColor(double fraction);

// The used and wired fractions of the memory bar.
class KV_APP_EXPORT MemoryBar : public QWidget {
public:
    MemoryBar(double used, double wired, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    double m_used, m_wired;
};

} // namespace kv
