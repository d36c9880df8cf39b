/*
 * Declares the write-side counterparts of the row records, in which each column is wrapped in a
 * Value that may be absent. For a new row, an insert factory fills the required columns, the
 * caller assigns more members, and toColumns lists the present ones for binding. A partial update
 * starts from an empty patch instead, as AppDatabase::setDefaultModel does, so that the other
 * columns stay out of the statement.
 */
#pragma once
#include "data/column_spec.h"
#include "data/table_columns.h"
#include "data/value.h"
#include "kv_export.h"

namespace kv {

// Forward declarations are enough, as a patch uses its record only through the alias Record.
// records.h includes this header, so including it back would make a cycle.
struct Profile;
struct Server;
struct Conversation;
struct Message;
struct Attachment;
struct AgentRun;
struct AgentStep;
struct Setting;

// A nullable column gets three states: absent leaves it out of the write, a present null writes
// NULL, and a present value writes that value. FieldT gives the same type as in the record.
#define KV_PATCH_FIELD(field, sql, kind, nul, def, ref) Value<FieldT<kinds::kind, Nullness::nul>> field;

// Members of every patch: one Value per column in column order, then `rowid`
// (never written, shown only in the text form).
#define KV_PATCH_MEMBERS(Name, RecordT)                       \
    Value<qint64> rowid;                                      \
    using Record = RecordT;                                   \
    /* the present members, in column order, ready to bind */ \
    [[nodiscard]] ColumnValues toColumns() const;             \
    [[nodiscard]] QString toString() const;                   \
    bool operator==(const Name &) const = default;

// Inserts and partial updates are written from row patches. The insert factories take the
// columns that are NOT NULL without a default; set any other member after.
struct KV_APP_EXPORT ProfilePatch {
    // Expands the list that also makes Profile, so both have the same fields in the same order.
    KV_PROFILES_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(ProfilePatch, Profile)
    [[nodiscard]] static ProfilePatch insert(QString id, QString name, QString baseUrl, QDateTime createdAt,
                                                  QDateTime updatedAt);
};

// Profiles refer to a server by its id, which the caller supplies and so knows before the row is
// written.
struct KV_APP_EXPORT ServerPatch {
    KV_SERVERS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(ServerPatch, Server)
    [[nodiscard]] static ServerPatch insert(QString id, QString name, QString host, QString controlUrl,
                                                 QDateTime pairedAt, QDateTime createdAt, QDateTime updatedAt);
};

struct KV_APP_EXPORT ConversationPatch {
    KV_CONVERSATIONS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(ConversationPatch, Conversation)
    [[nodiscard]] static ConversationPatch insert(QString id, QString profileId, QDateTime createdAt,
                                                       QDateTime updatedAt);
};

// The role stays an enum here and takes its SQL form only in toColumns, through toSql.
struct KV_APP_EXPORT MessagePatch {
    KV_MESSAGES_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(MessagePatch, Message)
    [[nodiscard]] static MessagePatch insert(QString id, QString conversationId, qint64 seq, MessageRole role,
                                                  QDateTime createdAt, QDateTime updatedAt);
};

struct KV_APP_EXPORT AttachmentPatch {
    KV_ATTACHMENTS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(AttachmentPatch, Attachment)
    [[nodiscard]] static AttachmentPatch insert(QString id, QString messageId, QString kind, QString name,
                                                     QString mime, qint64 sizeBytes, QString storedPath,
                                                     QDateTime createdAt);
};

struct KV_APP_EXPORT AgentRunPatch {
    KV_AGENT_RUNS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(AgentRunPatch, AgentRun)
    [[nodiscard]] static AgentRunPatch insert(QString id, QString conversationId, QString task,
                                                   QDateTime createdAt);
};

struct KV_APP_EXPORT AgentStepPatch {
    KV_AGENT_STEPS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(AgentStepPatch, AgentStep)
    [[nodiscard]] static AgentStepPatch insert(QString id, QString runId, qint64 index, QString kind,
                                                    QDateTime createdAt);
};

// Keyed by key and not by an id, so insert needs no id from newRowId.
struct KV_APP_EXPORT SettingPatch {
    KV_SETTINGS_COLUMNS(KV_PATCH_FIELD)
    KV_PATCH_MEMBERS(SettingPatch, Setting)
    [[nodiscard]] static SettingPatch insert(QString key, QString value);
};

#undef KV_PATCH_MEMBERS

} // namespace kv
