/*
 * Builds the Tools tab: approval mode, output cap, a permission tier per catalog tool or action,
 * then the sections passed in. A select only stores its choice under a settings key; the controls
 * are set from the settings map, which arrives through settingsMapProvider and goes to
 * showSettings. The constructor records each tier select in m_tiers with its tool and action, and
 * showSettings walks that list to refresh them. The subscription comes last because showSettings
 * needs all the controls to exist.
 */
#include "features/settings/tools_tab.h"

#include "core/state/app_providers.h"
#include "features/settings/settings_controls.h"
#include "tools/tool_catalog.h"
#include "tools/tool_settings.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// Keep these multiples of 1000: the labels divide by 1000, so 12000 reads "12k chars". The
// fallback of 8000 in showSettings must stay in the list.
const QList<int> kCaps = {4000, 8000, 12000, 20000, 40000};

// Null when the catalog has no tool of that name.
const ToolInfo *catalogRow(const QString &tool)
{
    for (const ToolInfo &info : toolCatalog()) {
        if (info.name == tool)
            return &info;
    }
    return nullptr;
}

QString tierLabel(Tier tier)
{
    switch (tier) {
    case Tier::allow:
        return QStringLiteral("Allow");
    case Tier::ask:
        return QStringLiteral("Ask");
    case Tier::deny:
        return QStringLiteral("Deny");
    }
    return {};
}

// Everything other than "auto" gets the manual text, including the empty string the constructor
// passes before the settings are shown.
QString approvalSubtitle(const QString &approval)
{
    if (approval == QLatin1String("auto"))
        return QStringLiteral("Auto: \"Ask\" prompts that could be allowed for a session are approved for you, and the "
                              "model is told to proceed on sensible assumptions instead of checking in. Destructive "
                              "commands still ask.");
    return QStringLiteral("Manual: every \"Ask\" prompt is shown and the model may check in before it proceeds. The same "
                          "switch is in the composer.");
}

} // namespace

// Looks for the action's own default, then for the tool's entry under the empty action, then
// settles on allow. A tool with ask under the empty action and deny for "push" gives Deny for
// "push" and Ask for its other actions without an entry.
Tier ToolsTab::defaultTier(const QString &tool, const QString &action)
{
    const ToolInfo *info = catalogRow(tool);
    if (!info)
        return Tier::allow;
    if (const auto own = tierIn(info->defaultTiers, action))
        return *own;
    return tierIn(info->defaultTiers, QString()).value_or(Tier::allow);
}

// The most specific stored tier wins: the action's key, then the tool's key, then the catalog
// default. With deny stored for the tool and nothing for the action, the action shows Deny even if
// its catalog default is ask.
Tier ToolsTab::shownTier(const SettingsMap &map, const QString &tool, const QString &action)
{
    const auto own = map.constFind(ToolPermissionKeys::tier(tool, action));
    if (own != map.constEnd())
        return parseTier(*own);
    if (!action.isEmpty()) {
        const auto wide = map.constFind(ToolPermissionKeys::tier(tool));
        if (wide != map.constEnd())
            return parseTier(*wide);
    }
    return defaultTier(tool, action);
}

