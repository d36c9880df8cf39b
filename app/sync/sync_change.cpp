/*
 * Turns row changes into JSON documents for other machines, and turns incoming documents back into
 * checked changes. changeDocument builds the outgoing form; parseChange takes an incoming one
 * apart and hands an upsert's row to checkedRow, which rebuilds it in the table's column order.
 * Where two versions of a row meet, incomingWins decides by version and, on a tie, by
 * comparableText. No mutable state is shared between the functions.
 */
#include "sync/sync_change.h"

#include "core/state/attachment_service.h"
#include "data/change_capture_schema.h"
#include "data/records.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace kv::sync {

namespace {

using Json = nlohmann::ordered_json;

const QString kProjectBookmark = QStringLiteral("project_bookmark");

[[noreturn]] void refuse(const QString &why) { throw SyncRefused(why); }

// Callers test is_string first: on any other kind get throws the JSON library's own type error,
// not a SyncRefused.
QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

// The incoming row in the table's column order, every key and value checked.
Json checkedRow(const TableSpec &table, const QString &id, const Json &row)
{
    if (!row.is_object())
        refuse(QStringLiteral("row missing"));
    for (auto it = row.begin(); it != row.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (!table.column(key))
            refuse(QStringLiteral("unknown column %1 of %2").arg(key, table.sqlName()));
        // Null, text, numbers and booleans pass; nested values have no place in a column.
        if (it.value().is_object() || it.value().is_array() || it.value().is_discarded())
            refuse(QStringLiteral("column %1 holds no plain value").arg(key));
    }
    const auto rowId = row.find("id");
    if (rowId == row.end() || !rowId->is_string() || text(*rowId) != id)
        refuse(QStringLiteral("the row's id is not the change's id"));

    Json ordered = Json::object();
    for (const ColumnSpec &column : table) {
        const QString name = QString::fromLatin1(column.sql);
        // A folder bookmark is only valid on the machine that made it.
        if (name == kProjectBookmark)
            continue;
        const auto it = row.find(column.sql);
        // An absent column stays absent; it is not filled in as null.
        if (it == row.end())
            continue;
        // True becomes 1 and false 0. comparableText works on dumped text, where true and 1 would
        // make equal rows differ.
        ordered[column.sql] = it->is_boolean() ? Json(it->get<bool>() ? 1 : 0) : *it;
    }
    if (table.sqlName() == QLatin1String("attachments")) {
        const auto stored = ordered.find("stored_path");
        // A row without stored_path passes, but one holding null or a number there is refused.
        if (stored != ordered.end() && (!stored->is_string() || !AttachmentService::isStoredName(text(*stored))))
            refuse(QStringLiteral("refused stored path"));
    }
    return ordered;
}

} // namespace

const QStringList &syncedTables() { return change_capture::syncedTables(); }

bool isSyncedTable(const QString &table) { return syncedTables().contains(table); }

bool isUuidShaped(const QString &text)
{
    // \A and \z pin the whole text; $ would also accept a newline after the last digit.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    return pattern.match(text).hasMatch();
}

Json changeDocument(const QString &deviceId, qint64 ts, const QString &op, const QString &table, const QString &id,
                    const std::optional<Json> &row)
{
    Json doc = Json::object();
    doc["v"] = 1;
    doc["device"] = deviceId.toStdString();
    doc["ts"] = ts;
    doc["op"] = op.toStdString();
    doc["table"] = table.toStdString();
    doc["id"] = id.toStdString();
    // Without a row the key is left out altogether, not written as null.
    if (row)
        doc["row"] = *row;
    return doc;
}

std::optional<SyncChange> parseChange(const QByteArray &bytes)
{
    // The last argument turns parse exceptions off, so broken text comes back as a discarded
    // value.
    const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (doc.is_discarded())
        throw SyncError(QStringLiteral("not a JSON text"));
    if (!doc.is_object())
        refuse(QStringLiteral("not a JSON object"));
    const auto table = doc.find("table");
    const auto id = doc.find("id");
    if (table == doc.end() || !table->is_string())
        refuse(QStringLiteral("table is not text"));
    if (id == doc.end() || !id->is_string())
        refuse(QStringLiteral("id is not text"));

    SyncChange change;
    change.table = text(*table);
    change.id = text(*id);
    // Tested before the id's shape and the op, so a change to a table that does not sync is passed
    // over even when its op is unknown too.
    if (!isSyncedTable(change.table))
        return std::nullopt;
    if (!isUuidShaped(change.id))
        refuse(QStringLiteral("id is not a UUID"));
    const auto op = doc.find("op");
    if (op == doc.end() || !op->is_string() || (text(*op) != QLatin1String("upsert") && text(*op) != QLatin1String("delete")))
        refuse(QStringLiteral("op is neither upsert nor delete"));
    change.op = text(*op);
    // A delete needs no row: one that is present is not looked at, and change.row stays null.
    if (change.isDelete())
        return change;
    const auto row = doc.find("row");
    if (row == doc.end())
        refuse(QStringLiteral("row missing"));
    // The spec is dereferenced unchecked, so each synced table must also be known to tableNamed.
    change.row = checkedRow(*tableNamed(change.table), change.id, *row);
    return change;
}

std::string comparableText(const QString &table, const Json &row)
{
    Json out = Json::object();
    const TableSpec *spec = tableNamed(table);
    // Without a spec there is no column order to apply, so the row's own key order counts.
    if (!spec)
        return row.dump();
    for (const ColumnSpec &column : *spec) {
        if (QLatin1String(column.sql) == kProjectBookmark)
            continue;
        const auto it = row.find(column.sql);
        if (it != row.end())
            out[column.sql] = *it;
    }
    return out.dump();
}

bool incomingWins(const QString &table, const Json &local, qint64 localVersion, const Json &incoming,
                  qint64 incomingVersion)
{
    if (localVersion != incomingVersion)
        return incomingVersion > localVersion;
    // Byte order, not locale order. If two rows differ only in a title, "b" arriving over "a" wins
    // here, while "a" arriving over "b" loses on the other machine, so both keep "b".
    return comparableText(table, incoming) > comparableText(table, local);
}

bool baseUrlHostChanged(const Json &local, const Json &incoming)
{
    const auto before = local.find("base_url");
    const auto after = incoming.find("base_url");
    // A missing or non-text URL on either side counts as no change.
    if (before == local.end() || after == incoming.end() || !before->is_string() || !after->is_string())
        return false;
    // Only the host is compared, without regard to case; a new path alone gives false.
    const QString hostBefore = QUrl(text(*before)).host().toLower();
    const QString hostAfter = QUrl(text(*after)).host().toLower();
    return hostBefore != hostAfter;
}

// With a last stamp of 1000, a clock at 900 or 1000 gives 1001, and a clock at 2000 gives 2000.
qint64 nextStamp(qint64 nowMs, qint64 lastStamp) { return std::max(nowMs, lastStamp + 1); }

} // namespace kv::sync
