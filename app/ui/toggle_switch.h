#pragma once
#include "kv_export.h"

#include <QAbstractButton>

namespace kv {

// The painted on/off switch of settings rows: a rounded track, accent when on, with a round knob.
// Checkable; a click or Space toggles it and emits toggled / clicked as any button does.
class KV_APP_EXPORT ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

} // namespace kv
