// The import half of SyncEngine: other machines' change files applied in name order.
#include "sync/sync_engine.h"

#include "core/state/attachment_service.h"
#include "core/platform/secret_store.h"
#include "data/app_database.h"
#include "data/store_operations.h"
#include "sync/sync_failure.h"
#include "sync/sync_file_io.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>

namespace kv {

namespace {

using Json = nlohmann::ordered_json;

const QString kMissingFiles = QStringLiteral("sync.missingFiles");
const QString kCursorPrefix = QStringLiteral("sync.cursor.");
const QString kParkedPrefix = QStringLiteral("sync.parked.");

// A change whose parent row has not arrived yet: it can apply later.
bool isForeignKeyFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseException &e) {
        return e.sqliteCode() == SQLITE_CONSTRAINT_FOREIGNKEY;
    } catch (...) {
        return false;
    }
}

// The tail every change file of one row shares: "-<table>-<id>.json".
QString rowSuffix(const SyncChange &change)
{
    return QLatin1Char('-') + change.table + QLatin1Char('-') + change.id + QStringLiteral(".json");
}

void sortByCode(QStringList &names)
{
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });
}

void deleteCascade(DbContext &ctx, const QString &table, const QString &id)
{
    const SqlValues binds{id};
    if (table == QLatin1String("profiles")) {
        store::releaseProfileChats(ctx, id);
    } else if (table == QLatin1String("conversations")) {
        // With the agent runs that refer to it, which would otherwise hold it.
        store::deleteConversation(ctx, id);
    } else if (table == QLatin1String("messages")) {
        ctx.execute(QStringLiteral("DELETE FROM attachments WHERE message_id = ?"), binds);
    } else if (table == QLatin1String("agent_runs")) {
        ctx.execute(QStringLiteral("DELETE FROM agent_steps WHERE run_id = ?"), binds);
    }
    change_capture::deleteSyncRow(ctx, table, id);
    for (const QString &t : sync::syncedTables())
        ctx.touch(t);
}

struct UpsertOutcome {
    SyncEngine::Applied applied = SyncEngine::Applied::None;
    bool hostChanged = false;
};

UpsertOutcome applyUpsert(DbContext &ctx, const SyncChange &change)
{
    UpsertOutcome out;
    Json row = change.row;
    const std::optional<Json> local = change_capture::syncRowJson(ctx, change.table, change.id);
    if (local) {
        if (!sync::incomingWins(change.table, *local, AppDatabase::rowVersion(*local), row,
                                AppDatabase::rowVersion(row)))
            return out;
        // The bookmark is this machine's own.
        if (change.table == QLatin1String("conversations"))
            row["project_bookmark"] = local->value("project_bookmark", Json());
        out.hostChanged = change.table == QLatin1String("profiles") && sync::baseUrlHostChanged(*local, row);
    }
    change_capture::upsertSyncRow(ctx, change.table, row);
    out.applied = SyncEngine::Applied::Upsert;
    return out;
}

// What an incoming profile row means for this machine's API key of that profile.
struct KeyCheck {
    bool drop = false;        // the key must go before the row is written
    bool hostChanged = false; // because the row moves the profile to another host
};

KeyCheck profileKeyCheck(DbContext &ctx, const SyncChange &change)
{
    const std::optional<Json> local = change_capture::syncRowJson(ctx, change.table, change.id);
    // A key whose row is gone was kept for a host this machine no longer knows.
    if (!local)
        return {true, false};
    if (!sync::incomingWins(change.table, *local, AppDatabase::rowVersion(*local), change.row,
                            AppDatabase::rowVersion(change.row)))
        return {};
    const bool moved = sync::baseUrlHostChanged(*local, change.row);
    return {moved, moved};
}

} // namespace

QCoro::Task<SyncReport> SyncEngine::importRemote()
{
    SyncReport report;
    co_await touchDevice();
    const QString changes = m_folder.changesDir();
    auto list = [changes] { return SyncFolder::folderNames(changes); };
    const QStringList folders = co_await sync::io::run(list);
    for (const QString &device : folders) {
        if (device != m_deviceId)
            co_await importDevice(device, &report);
    }
    co_await retryMissingFiles(&report);
    co_return report;
}

