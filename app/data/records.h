#pragma once
#include "data/column_spec.h"
#include "data/row_patches.h"
#include "data/table_columns.h"
#include "kv_export.h"

#include <nlohmann/json.hpp>

namespace kv {

#define KV_RECORD_FIELD(field, sql, kind, nul, def, ref) FieldT<kinds::kind, Nullness::nul> field{};

// Members of every row record: fields in column order, equality by every field, a text form,
// a JSON form, and the reading of one result row (columns by name, optional "<prefix>." names).
#define KV_RECORD_MEMBERS(Name)                                                                       \
    [[nodiscard]] static const TableSpec &table();                                                    \
    [[nodiscard]] static Name fromRow(const SqlStatement &st, const std::vector<int> &columns);       \
    [[nodiscard]] static Name fromRow(const SqlStatement &st, const QString &prefix = {})             \
    {                                                                                                 \
        return fromRow(st, detail::resolveColumns(st, table(), prefix));                              \
    }                                                                                                 \
    [[nodiscard]] QString toString() const;                                                           \
    [[nodiscard]] nlohmann::ordered_json toJson() const;                                              \
    bool operator==(const Name &) const = default;

struct KV_APP_EXPORT Profile {
    KV_PROFILES_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Profile)
    // A copy with defaultModel replaced when given (a given null clears it).
    [[nodiscard]] Profile copyWith(Value<std::optional<QString>> defaultModel) const;
    // Every column present, except nullable columns that are null or hold an unknown word (an upsert
    // then keeps them).
    [[nodiscard]] ProfilePatch toPatch() const;
};

struct KV_APP_EXPORT Server {
    KV_SERVERS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Server)
};

struct KV_APP_EXPORT Conversation {
    KV_CONVERSATIONS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Conversation)
};

struct KV_APP_EXPORT Message {
    KV_MESSAGES_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Message)
};

struct KV_APP_EXPORT Attachment {
    KV_ATTACHMENTS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Attachment)
};

struct KV_APP_EXPORT AgentRun {
    KV_AGENT_RUNS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(AgentRun)
};

struct KV_APP_EXPORT AgentStep {
    KV_AGENT_STEPS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(AgentStep)
};

struct KV_APP_EXPORT Setting {
    KV_SETTINGS_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(Setting)
};

struct KV_APP_EXPORT SyncOutboxData {
    KV_SYNC_OUTBOX_COLUMNS(KV_RECORD_FIELD)
    KV_RECORD_MEMBERS(SyncOutboxData)
};

#undef KV_RECORD_MEMBERS

KV_APP_EXPORT size_t qHash(const Profile &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const Server &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const Conversation &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const Message &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const Attachment &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const AgentRun &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const AgentStep &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const Setting &r, size_t seed = 0);
KV_APP_EXPORT size_t qHash(const SyncOutboxData &r, size_t seed = 0);

// The table descriptors, in creation order.
[[nodiscard]] KV_APP_EXPORT const std::vector<const TableSpec *> &allTables();
[[nodiscard]] KV_APP_EXPORT const TableSpec *tableNamed(const QString &name);

} // namespace kv
