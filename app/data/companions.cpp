/*
 * Gives each companion its two outputs: the list of column values to write and a readable text
 * form. Both bodies are generated by one macro that walks the table's column list, so a column
 * added to that list appears in both without further code. Only present members reach the write
 * list, which is how a partial update leaves other columns untouched. The insert factories below
 * fill in the required columns by hand and must be kept in step with the lists.
 */
#include "data/companions.h"

#include "data/records.h"

#include <QStringList>

namespace kv {

namespace {

// Keeps apart a member that was not set, shown as Value.absent(), and one set to null, shown as
// Value(null). The first is left out of a write; the second writes NULL.
template<typename T>
QString memberText(const Value<T> &v)
{
    if (!v.present())
        return QStringLiteral("Value.absent()");
    return QStringLiteral("Value(") + detail::fieldText(v.value()) + QLatin1Char(')');
}

} // namespace

// Relies on cols, out and i of the function it expands in. The increment stands outside the if, so
// i follows the column list even past absent members: with only the first and third set, the
// values point to cols[0] and cols[2]. Moving it inside would pair values with the wrong columns.
#define KV_COLUMNS_FIELD(field, sql, kind, nul, def, ref)            \
    if (field.present())                                             \
        out.push_back(ColumnValue{&cols[i], toSql(field.value())});  \
    ++i;
// The member's name is turned into text, so a member x holding 3 gives "x: Value(3)".
#define KV_COMPANION_TEXT(field, sql, kind, nul, def, ref) parts << QStringLiteral(#field ": ") + memberText(field);

// Record is the alias declared inside each companion, through which the macro reaches the table's
// spec. The column list must be in the same order as that spec's columnData, because values and
// columns are matched by position alone.
#define KV_DEFINE_COMPANION(Companion, COLUMNS)                                                          \
    ColumnValues Companion::toColumns() const                                                            \
    {                                                                                                    \
        const ColumnSpec *cols = Record::table().columnData;                                             \
        ColumnValues out;                                                                                \
        int i = 0;                                                                                       \
        COLUMNS(KV_COLUMNS_FIELD)                                                                        \
        return out;                                                                                      \
    }                                                                                                    \
    QString Companion::toString() const                                                                  \
    {                                                                                                    \
        QStringList parts;                                                                               \
        COLUMNS(KV_COMPANION_TEXT)                                                                       \
        parts << QStringLiteral("rowid: ") + memberText(rowid);                                          \
        return QStringLiteral(#Companion "(") + parts.join(QLatin1String(", ")) + QLatin1Char(')');      \
    }

// Each companion must be given the same list here as in its declaration, or members and columns no
// longer match.
KV_DEFINE_COMPANION(ProfilesCompanion, KV_PROFILES_COLUMNS)
KV_DEFINE_COMPANION(ServersCompanion, KV_SERVERS_COLUMNS)
KV_DEFINE_COMPANION(ConversationsCompanion, KV_CONVERSATIONS_COLUMNS)
KV_DEFINE_COMPANION(MessagesCompanion, KV_MESSAGES_COLUMNS)
KV_DEFINE_COMPANION(AttachmentsCompanion, KV_ATTACHMENTS_COLUMNS)
KV_DEFINE_COMPANION(AgentRunsCompanion, KV_AGENT_RUNS_COLUMNS)
KV_DEFINE_COMPANION(AgentStepsCompanion, KV_AGENT_STEPS_COLUMNS)
KV_DEFINE_COMPANION(SettingsCompanion, KV_SETTINGS_COLUMNS)

ProfilesCompanion ProfilesCompanion::insert(QString id, QString name, QString baseUrl, QDateTime createdAt,
                                            QDateTime updatedAt)
{
    // The first three arguments share one type, as do the two dates, so a swapped pair compiles
    // without complaint.
    ProfilesCompanion c;
    c.id = id;
    c.name = name;
    c.baseUrl = baseUrl;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

ServersCompanion ServersCompanion::insert(QString id, QString name, QString host, QString controlUrl,
                                          QDateTime pairedAt, QDateTime createdAt, QDateTime updatedAt)
{
    // pairedAt is required along with the two timestamps; the three dates are easily mixed up at a
    // call.
    ServersCompanion c;
    c.id = id;
    c.name = name;
    c.host = host;
    c.controlUrl = controlUrl;
    c.pairedAt = pairedAt;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

ConversationsCompanion ConversationsCompanion::insert(QString id, QString profileId, QDateTime createdAt,
                                                      QDateTime updatedAt)
{
    // No title or other content is asked for: two ids and two dates are all that an insert must
    // bring.
    ConversationsCompanion c;
    c.id = id;
    c.profileId = profileId;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

MessagesCompanion MessagesCompanion::insert(QString id, QString conversationId, qint64 seq, QString role,
                                            QDateTime createdAt, QDateTime updatedAt)
{
    // seq comes from the caller; nothing here works out the next number.
    MessagesCompanion c;
    c.id = id;
    c.conversationId = conversationId;
    c.seq = seq;
    c.role = role;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

AttachmentsCompanion AttachmentsCompanion::insert(QString id, QString messageId, QString kind, QString name,
                                                  QString mime, qint64 sizeBytes, QString storedPath,
                                                  QDateTime createdAt)
{
    // Takes createdAt but no updatedAt, unlike messages and conversations.
    AttachmentsCompanion c;
    c.id = id;
    c.messageId = messageId;
    c.kind = kind;
    c.name = name;
    c.mime = mime;
    c.sizeBytes = sizeBytes;
    c.storedPath = storedPath;
    c.createdAt = createdAt;
    return c;
}

AgentRunsCompanion AgentRunsCompanion::insert(QString id, QString conversationId, QString task, QDateTime createdAt)
{
    // Takes only createdAt as a date; other members can be set on the returned companion before it
    // is written.
    AgentRunsCompanion c;
    c.id = id;
    c.conversationId = conversationId;
    c.task = task;
    c.createdAt = createdAt;
    return c;
}

AgentStepsCompanion AgentStepsCompanion::insert(QString id, QString runId, qint64 index, QString kind,
                                                QDateTime createdAt)
{
    // index is used as given, so the caller decides a step's position in its run.
    AgentStepsCompanion c;
    c.id = id;
    c.runId = runId;
    c.index = index;
    c.kind = kind;
    c.createdAt = createdAt;
    return c;
}

SettingsCompanion SettingsCompanion::insert(QString key, QString value)
{
    // Settings are identified by key instead of an id, so they don't fit the id-based sync
    // functions.
    SettingsCompanion c;
    c.key = key;
    c.value = value;
    return c;
}

} // namespace kv
