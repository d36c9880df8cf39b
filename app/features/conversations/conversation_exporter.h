#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

namespace kv {

// One stored conversation as a readable Markdown transcript or a "korvane/conversation" JSON
// document, and the file name to propose for it. Times are written in the local time zone.
class KV_APP_EXPORT ConversationExporter {
public:
    using AttachmentsByMessage = QMap<QString, QList<Attachment>>;

    // The creation date and a slug of the title: "2025-03-01-fix-the-build-step-2".
    [[nodiscard]] static QString fileStem(const Conversation &conversation);
    [[nodiscard]] static QString markdown(const AttachmentsByMessage &attachments, const Conversation &conversation,
                                          const QList<Message> &messages, const QString &profileName);
    [[nodiscard]] static QString json(const AttachmentsByMessage &attachments, const Conversation &conversation,
                                      const QList<Message> &messages, const QString &profileName,
                                      const QDateTime &exportedAt = QDateTime::currentDateTime());
};

} // namespace kv
