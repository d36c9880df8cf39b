#pragma once
#include "core/client/connection_errors.h"
#include "core/client/probe_result.h"
#include "core/client/server_types.h"
#include "data/records.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QUrl>

#include <optional>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace kv {

struct ProfileHeir;
class TailnetNote;

// Opens the connection-profile editor on context's window and completes when it closes.
// Without a profile it creates a new connection (saved, it becomes the active profile); with one
// it edits that profile and offers Delete. A click outside or Escape closes it without saving.
//
//   (void)showProfileEditor(this);           // onboarding card "Add connection"
//   (void)showProfileEditor(this, profile);  // a profile card's edit action
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showProfileEditor(QWidget *context,
                                                            std::optional<Profile> profile = std::nullopt);
// The same for a stored profile id (a new connection when none); an id with no row opens nothing.
// With an id it completes once the row is read; the editor opens then if context is still there.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> showProfileEditorFor(QWidget *context, std::optional<QString> profileId);

// The dialog card: name, base URL with its tailnet line, API key, server type, the connection
// test, and Delete / Cancel / Save.
class KV_APP_EXPORT ProfileEditor : public DialogCard {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;

    explicit ProfileEditor(std::optional<Profile> profile, QWidget *parent = nullptr);

    // The base URL the editor would use: the text, trimmed, when it is an http or https URL
    // with a host; none otherwise.
    [[nodiscard]] static std::optional<QUrl> urlInEffect(const QString &text);
    // "<type>  ·  <ms> ms  ·  <n> models[  ·  <version>]".
    [[nodiscard]] static QString resultText(const ProbeResult &result);

    [[nodiscard]] const std::optional<Profile> &profile() const { return m_profile; }
    [[nodiscard]] ServerType serverType() const;
    [[nodiscard]] bool isTesting() const { return m_testing; }
    [[nodiscard]] bool isSaving() const { return m_saving; }
    [[nodiscard]] const std::optional<ProbeResult> &lastResult() const { return m_lastResult; }

    // The buttons' actions; each result comes back while the card is still open, or goes nowhere.
    void testConnection();
    void save();
    void deleteProfile();

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildFields();
    void buildActions();
    void urlEdited();
    void clearSettledErrors();
    void setKeyShown(bool shown);
    void setTesting(bool testing);
    void setSaving(bool saving);
    void showResult();
    void showFailure(const QString &message);
    [[nodiscard]] bool validate();
    void loadKey();
    void askToDelete(const ProfileHeir &found);

    std::optional<Profile> m_profile;
    bool m_keyShown = false;
    bool m_testing = false;
    bool m_saving = false;
    bool m_focusWaitsForTest = false; // the card holds the focus while the test button is off
    std::optional<ProbeResult> m_lastResult;
    std::optional<ConnectionException> m_lastError;

    QLineEdit *m_name = nullptr;
    QLabel *m_nameError = nullptr;
    QLineEdit *m_url = nullptr;
    QLabel *m_urlError = nullptr;
    TailnetNote *m_note = nullptr;
    QLineEdit *m_key = nullptr;
    QAction *m_eye = nullptr;
    QComboBox *m_type = nullptr;
    QPushButton *m_test = nullptr;
    QVariantAnimation *m_spin = nullptr;
    QLabel *m_resultIcon = nullptr;
    QLabel *m_result = nullptr;
    QLabel *m_failure = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace kv