QCoro::Task<> SyncEngine::importDevice(QString device, SyncReport *report)
{
    const QString cursorKey = kCursorPrefix + device;
    const QString cursor = (co_await m_db->getSetting(cursorKey)).value_or(QString());
    QString newCursor = cursor;
    co_await retryParked(device, report);
    QStringList parked = co_await listSetting(kParkedPrefix + device);
    const QStringList parkedBefore = parked;

    const QString dir = m_folder.deviceChangesDir(device);
    auto list = [dir] { return SyncFolder::fileNames(dir); };
    const QStringList names = co_await sync::io::run(list);
    for (const QString &name : names) {
        const QString path = dir + QLatin1Char('/') + name;
        if (SyncFolder::isPlaceholder(name)) {
            if (SyncFolder::placeholderTarget(name).compare(cursor) > 0) {
                co_await m_requestDownload(path);
                ++report->awaitingDownload;
            }
            continue;
        }
        if (!name.endsWith(QStringLiteral(".json")) || name.compare(cursor) <= 0)
            continue;
        // Nothing is applied behind a newer file that is not here yet.
        if (report->awaitingDownload > 0)
            break;
        std::exception_ptr failure;
        try {
            const std::optional<SyncChange> change = co_await applyFile(path, report);
            // An older change of the same row waiting for its parent is superseded.
            if (change)
                parked.removeIf([suffix = rowSuffix(*change)](const QString &p) { return p.endsWith(suffix); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && isForeignKeyFailure(failure)) {
            // Its parent comes later, from this machine or another: try again at the next run.
            parked.append(name);
        } else if (failure) {
            // Also a file this version refuses: it may be replaced, or come from a newer version
            // that a later build of this one reads. Skipping it would lose the change for good.
            report->errors.append(device + QLatin1Char('/') + name + QStringLiteral(": ") + sync::failureText(failure));
            break;
        }
        newCursor = name;
    }
    if (parked != parkedBefore)
        co_await storeListSetting(kParkedPrefix + device, parked);
    if (newCursor != cursor)
        co_await m_db->setSetting(cursorKey, newCursor);
}

QCoro::Task<> SyncEngine::retryParked(QString device, SyncReport *report)
{
    const QString key = kParkedPrefix + device;
    QStringList parked = co_await listSetting(key);
    if (parked.isEmpty())
        co_return;
    sortByCode(parked);
    QStringList still;
    const QString dir = m_folder.deviceChangesDir(device);
    for (const QString &name : parked) {
        std::exception_ptr failure;
        try {
            (void)co_await applyFile(dir + QLatin1Char('/') + name, report);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        if (!isForeignKeyFailure(failure))
            report->errors.append(device + QLatin1Char('/') + name + QStringLiteral(": ") + sync::failureText(failure));
        still.append(name);
    }
    if (still != parked)
        co_await storeListSetting(key, still);
}

QCoro::Task<std::optional<SyncChange>> SyncEngine::applyFile(QString path, SyncReport *report)
{
    const QByteArray text = co_await sync::io::readFile(path);
    std::optional<SyncChange> change = sync::parseChange(text);
    if (!change)
        co_return change; // a table that does not travel
    const Applied applied = co_await apply(*change, report);
    if (applied == Applied::Upsert)
        ++report->received;
    else if (applied == Applied::Delete)
        ++report->deleted;
    co_return change;
}

QCoro::Task<SyncEngine::Applied> SyncEngine::apply(SyncChange change, SyncReport *report)
{
    // Whoever can write the folder must not be able to send this machine's key to another host:
    // the key of a profile that is deleted, moved to another host or re-created goes before the
    // row changes. When the keyring fails, the row is left as it is and the file is tried again.
    const bool profile = change.table == QLatin1String("profiles") && m_secrets;
    const QString keyName = SecretStore::profileKeyName(change.id);
    if (change.isDelete()) {
        if (profile)
            co_await m_secrets->remove(keyName);
        auto remove = [change](DbContext &ctx) { deleteCascade(ctx, change.table, change.id); };
        co_await m_db->whileImporting(remove);
        co_return Applied::Delete;
    }
    bool keyGone = false;
    if (profile) {
        auto check = [change](DbContext &ctx) { return profileKeyCheck(ctx, change); };
        const KeyCheck key = co_await m_db->run(check);
        if (key.drop) {
            const bool held = key.hostChanged && (co_await m_secrets->read(keyName)).has_value();
            co_await m_secrets->remove(keyName);
            if (held)
                report->errors.append(QStringLiteral("profiles/%1: base URL host changed by another device; the API "
                                                     "key on this device was deleted.")
                                          .arg(change.id));
            keyGone = true;
        }
    }
    // The file first, outside the transaction; parseChange has checked the stored name.
    std::optional<QString> storedPath;
    bool fileHere = true;
    if (change.table == QLatin1String("attachments") && change.row.contains("stored_path")) {
        storedPath = QString::fromStdString(change.row["stored_path"].get<std::string>());
        fileHere = co_await copyAttachmentIn(*storedPath);
    }
    auto write = [change, guarded = profile && !keyGone](DbContext &ctx) {
        const UpsertOutcome outcome = applyUpsert(ctx, change);
        // The local row changed since the check: roll back and decide again at the next run.
        if (guarded && outcome.hostChanged)
            throw SyncError(QStringLiteral("the profile changed while it was applied"));
        return outcome;
    };
    const UpsertOutcome outcome = co_await m_db->whileImporting(write);
    if (outcome.applied != Applied::Upsert)
        co_return outcome.applied;

    if (storedPath && !fileHere) {
        QStringList missing = co_await listSetting(kMissingFiles);
        if (!missing.contains(*storedPath)) {
            missing.append(*storedPath);
            co_await storeListSetting(kMissingFiles, missing);
        }
    }
    co_return Applied::Upsert;
}

QCoro::Task<bool> SyncEngine::copyAttachmentIn(QString storedPath)
{
    if (!AttachmentService::isStoredName(storedPath))
        co_return false;
    const QString local = m_attachmentsDir + QLatin1Char('/') + storedPath;
    const QString shared = m_folder.attachmentsDir() + QLatin1Char('/') + storedPath;
    const QString placeholder = m_folder.attachmentsDir() + QLatin1Char('/') + SyncFolder::placeholderName(storedPath);
    enum State { Here, Absent, Placeholder };
    auto copy = [local, shared, placeholder] {
        if (QFileInfo::exists(local))
            return Here;
        if (QFileInfo::exists(shared)) {
            SyncFolder::copyAtomic(shared, local);
            return Here;
        }
        return QFileInfo::exists(placeholder) ? Placeholder : Absent;
    };
    const State state = co_await sync::io::run(copy);
    if (state == Placeholder)
        (void)co_await m_requestDownload(placeholder);
    co_return state == Here;
}

QCoro::Task<> SyncEngine::retryMissingFiles(SyncReport *report)
{
    const QStringList missing = co_await listSetting(kMissingFiles);
    if (missing.isEmpty())
        co_return;
    // A file whose attachment row has been deleted meanwhile is no longer awaited.
    auto stillUsed = [missing](DbContext &ctx) {
        QStringList used;
        for (const QString &storedPath : missing) {
            const SqlValue n =
                ctx.scalar(QStringLiteral("SELECT count(*) FROM attachments WHERE stored_path = ?"), {storedPath});
            if (std::get<qint64>(n) > 0)
                used.append(storedPath);
        }
        return used;
    };
    const QStringList used = co_await m_db->run(stillUsed);
    QStringList still;
    for (const QString &storedPath : used) {
        if (!AttachmentService::isStoredName(storedPath))
            continue;
        std::exception_ptr failure;
        bool here = false;
        try {
            here = co_await copyAttachmentIn(storedPath);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            report->errors.append(QStringLiteral("attachments/") + storedPath + QStringLiteral(": ") +
                                  sync::failureText(failure));
        if (!here)
            still.append(storedPath);
    }
    // Counted after every device folder, so that a missing file never holds change files back.
    report->awaitingDownload += int(still.size());
    if (still != missing)
        co_await storeListSetting(kMissingFiles, still);
}

} // namespace kv
