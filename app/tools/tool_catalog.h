#pragma once
#include "kv_export.h"
#include "tools/tier.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace kv {

// One row of the Tools tab: what a tool is and which tiers it starts with.
struct KV_APP_EXPORT ToolInfo {
    QString name;
    QString title;
    QString blurb;
    TierMap defaultTiers;
    bool readOnly = false;

    // The non-empty keys of defaultTiers, in order.
    [[nodiscard]] QStringList actions() const;
    [[nodiscard]] bool hasActions() const { return !actions().isEmpty(); }
};

// Every tool the settings can show, in display order.
[[nodiscard]] KV_APP_EXPORT const std::vector<ToolInfo> &toolCatalog();

} // namespace kv
