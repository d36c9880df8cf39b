#pragma once
#include "kv_export.h"
#include "data/app_settings.h"

#include <QWidget>

#include <functional>

namespace kv {

class DialogCard;
class SettingsSelect;
class UpdatesSection;

// How "Read" makes the disclaimer's read-only card; the disclaimer's own file registers it:
//   static const bool kvReader = registerDisclaimerReader([] { return new DisclaimerCard(false); });
KV_APP_EXPORT bool registerDisclaimerReader(std::function<DialogCard *()> make);

// The General tab: theme cards, updates, the disclaimer and the default thinking efforts.
class KV_APP_EXPORT GeneralTab : public QWidget {
    Q_OBJECT
public:
    explicit GeneralTab(QWidget *parent = nullptr);
    [[nodiscard]] UpdatesSection *updates() const { return m_updates; }

private:
    void showSettings(const SettingsMap &map);

    QList<QWidget *> m_cards;
    UpdatesSection *m_updates;
    SettingsSelect *m_chatEffort;
    SettingsSelect *m_agentEffort;
};

} // namespace kv
