#pragma once
#include "kv_export.h"

#include <QMap>
#include <QString>

namespace kv {

// The tool limits, read from a snapshot of the settings map with defaults and clamps. Never fails.
struct KV_APP_EXPORT ToolSettings {
    QString searchProvider = QStringLiteral("searxng");
    QString searxngBaseUrl;
    int fetchMaxTokens = 6000;
    int maxSteps = 100;
    QString approval = QStringLiteral("manual"); // "auto" or "manual"
    int trimCap = 8000;

    [[nodiscard]] static ToolSettings fromMap(const QMap<QString, QString> &settings);

    bool operator==(const ToolSettings &) const = default;
};

} // namespace kv