ToolsTab::ToolsTab(QList<std::function<QWidget *()>> sections, QWidget *parent) : QWidget(parent)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(settingsNote(QStringLiteral("Allow runs without asking. Ask shows a sheet with the exact command, "
                                                  "query or statement first. Deny hides the action from the model."),
                                   12.5));
    layout->addSpacing(20);

    m_approval = new SettingsSelect(QStringLiteral("manual"),
                                    {{QStringLiteral("manual"), QStringLiteral("Manual")},
                                     {QStringLiteral("auto"), QStringLiteral("Auto")}},
                                    [](const QVariant &v) { writeSetting(QStringLiteral("tools.approval"), v.toString()); });
    m_approval->setObjectName(QStringLiteral("approval"));
    m_approvalRow = new SettingsRow(QStringLiteral("Approval mode"), approvalSubtitle({}), m_approval);
    layout->addWidget(new SettingsGroup(QStringLiteral("Approval"), {m_approvalRow}));
    layout->addSpacing(24);

    SettingsSelect::Labels caps;
    for (int cap : kCaps)
        caps.append({cap, QString::number(cap / 1000) + QStringLiteral("k chars")});
    m_trimCap = new SettingsSelect(8000, caps, [](const QVariant &v) {
        writeSetting(QStringLiteral("tools.trimCap"), QString::number(v.toInt()));
    });
    m_trimCap->setObjectName(QStringLiteral("trimCap"));
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Output"),
        {new SettingsRow(QStringLiteral("Output cap"),
                         QStringLiteral("Tool output is trimmed to this many characters before it reaches the model; "
                                        "the full output is kept on disk."),
                         m_trimCap)}));
    layout->addSpacing(24);

    auto *reset = new QPushButton(QStringLiteral("Reset to defaults"));
    reset->setObjectName(QStringLiteral("resetTiers"));
    reset->setProperty("kvButton", QStringLiteral("text"));
    reset->setFont(kvFont(12));
    // Removing the keys is enough, since shownTier falls back to the catalog when nothing is
    // stored. The keys from ToolPermissionKeys::tier must keep this prefix for the reset to reach
    // them.
    connect(reset, &QPushButton::clicked, this, [] { removeSettingsWithPrefix(QStringLiteral("tools.tier.")); });
    auto *permissions = new SettingsGroup(QStringLiteral("Permissions"), {}, reset);
    // Makes the select for one tool or action, marks its default in the labels and records it in
    // m_tiers; a select left out of that list would not follow the settings.
    const auto tierSelect = [this](const QString &tool, const QString &action) {
        const Tier fallback = defaultTier(tool, action);
        SettingsSelect::Labels labels;
        for (Tier t : {Tier::allow, Tier::ask, Tier::deny})
            labels.append({int(t), tierLabel(t) + (t == fallback ? QStringLiteral(" (default)") : QString())});
        const QString key = ToolPermissionKeys::tier(tool, action);
        // Key and fallback are copied because the callback runs long after this lambda has
        // returned. Choosing the default deletes the row's key instead of storing the tier;
        // shownTier then looks at the tool's key and the catalog.
        auto *select = new SettingsSelect(int(fallback), labels, [key, fallback](const QVariant &v) {
            const auto chosen = Tier(v.toInt());
            if (chosen == fallback)
                removeSetting(key);
            else
                writeSetting(key, tierName(chosen));
        });
        select->setObjectName(QStringLiteral("tier:") + key);
        m_tiers.append({tool, action, select});
        return select;
    };
    // A tool without actions gets one row with a select. A tool with actions gets a heading row
    // showing its name, then a row with a select for each action.
    for (const ToolInfo &info : toolCatalog()) {
        if (!info.hasActions()) {
            permissions->addRow(new SettingsRow(info.title, info.blurb, tierSelect(info.name, QString())));
            continue;
        }
        auto *name = new QLabel(info.name);
        QFont mono = kvMono().font;
        mono.setPointSizeF(11 * 0.75);
        name->setFont(mono);
        themeText(name, &KvColors::textDim);
        permissions->addRow(new SettingsRow(info.title, info.blurb, name));
        for (const QString &action : info.actions())
            permissions->addRow(new SettingsRow(QStringLiteral("    ") + info.name + QStringLiteral(" · ") + action, {},
                                                tierSelect(info.name, action)));
    }
    layout->addWidget(permissions);
    // The sections are built here, once, in the order of the list.
    for (const auto &make : sections) {
        layout->addSpacing(16);
        layout->addWidget(make());
    }

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsScrollPage(column));

    // Without a loaded value an empty map is used, so the tier selects show the catalog defaults
    // until the settings arrive.
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &v) { showSettings(v.valueOr({})); });
    showSettings(settingsMapProvider.read().valueOr({}));
}

void ToolsTab::showSettings(const SettingsMap &map)
{
    const ToolSettings tools = ToolSettings::fromMap(map);
    m_approval->setValue(tools.approval);
    m_approvalRow->setSubtitle(approvalSubtitle(tools.approval));
    // The select offers only the caps in kCaps, so a cap of 10000 from the settings is displayed
    // as 8000.
    m_trimCap->setValue(kCaps.contains(tools.trimCap) ? tools.trimCap : 8000);
    for (const TierSelect &t : m_tiers)
        t.select->setValue(int(shownTier(map, t.tool, t.action)));
}

} // namespace kv
