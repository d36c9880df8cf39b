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

    QStackedWidget *m_pages;
    QWidget *m_loading;
    QWidget *m_failed;
    QLabel *m_error;
    QWidget *m_onboarding;
    QPointer<Workspace> m_workspace;
};

} // namespace kv
