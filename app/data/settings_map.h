#pragma once

#include <QMap>
#include <QString>

namespace kv {

// Every stored setting, key to value.
using SettingsMap = QMap<QString, QString>;

} // namespace kv
