/*
 * Copies files and in-memory content into one folder under generated names and describes each copy
 * for the composer. importFile reads the source and passes its bytes to importBytes, which writes
 * the copy, works out its type and, for documents, has extractText read the text. Reading, writing
 * and the built-in parsing run on the tool pool, whose helpers hand errors back as values. The
 * coroutines turn read and write errors into exceptions, while a failed extraction ends up in the
 * attachment's error field.
 */
#include "core/state/attachment_service.h"

#include "core/async/work_pool.h"
#include "core/platform/native_bridge.h"
#include "core/formats/text_extract.h"
#include "data/row_id.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent>

#include <stdexcept>

#include <unistd.h>

namespace kv {

namespace {

const QString kNoText = QStringLiteral("Could not read text from this file type.");
const QString kExtractFailed = QStringLiteral("Text extraction failed: ");

// The extension as stored: after the last dot (not a leading one), lower case, only [a-z0-9], at most 16.
QString storedExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers both a name without a dot (-1) and one such as .profile (0).
    if (dot <= 0)
        return {};
    QString ext;
    for (const QChar c : name.mid(dot + 1).toLower()) {
        // Dropped characters do not end the extension: "scan.P-DF" gives "pdf". Together with the
        // limit of 16 this keeps the result within the pattern of isStoredName.
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            ext.append(c);
    }
    return ext.left(16);
}

// Prefers a type recognised from the content, then the one registered for the extension, then an
// image type built from the extension, and last the generic binary type.
QString mimeFor(const QByteArray &bytes, const QString &ext)
{
    const QMimeDatabase db;
    // Content signatures only: the database's own fallbacks (text/plain for text-looking bytes,
    // octet-stream) would hide the extension lookup below.
    QMimeType byContent = db.mimeTypeForData(bytes.left(64));
    if (!byContent.isValid() || byContent.isDefault() || byContent.name() == QLatin1String("text/plain"))
        byContent = QMimeType();
    QMimeType byName;
    if (!ext.isEmpty()) {
        // The lookup wants a file name, so the extension is put on a dummy one.
        const QList<QMimeType> candidates = db.mimeTypesForFileName(QStringLiteral("x.") + ext);
        if (!candidates.isEmpty())
            byName = candidates.first();
    }
    // A container signature (a docx is a ZIP) gives way to the more specific type its extension names.
    if (byContent.isValid() && !(byName.isValid() && byName.inherits(byContent.name())))
        return byContent.name();
    if (byName.isValid())
        return byName.name();
    if (TextExtract::isImage(ext))
        return QStringLiteral("image/") + ext;
    return QStringLiteral("application/octet-stream");
}

struct Stored {
    QString error; // empty on success
    QString mime;
};

// Writes the copy (never over an existing file) and syncs it to disk; runs on a worker thread.
Stored store(const QString &absolute, const QByteArray &bytes, const QString &ext)
{
    QFile file(absolute);
    // NewOnly makes the open fail when the file exists, so the removal further down can only hit a
    // file created by this call.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return {file.errorString(), {}};
    // flush() hands Qt's buffer to the system and fsync() then waits for the disk, so the order
    // matters. A short write counts as a failure too.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        // Taken before close() and remove(), which can replace the error text.
        const QString error = file.errorString();
        file.close();
        file.remove();
        return {error, {}};
    }
    file.close();
    return {{}, mimeFor(bytes, ext)};
}

struct Read {
    QString error;
    QByteArray bytes;
};

// Runs on a worker thread and returns errors as text, which importFile rethrows.
Read readSource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {file.errorString(), {}};
    // One byte more than the limit tells a file that grew after its size was checked.
    QByteArray bytes = file.read(AttachmentService::maxFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {file.errorString(), {}};
    return {{}, bytes};
}

// At most one of the two is set; with neither, no reader could handle the file and extractText
// reports kNoText.
struct Extracted {
    std::optional<ExtractedText> text;
    std::optional<QString> failure;
};

