/*
 * Sends this machine's captured changes to the shared folder and keeps its device record there
 * fresh. exportPending takes the outbox from the database, has readPending attach the current
 * rows, sorts them, writes one change file per entry and then clears the entries that were
 * written. A failure with one entry goes into the report and the rest go on, whereas a failure to
 * create the folders ends the run. Disk work goes through sync::io::run with captured copies,
 * while the coroutines keep using the members after each suspension, so the engine must outlive
 * its tasks.
 */
#include "sync/sync_engine.h"

#include "core/state/attachment_service.h"
#include "data/app_database.h"
#include "sync/sync_failure.h"
#include "sync/sync_file_io.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace kv {

namespace {

using Json = nlohmann::ordered_json;

const QString kLastStamp = QStringLiteral("sync.lastStamp");

// Position in the parents-first table list; a table missing from it gets -1.
int tableRank(const QString &table) { return int(sync::syncedTables().indexOf(table)); }

QString lineOf(const QString &table, const QString &id) { return table + QLatin1Char('/') + id + QStringLiteral(": "); }

} // namespace

// One outbox entry with the row it exports.
struct SyncEngine::Pending {
    SyncOutboxData entry;
    // Starts as the captured op, but readPending may change it; entry keeps the outbox record as
    // it was read, for clearing later.
    QString op;
    // Empty for a delete.
    std::optional<Json> row;

    [[nodiscard]] bool isDelete() const { return op == QLatin1String("delete"); }
};

SyncEngine::SyncEngine(std::shared_ptr<AppDatabase> db, QString folder, QString deviceId, QString deviceName,
                       QString attachmentsDir, DownloadRequest requestDownload, std::shared_ptr<SecretStore> secrets,
                       Clock clock)
    : m_db(std::move(db)), m_folder(std::move(folder)), m_deviceId(std::move(deviceId)),
      m_deviceName(std::move(deviceName)), m_attachmentsDir(std::move(attachmentsDir)),
      m_requestDownload(std::move(requestDownload)), m_secrets(std::move(secrets)), m_clock(std::move(clock))
{
    // With both defaults filled in here, later calls need no test for an empty function.
    if (!m_clock)
        m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!m_requestDownload)
        m_requestDownload = [](QString) -> QCoro::Task<bool> { co_return false; };
}

