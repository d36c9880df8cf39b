/*
 * Turns patches into column values to bind, and into readable text, by running the column lists
 * through two per-column macros. Presence decides what is written: a member never assigned yields
 * no ColumnValue, while one holding null does yield one. The insert factories only fill a patch
 * and do not touch the database. A caller starts from one, sets further members and passes it to a
 * write such as AppDatabase::upsertProfile.
 */
#include "data/row_patches.h"

#include "data/records.h"

#include <QStringList>

namespace kv {

namespace {

// Keeps an absent member apart from a present one that holds null; value() is read only once
// presence is known.
template<typename T>
QString memberText(const Value<T> &v)
{
    if (!v.present())
        return QStringLiteral("Value.absent()");
    return QStringLiteral("Value(") + detail::fieldText(v.value()) + QLatin1Char(')');
}

} // namespace

// The increment stands outside the if, so i counts absent columns too. If only the third column is
// present, its value pairs with cols[2]; counting just the present ones would pair it with
// cols[0]. The ColumnSpec is pointed to, not copied, which works because the descriptors are
// static.
#define KV_COLUMNS_FIELD(field, sql, kind, nul, def, ref)           \
    if (field.present())                                            \
        out.push_back(ColumnValue{&cols[i], toSql(field.value())}); \
    ++i;
#define KV_PATCH_TEXT(field, sql, kind, nul, def, ref) parts << QStringLiteral(#field ": ") + memberText(field);

// Record is the alias inside each patch, so cols is the descriptor array of the matching record,
// built from the same list in the same order. rowid is not in that list, so toString has to add it
// by hand.
#define KV_DEFINE_PATCH(Patch, COLUMNS)                                                         \
    ColumnValues Patch::toColumns() const                                                       \
    {                                                                                           \
        const ColumnSpec *cols = Record::table().columnData;                                    \
        ColumnValues out;                                                                       \
        int i = 0;                                                                              \
        COLUMNS(KV_COLUMNS_FIELD)                                                               \
        return out;                                                                             \
    }                                                                                           \
    QString Patch::toString() const                                                             \
    {                                                                                           \
        QStringList parts;                                                                      \
        COLUMNS(KV_PATCH_TEXT)                                                                  \
        parts << QStringLiteral("rowid: ") + memberText(rowid);                                 \
        return QStringLiteral(#Patch "(") + parts.join(QLatin1String(", ")) + QLatin1Char(')'); \
    }

// Each patch must get the list its record was defined with: another one would shift the index into
// cols and bind values to the wrong columns.
KV_DEFINE_PATCH(ProfilePatch, KV_PROFILES_COLUMNS)
KV_DEFINE_PATCH(ServerPatch, KV_SERVERS_COLUMNS)
KV_DEFINE_PATCH(ConversationPatch, KV_CONVERSATIONS_COLUMNS)
KV_DEFINE_PATCH(MessagePatch, KV_MESSAGES_COLUMNS)
KV_DEFINE_PATCH(AttachmentPatch, KV_ATTACHMENTS_COLUMNS)
KV_DEFINE_PATCH(AgentRunPatch, KV_AGENT_RUNS_COLUMNS)
KV_DEFINE_PATCH(AgentStepPatch, KV_AGENT_STEPS_COLUMNS)
KV_DEFINE_PATCH(SettingPatch, KV_SETTINGS_COLUMNS)

ProfilePatch ProfilePatch::insert(QString id, QString name, QString baseUrl, QDateTime createdAt,
                                            QDateTime updatedAt)
{
    // Both times come from the caller, so one moment can serve as created and updated. Columns not
    // set here, such as defaultModel, stay absent.
    ProfilePatch c;
    c.id = id;
    c.name = name;
    c.baseUrl = baseUrl;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

ServerPatch ServerPatch::insert(QString id, QString name, QString host, QString controlUrl,
                                          QDateTime pairedAt, QDateTime createdAt, QDateTime updatedAt)
{
    ServerPatch c;
    c.id = id;
    c.name = name;
    c.host = host;
    c.controlUrl = controlUrl;
    c.pairedAt = pairedAt;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

// The model column stays absent, so a chat that should start with a model needs it set afterwards.
ConversationPatch ConversationPatch::insert(QString id, QString profileId, QDateTime createdAt,
                                                      QDateTime updatedAt)
{
    ConversationPatch c;
    c.id = id;
    c.profileId = profileId;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

// seq is the caller's to choose: nothing here checks it against the messages already in the
// conversation.
MessagePatch MessagePatch::insert(QString id, QString conversationId, qint64 seq, MessageRole role,
                                            QDateTime createdAt, QDateTime updatedAt)
{
    MessagePatch c;
    c.id = id;
    c.conversationId = conversationId;
    c.seq = seq;
    c.role = role;
    c.createdAt = createdAt;
    c.updatedAt = updatedAt;
    return c;
}

// The size and path are taken as given; no file is looked at.
AttachmentPatch AttachmentPatch::insert(QString id, QString messageId, QString kind, QString name,
                                                  QString mime, qint64 sizeBytes, QString storedPath,
                                                  QDateTime createdAt)
{
    AttachmentPatch c;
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

// The status column stays absent, so a run that must start in a given state needs it set on the
// returned patch.
AgentRunPatch AgentRunPatch::insert(QString id, QString conversationId, QString task, QDateTime createdAt)
{
    AgentRunPatch c;
    c.id = id;
    c.conversationId = conversationId;
    c.task = task;
    c.createdAt = createdAt;
    return c;
}

// index comes from the caller, like seq for messages, and is not worked out from earlier steps.
AgentStepPatch AgentStepPatch::insert(QString id, QString runId, qint64 index, QString kind,
                                                QDateTime createdAt)
{
    AgentStepPatch c;
    c.id = id;
    c.runId = runId;
    c.index = index;
    c.kind = kind;
    c.createdAt = createdAt;
    return c;
}

// Both sides are text, so a flag or number must be turned into a string first, as the schema code
// does with '1' for sync.importing.
SettingPatch SettingPatch::insert(QString key, QString value)
{
    SettingPatch c;
    c.key = key;
    c.value = value;
    return c;
}

} // namespace kv
