#pragma once
#include "kv_export.h"
#include "data/settings_map.h"
#include "tools/tier.h"

#include <QWidget>

#include <functional>

namespace kv {

class SettingsRow;
class SettingsSelect;

// The Tools tab: approval mode, output cap and the tier of every tool and action, then the
// integration sections it is given.
class KV_APP_EXPORT ToolsTab : public QWidget {
    Q_OBJECT
public:
    explicit ToolsTab(QList<std::function<QWidget *()>> sections = {}, QWidget *parent = nullptr);

    // The tier a select starts from: the action's default, else the tool-wide one, else allow.
    [[nodiscard]] static Tier defaultTier(const QString &tool, const QString &action);
    // The tier shown: the action's key, else the tool-wide key, else the default.
    [[nodiscard]] static Tier shownTier(const SettingsMap &map, const QString &tool, const QString &action);

private:
    void showSettings(const SettingsMap &map);

    SettingsRow *m_approvalRow;
    SettingsSelect *m_approval;
    SettingsSelect *m_trimCap;
    struct TierSelect {
        QString tool;
        QString action;
        SettingsSelect *select;
    };
    QList<TierSelect> m_tiers;
};

} // namespace kv
