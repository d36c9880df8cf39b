#pragma once
#include <QString>
#include <QUuid>

namespace kv::test {

// A fresh row id, in the form the store writes.
inline QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace kv::test
