#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

namespace kv {

class ChatController;

// The chat menu's "Wrap up: save summary to notes": "Saving notes…", the controller's wrap-up of
// the conversation, then "Saved <topics>", "Nothing new to save" or "Could not save notes: <why>".
// The toasts after the wait show only while anchor is still on screen. Gives the topics saved,
// in order (empty when nothing was saved or the wrap-up failed); never throws.
KV_APP_EXPORT QCoro::Task<QStringList> runWrapUp(QWidget *anchor, ChatController &controller, QString conversationId);

// Tells how a wrap-up ended; whoever listens with itself as the connection's context hears it only
// while it lives.
class KV_APP_EXPORT WrapUpNotice : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished(const QString &message);
};

} // namespace kv
