#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kv {

class AttachmentService;
class NativeBridge;

// The system save dialog: asks where to save (titled `title`, proposing `suggestedName`, hinting
// `mime`), writes bytes there and gives the chosen path; none when cancelled or not written.
using SaveFileDialog = std::function<QCoro::Task<std::optional<QString>>(QWidget *context, QByteArray bytes,
                                                                         QString suggestedName, QString mime,
                                                                         QString title)>;

// What the attachment views may do with stored files. Stored names come from the database and from other
// machines through sync, so every path is confined to the attachments folder first: a name that does not
// resolve to a file inside it is never read, opened, revealed or saved.
class KV_APP_EXPORT AttachmentFiles {
public:
    AttachmentFiles(std::shared_ptr<AttachmentService> service, std::shared_ptr<NativeBridge> bridge,
                    SaveFileDialog saveDialog);

    // The service, bridge and save dialog of the running application.
    [[nodiscard]] static std::shared_ptr<AttachmentFiles> fromProviders();

    // The absolute path a stored name stands for, when the service accepts the name at all.
    [[nodiscard]] std::optional<QString> absolutePath(const QString &storedPath) const;
    // The real file behind a stored name, when it exists inside the attachments folder.
    [[nodiscard]] std::optional<QString> confined(const QString &storedPath) const;

    // Failures are not reported; an unconfined name does nothing.
    QCoro::Task<void> open(QString storedPath);
    QCoro::Task<void> reveal(QString storedPath);
    // Reads the stored file off the UI thread and offers it to the save dialog. The chosen path, or none
    // when the file could not be read or the dialog was cancelled.
    [[nodiscard]] QCoro::Task<std::optional<QString>> save(QWidget *context, QString storedPath, QString name,
                                                           QString mime);

    // QFileDialog, then an atomic write of the bytes.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> systemSaveDialog(QWidget *context, QByteArray bytes,
                                                                              QString suggestedName, QString mime,
                                                                              QString title);
    // Writes the whole file or leaves what was there untouched.
    [[nodiscard]] static bool writeFile(const QString &path, const QByteArray &bytes);

private:
    std::shared_ptr<AttachmentService> m_service;
    std::shared_ptr<NativeBridge> m_bridge;
    SaveFileDialog m_saveDialog;
};

} // namespace kv
