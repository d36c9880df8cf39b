#pragma once
#include "agents/agent_records.h"
#include "data/records.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kv {

// "Start an agent" on a profile: a task, the two web tools, a step limit and a model. An agent
// started here has no project folder and no parent chat.
class KV_APP_EXPORT NewAgentDialog : public DialogCard {
    Q_OBJECT
public:
    explicit NewAgentDialog(Profile profile, QWidget *parent = nullptr);

    [[nodiscard]] QPlainTextEdit *taskField() const { return m_task; }
    [[nodiscard]] QCheckBox *webSearch() const { return m_webSearch; }
    [[nodiscard]] QCheckBox *fetchUrl() const { return m_fetchUrl; }
    [[nodiscard]] QLineEdit *maxSteps() const { return m_steps; }
    [[nodiscard]] QComboBox *modelBox() const { return m_model; }
    [[nodiscard]] QPushButton *startButton() const { return m_start; }
    [[nodiscard]] QPushButton *cancelButton() const { return m_cancel; }

    // The request Start makes now; none while the task is blank.
    [[nodiscard]] std::optional<AgentRequest> request() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fillModels();
    void start();

    Profile m_profile;
    std::optional<QString> m_chosen; // the model; none is "Server default"
    bool m_initialised = false;
    QPlainTextEdit *m_task;
    QCheckBox *m_webSearch;
    QCheckBox *m_fetchUrl;
    QLineEdit *m_steps;
    QComboBox *m_model;
    QPushButton *m_cancel;
    QPushButton *m_start;
};

// Shows the dialog over context's window; completes when it closes (a click outside closes it).
KV_APP_EXPORT QCoro::Task<> showNewAgentDialog(QWidget *context, Profile profile);

} // namespace kv
