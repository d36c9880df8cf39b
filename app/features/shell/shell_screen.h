#pragma once
#include "features/shell/workspace.h"
#include "kv_export.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QStackedWidget;

namespace kv {

// The window's home screen. Follows the profile list: a spinner while it loads, the database
// error when it fails, the onboarding card while there is no profile, else the workspace.
// Keeps the sync service running for the rest of the run.
class KV_APP_EXPORT ShellScreen : public QWidget {
    Q_OBJECT
public:
    explicit ShellScreen(QWidget *parent = nullptr);

    // The workspace while it is shown.
    [[nodiscard]] Workspace *workspace() const { return m_workspace; }
    [[nodiscard]] QWidget *currentPage() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void followProfiles();

    // The pages other than the workspace are built the first time they are shown.
    QWidget *loadingPage();
    QWidget *errorPage(const QString &message);
    QWidget *onboardingPage();

    QStackedWidget *m_pages;
    QWidget *m_loading = nullptr;
    QWidget *m_failed = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_onboarding = nullptr;
    QPointer<Workspace> m_workspace;
};

} // namespace kv
