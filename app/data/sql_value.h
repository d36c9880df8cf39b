#pragma once
#include "data/database_error.h"
#include "data/vocabulary.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kv {

// One value bound to or read from a statement, as SQLite stores it.
using SqlValue = std::variant<std::monostate, qint64, double, QString>;
using SqlValues = std::vector<SqlValue>;

[[nodiscard]] inline bool isNull(const SqlValue &v) { return std::holds_alternative<std::monostate>(v); }

[[nodiscard]] inline SqlValue toSql(const QString &v) { return v; }
[[nodiscard]] inline SqlValue toSql(const char *v) { return QString::fromUtf8(v); }
[[nodiscard]] inline SqlValue toSql(qint64 v) { return v; }
[[nodiscard]] inline SqlValue toSql(int v) { return qint64(v); }
[[nodiscard]] inline SqlValue toSql(double v) { return v; }
[[nodiscard]] inline SqlValue toSql(bool v) { return qint64(v ? 1 : 0); }
// Whole seconds; C++ division truncates toward zero, so the milliseconds are dropped.
[[nodiscard]] inline SqlValue toSql(const QDateTime &v) { return qint64(v.toMSecsSinceEpoch() / 1000); }
// Unknown is a word this version could not read: writing it would replace that word.
[[nodiscard]] inline SqlValue storedWord(bool unknown, const QString &word)
{
    if (unknown)
        throw InvalidDataException(QStringLiteral("An unknown stored value cannot be written back"));
    return word;
}
[[nodiscard]] inline SqlValue toSql(MessageRole v) { return storedWord(v == MessageRole::Unknown, wordOf(v)); }
[[nodiscard]] inline SqlValue toSql(MessageStatus v) { return storedWord(v == MessageStatus::Unknown, wordOf(v)); }
[[nodiscard]] inline SqlValue toSql(AgentStatus v) { return storedWord(v == AgentStatus::Unknown, wordOf(v)); }
[[nodiscard]] inline SqlValue toSql(ConversationKind v) { return storedWord(v == ConversationKind::Unknown, wordOf(v)); }
[[nodiscard]] inline SqlValue toSql(ServerEngine v) { return storedWord(v == ServerEngine::Unknown, wordOf(v)); }
template<typename T>
[[nodiscard]] SqlValue toSql(const std::optional<T> &v)
{
    return v ? toSql(*v) : SqlValue{};
}

} // namespace kv
