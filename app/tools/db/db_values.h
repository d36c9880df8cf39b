#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace kv {

// Rows as the client library typed them: a null QVariant is SQL NULL; integers, doubles, text,
// booleans and byte arrays otherwise.
struct KV_APP_EXPORT QueryResult {
    QStringList columns;
    QList<QVariantList> rows;
};

struct KV_APP_EXPORT ColumnInfo {
    QString name;
    QString type;
    bool nullable = true;
    QString key;
    std::optional<QString> defaultValue;
    QString extra;

    bool operator==(const ColumnInfo &) const = default;
};

struct KV_APP_EXPORT TableSchema {
    QString name;
    QList<ColumnInfo> columns;
    QStringList indexes;
    QStringList foreignKeys;
};

struct KV_APP_EXPORT TableEntry {
    QString name;
    std::optional<qint64> rows; // exact count or the server's estimate

    bool operator==(const TableEntry &) const = default;
};

// A failure of the database or its client, with the client's message.
class KV_APP_EXPORT DbError : public std::runtime_error {
public:
    enum class Kind { failed, cancelled, lost };
    explicit DbError(const QString &message, Kind kind = Kind::failed)
        : std::runtime_error(message.toStdString()), m_kind(kind)
    {
    }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool cancelled() const { return m_kind == Kind::cancelled; }
    // The link to the server is gone; the pooled connection must not be reused.
    [[nodiscard]] bool lost() const { return m_kind == Kind::lost; }

private:
    Kind m_kind;
};

// A caller's mistake in what it asked to open, shown as "Bad state: …".
class KV_APP_EXPORT DbStateError : public std::runtime_error {
public:
    explicit DbStateError(const QString &message)
        : std::runtime_error(("Bad state: " + message).toStdString())
    {
    }
};

} // namespace kv