QCoro::Task<SyncReport> SyncEngine::exportPending()
{
    SyncReport report;
    const QList<SyncOutboxData> outbox = co_await m_db->pendingSyncChanges();
    if (outbox.isEmpty()) {
        // Even with nothing to send, the record's last-seen time moves on.
        co_await touchDevice();
        co_return report;
    }
    const QString outDir = m_folder.deviceChangesDir(m_deviceId);
    auto makeFolders = [outDir, attachments = m_folder.attachmentsDir()] {
        SyncFolder::makePath(outDir);
        SyncFolder::makePath(attachments);
        // io::run keeps the result in an optional, which cannot hold void, so work without a
        // result returns true.
        return true;
    };
    co_await sync::io::run(makeFolders);

    QList<Pending> items = co_await readPending(outbox, &report);
    // Parents before children, so that an import never waits on a row that comes later; deletes
    // after every upsert, children first. Within a table the outbox order stays.
    std::stable_sort(items.begin(), items.end(), [](const Pending &a, const Pending &b) {
        // With upserts and deletes of ranks 0 and 2, the order becomes upsert 0, upsert 2, delete
        // 2, delete 0.
        if (a.isDelete() != b.isDelete())
            return !a.isDelete();
        return a.isDelete() ? tableRank(a.entry.tbl) > tableRank(b.entry.tbl)
                            : tableRank(a.entry.tbl) < tableRank(b.entry.tbl);
    });

    const std::optional<QString> storedStamp = co_await m_db->getSetting(kLastStamp);
    // A missing setting counts as 0, and so does text that is not a number.
    const qint64 lastStamp = storedStamp ? storedStamp->toLongLong() : 0;
    // 0 means that no stamp was taken yet in this run; the first entry to get that far takes it
    // from nextStamp.
    qint64 stamp = 0;
    int counter = 0;
    QList<SyncOutboxData> exported;
    for (const Pending &item : items) {
        const QString line = lineOf(item.entry.tbl, item.entry.rowId);
        QString path;
        QByteArray text;
        try {
            // The attachment goes out before the change file that names it; if the copy throws,
            // that change file is not written.
            if (item.row && item.entry.tbl == QLatin1String("attachments"))
                co_await copyAttachmentOut(QString::fromStdString(item.row->value("stored_path", "")));
            // Names keep rising even when the clock was set back since the last export; within a
            // run the counter keeps files of one millisecond apart.
            stamp = stamp == 0 ? sync::nextStamp(m_clock(), lastStamp) : std::max(m_clock(), stamp);
            path = outDir + QLatin1Char('/') + SyncFolder::changeFileName(stamp, counter, item.entry.tbl, item.entry.rowId);
            text = QByteArray::fromStdString(
                sync::changeDocument(m_deviceId, stamp, item.op, item.entry.tbl, item.entry.rowId, item.row).dump());
        } catch (...) {
            report.errors.append(line + sync::failureText(std::current_exception()));
            continue;
        }
        // Raised before the write, so a failed write uses up its number. An entry that failed
        // above wrote nothing and uses none. The counter does not restart when the stamp moves on.
        ++counter;
        try {
            auto write = [path, text] {
                SyncFolder::writeAtomic(path, text);
                return true;
            };
            co_await sync::io::run(write);
            // Reached only after the file is in place under its final name; failed entries stay
            // out of the list to be cleared.
            exported.append(item.entry);
            ++report.sent;
        } catch (...) {
            report.errors.append(line + sync::failureText(std::current_exception()));
        }
    }
    // Stamps do not fall within a run, so the last one is also the highest. It is stored even if
    // writes failed, which keeps the next run's names above those tried here.
    if (stamp != 0)
        co_await m_db->setSetting(kLastStamp, QString::number(stamp));
    if (!exported.isEmpty())
        co_await m_db->clearSyncChanges(exported);
    co_await touchDevice();
    co_return report;
}

// Pairs each outbox entry with its row as it is now, not as it was when captured. Entries held
// back count as skipped and failing ones as errors; neither kind is returned, so exportPending
// does not clear them.
QCoro::Task<QList<SyncEngine::Pending>> SyncEngine::readPending(QList<SyncOutboxData> outbox, SyncReport *report)
{
    QList<Pending> items;
    QSet<QString> streaming;
    for (const SyncOutboxData &entry : outbox) {
        Pending item{entry, entry.op, std::nullopt};
        try {
            // The id names a file in the shared folder.
            if (!sync::isUuidShaped(entry.rowId))
                throw SyncError(QStringLiteral("the row id is not a UUID"));
            // A captured delete is taken as it stands, without looking for a row.
            if (item.op != QLatin1String("delete")) {
                item.op = QStringLiteral("upsert");
                item.row = co_await m_db->syncRowJson(entry.tbl, entry.rowId);
                if (!item.row) {
                    // The row is gone since the change was captured, so there is nothing left to
                    // send but its removal.
                    item.op = QStringLiteral("delete");
                } else if (entry.tbl == QLatin1String("messages") && item.row->value("status", "") == "streaming") {
                    // Remembered so that the pass after the loop can hold back its attachments.
                    // The reply itself waits until its status is no longer streaming.
                    streaming.insert(entry.rowId);
                    ++report->skipped;
                    continue;
                } else if (entry.tbl == QLatin1String("conversations")) {
                    // A folder bookmark is valid only on the machine that made it.
                    item.row->erase("project_bookmark");
                }
            }
            items.append(item);
        } catch (...) {
            report->errors.append(lineOf(entry.tbl, entry.rowId) + sync::failureText(std::current_exception()));
        }
    }
    // Files a reply produces wait with the reply.
    items.removeIf([&](const Pending &item) {
        // This needs a second pass, because an attachment's entry may stand in the outbox before
        // that of its message. Only messages held back in this same run count.
        const bool waits = item.row && item.entry.tbl == QLatin1String("attachments") &&
                           streaming.contains(QString::fromStdString(item.row->value("message_id", "")));
        if (waits)
            ++report->skipped;
        return waits;
    });
    co_return items;
}

