/*
 * Makes row ids as random UUID text of 36 characters.
 */
#include "data/row_id.h"

#include <QUuid>

namespace kv {

QString newRowId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace kv
