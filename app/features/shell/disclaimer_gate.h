#pragma once
#include "core/state/disclaimer_policy.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QWidget>

namespace kv {

// Shows its child and, until the current disclaimer version was accepted, the disclaimer over it
// (only "Quit" or "I understand and accept" close it). Once it was accepted, asks about update
// checks once per run.
class KV_APP_EXPORT DisclaimerGate : public QWidget {
    Q_OBJECT
public:
    explicit DisclaimerGate(QWidget *child, QWidget *parent = nullptr);
    [[nodiscard]] QWidget *child() const { return m_child; }

private:
    // Runs for every settings map the gate sees.
    void settingsChanged();

    QWidget *m_child;
    bool m_disclaimerScheduled = false;
    bool m_updatesScheduled = false;
};

// Shows the disclaimer in context's window; completes when it closes. With mustAccept it can only
// be accepted (which stores the version) or answered by quitting; otherwise "Close", Escape and
// a click beside it close it.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showDisclaimer(QWidget *context, bool mustAccept = false);

} // namespace kv
