/*
 * Declares one companion type per table: a set of optional-to-give values from which inserts and
 * partial updates are written. The members come from the same column lists that companions.cpp
 * walks to build the write list and the text form, so declaration and output stay in one order.
 * For an insert, start from the static factory and add to its result; for an update, start from an
 * empty companion and set only what changes.
 */
#pragma once
#include "data/column_spec.h"
#include "data/table_columns.h"
#include "data/value.h"
#include "kv_export.h"

namespace kv {

// Declarations are enough here, since the companions only name these types as Record. Their
// definitions are needed where Record::table() is called, in companions.cpp.
struct Profile;
struct Server;
struct Conversation;
struct Message;
struct Attachment;
struct AgentRun;
struct AgentStep;
struct Setting;

#define KV_COMPANION_FIELD(field, sql, kind, nul, def, ref) Value<FieldT<ColumnKind::kind, Nullness::nul>> field;

// Members of every companion: one Value per column in column order, then `rowid`
// (never written, shown only in the text form).
#define KV_COMPANION_MEMBERS(Name, RecordT)                                   \
    Value<qint64> rowid;                                                      \
    using Record = RecordT;                                                   \
    /* the present members, in column order, ready to bind */                \
    [[nodiscard]] ColumnValues toColumns() const;                             \
    [[nodiscard]] QString toString() const;                                   \
    bool operator==(const Name &) const = default;

// Inserts and partial updates are written from companions. The insert factories take the
// columns that are NOT NULL without a default; set any other member after.
struct KV_APP_EXPORT ProfilesCompanion {
    // The column members come first, then rowid and the shared functions. The defaulted comparison
    // covers rowid too, so two companions with equal columns but different rowids are not equal.
    KV_PROFILES_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(ProfilesCompanion, Profile)
    [[nodiscard]] static ProfilesCompanion insert(QString id, QString name, QString baseUrl, QDateTime createdAt,
                                                  QDateTime updatedAt);
};

// A companion without, say, host passes checkWrite as an update but fails as an insert, because
// host is a required column.
struct KV_APP_EXPORT ServersCompanion {
    KV_SERVERS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(ServersCompanion, Server)
    [[nodiscard]] static ServersCompanion insert(QString id, QString name, QString host, QString controlUrl,
                                                 QDateTime pairedAt, QDateTime createdAt, QDateTime updatedAt);
};

// The profileId is required on insert, so a conversation can't be written without one.
struct KV_APP_EXPORT ConversationsCompanion {
    KV_CONVERSATIONS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(ConversationsCompanion, Conversation)
    [[nodiscard]] static ConversationsCompanion insert(QString id, QString profileId, QDateTime createdAt,
                                                       QDateTime updatedAt);
};

// Both the place in the conversation (seq) and the role have to be given for a new message.
struct KV_APP_EXPORT MessagesCompanion {
    KV_MESSAGES_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(MessagesCompanion, Message)
    [[nodiscard]] static MessagesCompanion insert(QString id, QString conversationId, qint64 seq, QString role,
                                                  QDateTime createdAt, QDateTime updatedAt);
};

// A file is described by name, mime type, size and stored path, all required; its bytes are not
// among the factory's arguments.
struct KV_APP_EXPORT AttachmentsCompanion {
    KV_ATTACHMENTS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(AttachmentsCompanion, Attachment)
    [[nodiscard]] static AttachmentsCompanion insert(QString id, QString messageId, QString kind, QString name,
                                                     QString mime, qint64 sizeBytes, QString storedPath,
                                                     QDateTime createdAt);
};

// A run can be inserted with just its task and conversation, plus id and creation date; anything
// else may follow in a later partial update.
struct KV_APP_EXPORT AgentRunsCompanion {
    KV_AGENT_RUNS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(AgentRunsCompanion, AgentRun)
    [[nodiscard]] static AgentRunsCompanion insert(QString id, QString conversationId, QString task,
                                                   QDateTime createdAt);
};

// Tied to its run by runId and placed by index, both required.
struct KV_APP_EXPORT AgentStepsCompanion {
    KV_AGENT_STEPS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(AgentStepsCompanion, AgentStep)
    [[nodiscard]] static AgentStepsCompanion insert(QString id, QString runId, qint64 index, QString kind,
                                                    QDateTime createdAt);
};

// The only companion here whose factory takes no id and no dates.
struct KV_APP_EXPORT SettingsCompanion {
    KV_SETTINGS_COLUMNS(KV_COMPANION_FIELD)
    KV_COMPANION_MEMBERS(SettingsCompanion, Setting)
    [[nodiscard]] static SettingsCompanion insert(QString key, QString value);
};

#undef KV_COMPANION_MEMBERS

} // namespace kv