QCoro::Task<> SyncEngine::copyAttachmentOut(QString storedPath)
{
    // Only names of the attachment service's own form become paths.
    if (!AttachmentService::isStoredName(storedPath))
        co_return;
    const QString local = m_attachmentsDir + QLatin1Char('/') + storedPath;
    const QString shared = m_folder.attachmentsDir() + QLatin1Char('/') + storedPath;
    auto copy = [local, shared] {
        // A file already in the shared folder is left as it is. A missing local file is no error:
        // nothing is copied and the change still goes out.
        if (QFileInfo::exists(local) && !QFileInfo::exists(shared))
            SyncFolder::copyAtomic(local, shared);
        return true;
    };
    co_await sync::io::run(copy);
}

// Rewrites this machine's record in the shared folder, creating the folder if needed. The time
// comes straight from the system clock, not from m_clock, which serves the change-file stamps.
QCoro::Task<> SyncEngine::touchDevice()
{
    const QString dir = m_folder.devicesDir();
    const QString path = m_folder.deviceFile(m_deviceId);
    const QByteArray text = QByteArray::fromStdString(
        SyncFolder::deviceRecord(m_deviceId, m_deviceName, QDateTime::currentDateTime()).dump());
    auto write = [dir, path, text] {
        SyncFolder::makePath(dir);
        SyncFolder::writeAtomic(path, text);
        return true;
    };
    co_await sync::io::run(write);
}

QCoro::Task<QList<Json>> SyncEngine::devices()
{
    const QString dir = m_folder.devicesDir();
    auto read = [dir] {
        QList<Json> out;
        // Before any machine has written its record the folder may be missing, which gives an
        // empty list.
        if (!QFileInfo(dir).isDir())
            return out;
        for (const QString &name : SyncFolder::fileNames(dir)) {
            // Also passes over half-written ".json.tmp" files and ".icloud" placeholders, as
            // neither name ends in ".json".
            if (!name.endsWith(QStringLiteral(".json")))
                continue;
            QFile file(dir + QLatin1Char('/') + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            Json record = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
            // Broken JSON comes back discarded, which is no object, so one bad record does not
            // hide the others.
            if (record.is_object())
                out.append(std::move(record));
        }
        return out;
    };
    co_return co_await sync::io::run(read);
}

// Reads a setting that holds a JSON array of texts. A missing setting, broken JSON or another JSON
// kind gives an empty list, and items that are not text are dropped.
QCoro::Task<QStringList> SyncEngine::listSetting(QString key)
{
    const std::optional<QString> stored = co_await m_db->getSetting(key);
    QStringList out;
    if (!stored)
        co_return out;
    const QByteArray bytes = stored->toUtf8();
    const Json list = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!list.is_array())
        co_return out;
    for (const Json &item : list) {
        if (item.is_string())
            out.append(QString::fromStdString(item.get<std::string>()));
    }
    co_return out;
}

QCoro::Task<> SyncEngine::storeListSetting(QString key, QStringList values)
{
    // An empty list is stored as no setting at all, which listSetting reads back as empty.
    if (values.isEmpty()) {
        co_await m_db->deleteSetting(key);
        co_return;
    }
    Json list = Json::array();
    for (const QString &v : values)
        list.push_back(v.toStdString());
    co_await m_db->setSetting(key, QString::fromStdString(list.dump()));
}

} // namespace kv
