#pragma once
#include "kv_export.h"

#include <QString>

#include <exception>

namespace kv {

// A failure of the local store: SQLite's own message (and result code) or one of ours.
class KV_APP_EXPORT DatabaseException : public std::exception {
public:
    explicit DatabaseException(QString message, int sqliteCode = 0);

    [[nodiscard]] const QString &message() const { return m_message; }
    // SQLite's extended result code, 0 when the failure did not come from SQLite.
    [[nodiscard]] int sqliteCode() const { return m_code; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    int m_code;
    QByteArray m_what;
};

// A write refused before any SQL ran: one line per failing field ("seq: required but not present").
class KV_APP_EXPORT InvalidDataException : public DatabaseException {
public:
    explicit InvalidDataException(QString message);
};

} // namespace kv
