/*
 * Generates the row records' table descriptors, row reading, text, JSON and hashing from the
 * KV_*_COLUMNS lists, by passing a different per-column macro to the same list each time. One list
 * therefore fixes the column order for all of them, and a column added to it appears in each form.
 * A profile can also be turned into a patch for writing back. allTables gathers the descriptors,
 * and the schema code creates a new file's tables from it.
 */
#include "data/records.h"

#include <QStringList>

#include <iterator>

namespace kv {

// The trailing comma lets the expansions follow one another as the elements of an array
// initialiser.
#define KV_COLUMN_SPEC(field, sql, kind, nul, def, ref) \
    ColumnSpec{sql, #field, kinds::kind::columnKind, Nullness::nul, def, ref},
// Relies on st, idx, i, tableName and r of the surrounding fromRow. idx must hold one result
// position per column, in list order: the third column reads idx[2], wherever that column stands
// in the result.
#define KV_READ_FIELD(field, sql, kind, nul, def, ref) \
    r.field = detail::readField<kinds::kind, Nullness::nul>(st, idx[i++], tableName, sql);
#define KV_TEXT_FIELD(field, sql, kind, nul, def, ref) \
    parts << QStringLiteral(#field ": ") + detail::fieldText(field);
// The key is the member name, not the SQL name, and ordered_json keeps the keys in column order.
#define KV_JSON_FIELD(field, sql, kind, nul, def, ref) j[#field] = detail::fieldJson(field);
// Each result seeds the next field. The hash covers the same fields as operator==, so equal
// records hash alike, as QHash and QSet need.
#define KV_HASH_FIELD(field, sql, kind, nul, def, ref) seed = detail::fieldHash(r.field, seed);

// The descriptors are static and live as long as the program, so the references and pointers
// handed out through table() need no owner. std::size takes the column count from the array, which
// keeps it right when a list grows.
#define KV_DEFINE_RECORD(Record, tableNameLit, keyLit, COLUMNS)                                                   \
    namespace {                                                                                                   \
    const ColumnSpec Record##Columns[] = {COLUMNS(KV_COLUMN_SPEC)};                                               \
    const TableSpec Record##Table{tableNameLit, #Record, Record##Columns, int(std::size(Record##Columns)), keyLit}; \
    }                                                                                                             \
    const TableSpec &Record::table() { return Record##Table; }                                                    \
    Record Record::fromRow(const SqlStatement &st, const std::vector<int> &idx)                                   \
    {                                                                                                             \
        const char *tableName = tableNameLit;                                                                     \
        Record r;                                                                                                 \
        size_t i = 0;                                                                                             \
        COLUMNS(KV_READ_FIELD)                                                                                    \
        return r;                                                                                                 \
    }                                                                                                             \
    QString Record::toString() const                                                                              \
    {                                                                                                             \
        QStringList parts;                                                                                        \
        COLUMNS(KV_TEXT_FIELD)                                                                                    \
        return QStringLiteral(#Record "(") + parts.join(QLatin1String(", ")) + QLatin1Char(')');                  \
    }                                                                                                             \
    nlohmann::ordered_json Record::toJson() const                                                                 \
    {                                                                                                             \
        nlohmann::ordered_json j = nlohmann::ordered_json::object();                                              \
        COLUMNS(KV_JSON_FIELD)                                                                                    \
        return j;                                                                                                 \
    }                                                                                                             \
    size_t qHash(const Record &r, size_t seed)                                                                    \
    {                                                                                                             \
        COLUMNS(KV_HASH_FIELD)                                                                                    \
        return seed;                                                                                              \
    }

// The third argument is the key column: settings is keyed by key, the other tables by id. A new
// record needs a line here and an entry in allTables.
KV_DEFINE_RECORD(Profile, "profiles", "id", KV_PROFILES_COLUMNS)
KV_DEFINE_RECORD(Server, "servers", "id", KV_SERVERS_COLUMNS)
KV_DEFINE_RECORD(Conversation, "conversations", "id", KV_CONVERSATIONS_COLUMNS)
KV_DEFINE_RECORD(Message, "messages", "id", KV_MESSAGES_COLUMNS)
KV_DEFINE_RECORD(Attachment, "attachments", "id", KV_ATTACHMENTS_COLUMNS)
KV_DEFINE_RECORD(AgentRun, "agent_runs", "id", KV_AGENT_RUNS_COLUMNS)
KV_DEFINE_RECORD(AgentStep, "agent_steps", "id", KV_AGENT_STEPS_COLUMNS)
KV_DEFINE_RECORD(Setting, "settings", "key", KV_SETTINGS_COLUMNS)
KV_DEFINE_RECORD(SyncOutboxData, "sync_outbox", "id", KV_SYNC_OUTBOX_COLUMNS)

namespace {
// A plain column has no null to leave out, so its value is always copied.
template<typename T>
void setUnlessNull(Value<T> &member, const T &v)
{
    member = v;
}
// Chosen for nullable columns, being the more specialised of the two templates. A null leaves the
// member absent.
template<typename T>
void setUnlessNull(Value<std::optional<T>> &member, const std::optional<T> &v)
{
    // T::Unknown is named only for the vocabulary enums, so the test must not be compiled for
    // types such as QString. Writing Unknown back would replace a stored word that this build
    // cannot read.
    if constexpr (VocabularyEnum<T>) {
        if (v && *v == T::Unknown)
            return;
    }
    if (v)
        member = v;
}
} // namespace

Profile Profile::copyWith(Value<std::optional<QString>> newDefaultModel) const
{
    Profile p = *this;
    // Testing present() and not the value lets a null through: with model "a", an absent argument
    // keeps "a" and a present null leaves none.
    if (newDefaultModel.present())
        p.defaultModel = newDefaultModel.value();
    return p;
}

ProfilePatch Profile::toPatch() const
{
    ProfilePatch c;
// Overload resolution picks the plain or nullable form for each column. Because nulls are left
// out, this patch cannot clear a column; that takes a patch whose member is set to null.
#define KV_TO_PATCH(field, sql, kind, nul, def, ref) setUnlessNull(c.field, field);
    KV_PROFILES_COLUMNS(KV_TO_PATCH)
#undef KV_TO_PATCH
    return c;
}

// A table missing from this list is neither created in a new file nor found by tableNamed. The
// vector is built once, on the first call.
const std::vector<const TableSpec *> &allTables()
{
    static const std::vector<const TableSpec *> tables = {
        &Profile::table(),  &Server::table(),    &Conversation::table(), &Message::table(),       &Attachment::table(),
        &AgentRun::table(), &AgentStep::table(), &Setting::table(),      &SyncOutboxData::table(),
    };
    return tables;
}

// Compares the exact SQL name, case included: "profiles" finds the descriptor of Profile, while
// "Profiles" or "Profile" gives nullptr, which the caller must check for.
const TableSpec *tableNamed(const QString &name)
{
    for (const TableSpec *t : allTables()) {
        if (name == QLatin1String(t->name))
            return t;
    }
    return nullptr;
}

} // namespace kv
