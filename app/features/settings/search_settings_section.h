#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QUrl>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace kv {

struct SearchSetupFields;
class ButtonSpinner;
class SettingsField;
class SettingsSelect;

// The Web search tab: the backend of web_search with its URL or key, and the fetch and step limits
// of the tool loop. Only Save and Test write; Test also runs one real search.
class KV_APP_EXPORT SearchSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SearchSettingsSection(QWidget *parent = nullptr);

    // Sends Brave's and Tavily's requests to this host instead of their own (tests).
    static void setKeyedHostOverride(std::optional<QUrl> host);

    void save();
    void test();

private:
    void showSettings(const SettingsMap &map);
    void showProvider(const QString &provider);
    void loadKey(const QString &provider);
    [[nodiscard]] SearchSetupFields fields() const;
    void setStatus(std::optional<QString> text, bool error);
    void setTesting(bool on);
    void setKeyShown(bool shown);

    QString m_provider = QStringLiteral("searxng");
    std::optional<QString> m_keyLoadedFor;
    bool m_filled = false;
    bool m_keyShown = false;
    bool m_testing = false;

    SettingsSelect *m_select;
    QStackedWidget *m_providerFields;
    SettingsField *m_baseUrl;
    SettingsField *m_key;
    QLabel *m_keyLabel;
    QAction *m_eye;
    SettingsField *m_fetchBudget;
    SettingsField *m_maxSteps;
    QPushButton *m_test;
    ButtonSpinner *m_spinner;
    QLabel *m_status;
};

} // namespace kv
