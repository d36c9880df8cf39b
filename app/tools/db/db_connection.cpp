#include "tools/db/db_connection.h"

namespace kv {

DbConnection::~DbConnection() = default;

} // namespace kv
