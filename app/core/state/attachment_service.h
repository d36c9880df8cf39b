#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace kv {

class NativeBridge;

// A file copied into the attachments folder, held by the composer until its message is sent.
struct KV_APP_EXPORT PendingAttachment {
    QString id;
    QString kind; // "image" or "file"
    QString name;
    QString mime;
    qint64 sizeBytes = 0;
    QString storedPath; // the stored name, relative to the attachments folder
    QString path;       // absolute path of the stored file
    std::optional<QString> extractedText;
    bool truncated = false;
    std::optional<QString> error; // why no text could be read

    [[nodiscard]] bool isImage() const { return kind == QLatin1String("image"); }
    friend bool operator==(const PendingAttachment &, const PendingAttachment &) = default;
};

// Owns the stored copies of attached files: <attachments folder>/<uuid>[.<ext>].
// Stored names come back from the database and from other machines through sync, so only names of this
// service's own form are ever turned into paths; any other name counts as a missing file.
class KV_APP_EXPORT AttachmentService {
public:
    static constexpr qint64 maxFileBytes = 50LL * 1024 * 1024;

    explicit AttachmentService(std::shared_ptr<NativeBridge> bridge);

    // The attachments folder, created on first use. Throws std::runtime_error when it cannot be created.
    [[nodiscard]] QString rootDir();
    // The absolute path of a stored name; no value for a name that is not of the service's own form.
    [[nodiscard]] std::optional<QString> absolutePath(const QString &storedName);
    // Whether a name is of the form the service stores: a UUID, optionally a dot and 1-16 of [a-z0-9].
    [[nodiscard]] static bool isStoredName(const QString &storedName);

    // Copies a file from disk. Throws std::invalid_argument ("<name> is larger than 50 MB.") over the limit,
    // std::runtime_error when the file cannot be read or stored.
    [[nodiscard]] QCoro::Task<PendingAttachment> importFile(QString path);
    // Stores content held in memory; with `extract`, documents get their text read once, here.
    [[nodiscard]] QCoro::Task<PendingAttachment> importBytes(QByteArray bytes, QString name, bool extract = true);
    // Deletes a stored file; a missing file (or a foreign name) is not an error.
    QCoro::Task<void> deleteStored(QString storedName);

private:
    struct Text {
        std::optional<QString> text;
        bool truncated = false;
        std::optional<QString> error;
    };
    [[nodiscard]] QCoro::Task<Text> extractText(QByteArray bytes, QString ext, QString absolute);

    std::shared_ptr<NativeBridge> m_bridge;
    QString m_root;
};

extern KV_APP_EXPORT const Provider<std::shared_ptr<AttachmentService>> attachmentServiceProvider;

} // namespace kv
