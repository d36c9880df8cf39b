#pragma once
#include "data/sql_value.h"
#include "data/sqlite_connection.h"
#include "data/vocabulary.h"
#include "kv_export.h"

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace kv {

// Enum: a vocabulary word, stored as TEXT.
enum class ColumnKind { Text, Integer, Real, Boolean, DateTime, Enum };
enum class Nullness { Required, Defaulted, Optional, Generated };

struct ColumnSpec {
    const char *sql;           // SQL name
    const char *field;         // field name of records and row patches
    ColumnKind kind;
    Nullness nullness;
    const char *defaultLiteral; // SQL literal, or nullptr
    const char *references;     // "REFERENCES profiles (id)", or nullptr

    [[nodiscard]] bool nullable() const { return nullness == Nullness::Optional; }
    // NOT NULL without a default: must be given on insert.
    [[nodiscard]] bool requiredOnInsert() const { return nullness == Nullness::Required; }
};

struct ColumnValue {
    const ColumnSpec *column;
    SqlValue value;
};
using ColumnValues = std::vector<ColumnValue>;

// One table: its name, columns in order and key. Immutable, shared by every statement.
struct KV_APP_EXPORT TableSpec {
    const char *name;
    const char *recordName;
    const ColumnSpec *columnData;
    int columnCount;
    const char *key;

    [[nodiscard]] const ColumnSpec *begin() const { return columnData; }
    [[nodiscard]] const ColumnSpec *end() const { return columnData + columnCount; }
    [[nodiscard]] const ColumnSpec *column(const QString &sqlName) const;
    [[nodiscard]] QString sqlName() const { return QString::fromLatin1(name); }

    // "CREATE TABLE IF NOT EXISTS "t" (...);"
    [[nodiscard]] QString createStatement() const;
    // The definition used by CREATE TABLE and by ALTER TABLE ... ADD COLUMN.
    [[nodiscard]] static QString columnDefinition(const ColumnSpec &column);

    // The check before a write: throws InvalidDataException naming every failing field.
    void checkWrite(const ColumnValues &values, bool insert) const;
};

[[nodiscard]] KV_APP_EXPORT QString quoted(const char *identifier);
[[nodiscard]] KV_APP_EXPORT QString quoted(const QString &identifier);

// ---- field types and conversions, by column kind ----

// The kind tokens of the column lists: each names its column kind and its field type.
namespace kinds {
template<ColumnKind K, typename T>
struct Kind {
    static constexpr ColumnKind columnKind = K;
    using type = T;
};
using Text = Kind<ColumnKind::Text, QString>;
using Integer = Kind<ColumnKind::Integer, qint64>;
using Real = Kind<ColumnKind::Real, double>;
using Boolean = Kind<ColumnKind::Boolean, bool>;
using DateTime = Kind<ColumnKind::DateTime, QDateTime>;
using MessageRole = Kind<ColumnKind::Enum, kv::MessageRole>;
using MessageStatus = Kind<ColumnKind::Enum, kv::MessageStatus>;
using AgentStatus = Kind<ColumnKind::Enum, kv::AgentStatus>;
using ConversationKind = Kind<ColumnKind::Enum, kv::ConversationKind>;
using ServerEngine = Kind<ColumnKind::Enum, kv::ServerEngine>;
} // namespace kinds

template<typename K, Nullness N>
using FieldT = std::conditional_t<N == Nullness::Optional, std::optional<typename K::type>, typename K::type>;

namespace detail {

[[noreturn]] KV_APP_EXPORT void throwNullColumn(const char *tableName, const QString &column);

template<typename K>
typename K::type readValue(const SqlStatement &st, int i)
{
    if constexpr (K::columnKind == ColumnKind::Enum)
        return fromWord<typename K::type>(st.text(i));
    else if constexpr (K::columnKind == ColumnKind::Text)
        return st.text(i);
    else if constexpr (K::columnKind == ColumnKind::Integer)
        return st.integer(i);
    else if constexpr (K::columnKind == ColumnKind::Real)
        return st.real(i); // an integer stored in a REAL column reads as a double too
    else if constexpr (K::columnKind == ColumnKind::Boolean)
        return st.integer(i) != 0;
    else
        return QDateTime::fromSecsSinceEpoch(st.integer(i)); // local time
}

template<typename K, Nullness N>
FieldT<K, N> readField(const SqlStatement &st, int i, const char *tableName, const char *sql)
{
    if constexpr (N == Nullness::Optional) {
        if (i < 0 || st.isNull(i))
            return std::nullopt;
        return readValue<K>(st, i);
    } else {
        if (i < 0 || st.isNull(i))
            throwNullColumn(tableName, QString::fromLatin1(sql));
        return readValue<K>(st, i);
    }
}

// Plain text form of one field value.
KV_APP_EXPORT QString fieldText(const QString &v);
KV_APP_EXPORT QString fieldText(qint64 v);
KV_APP_EXPORT QString fieldText(double v);
KV_APP_EXPORT QString fieldText(bool v);
KV_APP_EXPORT QString fieldText(const QDateTime &v);
template<VocabularyEnum E>
QString fieldText(E v)
{
    return wordOf(v);
}
template<typename T>
QString fieldText(const std::optional<T> &v)
{
    return v ? fieldText(*v) : QStringLiteral("null");
}

KV_APP_EXPORT nlohmann::ordered_json fieldJson(const QString &v);
KV_APP_EXPORT nlohmann::ordered_json fieldJson(qint64 v);
KV_APP_EXPORT nlohmann::ordered_json fieldJson(double v);
KV_APP_EXPORT nlohmann::ordered_json fieldJson(bool v);
KV_APP_EXPORT nlohmann::ordered_json fieldJson(const QDateTime &v);
template<VocabularyEnum E>
nlohmann::ordered_json fieldJson(E v)
{
    return fieldText(v).toStdString();
}
template<typename T>
nlohmann::ordered_json fieldJson(const std::optional<T> &v)
{
    return v ? fieldJson(*v) : nlohmann::ordered_json(nullptr);
}

template<typename T>
size_t fieldHash(const T &v, size_t seed)
{
    using ::qHash; // Qt's, not the record overloads of this namespace
    return qHash(v, seed);
}
template<VocabularyEnum E>
size_t fieldHash(const E &v, size_t seed)
{
    return fieldHash(qint64(v), seed);
}
template<typename T>
size_t fieldHash(const std::optional<T> &v, size_t seed)
{
    return v ? fieldHash(*v, seed) : fieldHash(qint64(0x9e37), seed);
}

// Indexes of a record's columns in a result, found by name ("<prefix>.<name>" with a prefix).
KV_APP_EXPORT std::vector<int> resolveColumns(const SqlStatement &st, const TableSpec &table, const QString &prefix);

} // namespace detail

} // namespace kv
