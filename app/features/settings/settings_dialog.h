#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;

namespace kv {

// What a registered tab content is built from.
struct KV_APP_EXPORT SettingsTabContext {
    std::optional<Profile> activeProfile;
};
using SettingsContentFactory = std::function<QWidget *(const SettingsTabContext &)>;

// Fills a tab of the settings dialog whose content lives elsewhere ("models", "server", "agents",
// "search"); with padded the content goes into the scrolling column of the section tabs. One line,
// at namespace scope in the content's own file:
//   static const bool kvServerTab = registerSettingsTab(QStringLiteral("server"), [](const SettingsTabContext &) { return new ServerTab; });
// "models" is only asked for with an active profile and is built again when that profile changes.
// A content is hidden while another tab is shown: stop polling in hideEvent, start again in showEvent.
KV_APP_EXPORT bool registerSettingsTab(const QString &key, SettingsContentFactory factory, bool padded = false);

// The places of the Tools tab's sections under the permissions, in the order they are shown.
enum class ToolsSection { testRunner, databaseConnections, docker, browser };
// Fills one of them; one line as above:
//   static const bool kvDockerSection = registerToolsSection(ToolsSection::docker, [] { return new DockerSection; });
KV_APP_EXPORT bool registerToolsSection(ToolsSection place, std::function<QWidget *()> factory);
// The registered sections, in their order (absent places left out).
[[nodiscard]] KV_APP_EXPORT QList<std::function<QWidget *()>> toolsSections();

// The settings dialog: the tab rail with its footer, the header and the current tab's content.
// Every control saves at once; there is no OK or Cancel.
class KV_APP_EXPORT SettingsDialog : public DialogCard {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 880;
    static constexpr int kMaxHeight = 680;

    explicit SettingsDialog(QString initialTab = QStringLiteral("general"), QWidget *parent = nullptr);

    // The keys of the nine tabs, in rail order.
    [[nodiscard]] static const QStringList &tabKeys();
    // Shows the tab of key (General for an unknown key), building it the first time.
    void showTab(const QString &key);
    [[nodiscard]] QString currentTab() const { return m_tab; }
    // The built content of a tab; null until it was first shown.
    [[nodiscard]] QWidget *tabContent(const QString &key) const { return m_built.value(key); }
    // The footer's second line as one text ("Server: Studio · online").
    [[nodiscard]] QString serverLine() const;

    [[nodiscard]] QSize sizeHint() const override;

private:
    void followProfile(const std::optional<Profile> &profile);
    void showModelsState();
    QWidget *buildContent(const QString &key);

    QString m_tab;
    QLabel *m_title;
    QStackedWidget *m_stack;
    QHash<QString, QWidget *> m_built;
    QHash<QString, QWidget *> m_railEntries;
    QLabel *m_serverLine;
    QLabel *m_serverState;
    std::optional<Profile> m_profile;
    QMetaObject::Connection m_modelsWatch;
};

// Opens the settings dialog on context's window at General; completes when it closes.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showSettingsDialog(QWidget *context);

} // namespace kv
