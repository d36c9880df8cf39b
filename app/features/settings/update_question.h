#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

class QWidget;

namespace kv {

// Asks once whether updates should be checked automatically: only when the host has an updater
// that never asked and context is still there. Never fails for its caller.
KV_APP_EXPORT QCoro::Task<> maybeAskAboutUpdates(QWidget *context);

// Asks a view to open the question; a view that listens with itself as the connection's context
// is asked only while it lives, and leaves answer empty otherwise.
class KV_APP_EXPORT UpdateQuestionOpener : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void open(std::optional<QCoro::Task<bool>> *answer);
};

} // namespace kv
