/*
 * Stores a UTF-8 copy of the message up front, so what() can return a pointer without allocating.
 */
#include "data/database_error.h"

namespace kv {

DatabaseException::DatabaseException(QString message, int sqliteCode)
    : m_message(std::move(message)), m_code(sqliteCode), m_what(m_message.toUtf8())
{
}

InvalidDataException::InvalidDataException(QString message) : DatabaseException(std::move(message)) { }

} // namespace kv
