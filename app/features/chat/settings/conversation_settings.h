#pragma once
#include "data/row_patches.h"
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace kv {

// The one way widgets write a conversation's settings and the app settings they offer beside
// them (composer chips, project chip, chat settings, context dialog, undo of a compaction, the
// composer's pending attachments). Each write runs at once; callers may leave it running. A write
// that fails shows the error's message in a snack bar over the context's window and completes
// with false, so a caller can put its control back; a context gone by then shows nothing.
class KV_APP_EXPORT ConversationSettings {
public:
    explicit ConversationSettings(QWidget *context) : m_context(context) {}

    QCoro::Task<bool> update(QString conversationId, ConversationPatch change) const;
    QCoro::Task<bool> setSetting(QString key, QString value) const;
    QCoro::Task<bool> undoCompaction(QString summaryId) const;

    // Pending attachments: a file that cannot be attached is reported by the chat controller
    // (attachFailed); only a failure of the whole request lands here.
    QCoro::Task<bool> attachPaths(QString conversationId, QStringList paths) const;
    QCoro::Task<bool> attachBytes(QString conversationId, QByteArray bytes, QString name) const;
    QCoro::Task<bool> removePending(QString conversationId, QString attachmentId) const;

private:
    QPointer<QWidget> m_context;
};

} // namespace kv