// Turns a std::exception from a reader into a failure value, so a damaged document costs the
// attachment its text but not the import.
template <typename Reader>
Extracted runReader(Reader reader)
{
    try {
        return {reader(), std::nullopt};
    } catch (const std::exception &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

[[noreturn]] void tooLarge(const QString &name)
{
    throw std::invalid_argument((name + QStringLiteral(" is larger than 50 MB.")).toStdString());
}

} // namespace

AttachmentService::AttachmentService(std::shared_ptr<NativeBridge> bridge) : m_bridge(std::move(bridge)) {}

bool AttachmentService::isStoredName(const QString &storedName)
{
    // \A and \z tie the pattern to the whole string; $ would also accept a trailing newline. No
    // slash can match, so the joined path stays directly inside the attachments folder.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f-]{36}(\\.[a-z0-9]{1,16})?\\z"));
    return pattern.match(storedName).hasMatch();
}

QString AttachmentService::rootDir()
{
    if (!m_root.isEmpty())
        return m_root;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        throw std::runtime_error("no application data folder");
    const QString root = base + QStringLiteral("/attachments");
    if (!QDir().mkpath(root))
        throw std::runtime_error(("Could not create " + root).toStdString());
    // Remembered only after mkpath succeeded, so a failed attempt is repeated on the next call.
    m_root = root;
    return m_root;
}

std::optional<QString> AttachmentService::absolutePath(const QString &storedName)
{
    if (!isStoredName(storedName))
        return std::nullopt;
    return rootDir() + QLatin1Char('/') + storedName;
}

QCoro::Task<PendingAttachment> AttachmentService::importFile(QString path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // Spares reading a file already known to be too large. A missing file passes here and gets its
    // error from readSource.
    if (info.exists() && info.size() > maxFileBytes)
        tooLarge(name);
    const Read read = co_await QtConcurrent::run(toolPool(), readSource, path);
    if (!read.error.isEmpty())
        throw std::runtime_error(read.error.toStdString());
    if (read.bytes.size() > maxFileBytes)
        tooLarge(name);
    co_return co_await importBytes(read.bytes, name, true);
}

QCoro::Task<PendingAttachment> AttachmentService::importBytes(QByteArray bytes, QString name, bool extract)
{
    // The id names both the attachment and its file: id plus ".pdf" for a PDF, the bare id when
    // the name has no usable extension.
    const QString id = newRowId();
    const QString ext = storedExtension(name);
    const QString storedName = ext.isEmpty() ? id : id + QLatin1Char('.') + ext;
    // The folder is resolved here and not in the worker, so m_root is not touched from the pool.
    const QString absolute = rootDir() + QLatin1Char('/') + storedName;

    const Stored stored = co_await QtConcurrent::run(toolPool(), store, absolute, bytes, ext);
    if (!stored.error.isEmpty())
        throw std::runtime_error(stored.error.toStdString());

    PendingAttachment p;
    p.id = id;
    // Either sign is enough: an image type found in the content or an image extension. The type is
    // tested first, so a PNG named notes.txt is still an image.
    p.kind = stored.mime.startsWith(QLatin1String("image/")) || TextExtract::isImage(ext) ? QStringLiteral("image")
                                                                                          : QStringLiteral("file");
    p.name = name;
    p.mime = stored.mime;
    p.sizeBytes = bytes.size();
    p.storedPath = storedName;
    p.path = absolute;
    // For images, and when extract is false, the text fields keep their defaults, so an empty
    // error does not mean that text was read.
    if (p.kind == QLatin1String("file") && extract) {
        const Text text = co_await extractText(bytes, ext, absolute);
        p.extractedText = text.text;
        p.truncated = text.truncated;
        p.error = text.error;
    }
    co_return p;
}

// Extensions that need the native reader go to the bridge with the stored file's path, so the copy
// must be on disk by then; the others are parsed from the bytes on the pool. Failures come back in
// Text::error and not as exceptions when they derive from std::exception.
QCoro::Task<AttachmentService::Text> AttachmentService::extractText(QByteArray bytes, QString ext, QString absolute)
{
    Extracted result;
    if (TextExtract::needsNative(ext)) {
        std::optional<QString> native;
        try {
            if (m_bridge)
                native = co_await m_bridge->extractText(absolute);
        } catch (const std::exception &e) {
            result.failure = QString::fromUtf8(e.what());
        }
        // The built-in docx reader steps in when there is no bridge or it returned nothing. After
        // a bridge exception the failure stands and is reported.
        if (native)
            result.text = ExtractedText{*native, false};
        else if (!result.failure && ext == QLatin1String("docx")) {
            // The outer lambda owns a copy of the bytes for the worker. The inner one may refer to
            // that copy because runReader calls it before returning.
            const auto readDocx = [bytes] { return runReader([&] { return TextExtract::docx(bytes); }); };
            result = co_await QtConcurrent::run(toolPool(), readDocx);
        }
    } else {
        const auto read = [bytes, ext] { return runReader([&] { return TextExtract::extract(ext, bytes); }); };
        result = co_await QtConcurrent::run(toolPool(), read);
    }
    if (result.failure)
        co_return Text{std::nullopt, false, kExtractFailed + *result.failure};
    if (!result.text)
        co_return Text{std::nullopt, false, kNoText};
    // Limits the length of the text; the truncated flag tells the composer that the end is
    // missing.
    const ExtractedText clamped = result.text->clamp();
    co_return Text{clamped.text, clamped.truncated, std::nullopt};
}

QCoro::Task<void> AttachmentService::deleteStored(QString storedName)
{
    const std::optional<QString> absolute = absolutePath(storedName);
    if (!absolute)
        co_return;
    QFile file(*absolute);
    // Testing for existence first lets a file that is already gone count as deleted, while a
    // failed removal still throws.
    if (file.exists() && !file.remove())
        throw std::runtime_error(file.errorString().toStdString());
}

const Provider<std::shared_ptr<AttachmentService>> attachmentServiceProvider{
    [](Ref ref) { return std::make_shared<AttachmentService>(ref.watch(nativeBridgeProvider)); },
    QStringLiteral("attachmentServiceProvider")};

} // namespace kv
