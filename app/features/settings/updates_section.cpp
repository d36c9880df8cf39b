/*
 * Shows the host's updater state as a settings group and passes the user's two requests on to it.
 * Loading, switching and checking each yield a task that goes through listen(), which hands the
 * answer to show() and then emits loaded. The controls are filled from that answer, so what is on
 * screen follows the host and not the last click.
 */
#include "features/settings/updates_section.h"

#include "core/platform/platform_text.h"
#include "features/settings/settings_controls.h"
#include "features/settings/update_checks.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

QString updateHostName()
{
    return QStringLiteral("updates.korvane.app");
}

UpdatesSection::UpdatesSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("updatesSection"));
    m_switch = new ToggleSwitch;
    m_switch->setObjectName(QStringLiteral("automaticUpdates"));
    m_check = new QPushButton(QStringLiteral("Check now"));
    m_check->setObjectName(QStringLiteral("checkNow"));
    m_check->setProperty("kvButton", QStringLiteral("text"));
    m_automaticRow = new SettingsRow(QStringLiteral("Check for updates automatically"), QStringLiteral(" "), m_switch);
    m_versionRow = new SettingsRow(QStringLiteral("Korvane"), QStringLiteral(" "), m_check);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsGroup(QStringLiteral("Updates"), {m_automaticRow, m_versionRow}));

    // This listens for clicks because show() and setAutomatic() set the switch themselves; a
    // signal for every change of state would send those back to the host as requests.
    connect(m_switch, &ToggleSwitch::clicked, this, &UpdatesSection::setAutomatic);
    connect(m_check, &QPushButton::clicked, this, [this] { listen(UpdateChecks::checkNow()); });
    // Hidden until the first answer, so a host without an updater never flashes an empty group.
    setVisible(false);
    load();
}

void UpdatesSection::load()
{
    listen(UpdateChecks::state());
}

void UpdatesSection::listen(QCoro::Task<std::optional<UpdaterState>> answer)
{
    // Tying the callback to this widget drops an answer that arrives after the widget is
    // destroyed.
    QCoro::connect(std::move(answer), this, [this](const std::optional<UpdaterState> &state) {
        show(state);
        Q_EMIT loaded();
    });
}

void UpdatesSection::show(const std::optional<UpdaterState> &state)
{
    m_state = state;
    setVisible(state.has_value());
    // The group is hidden by now, so the old texts can stay as they are.
    if (!state)
        return;
    const QString host = state->feedHost.isEmpty() ? updateHostName() : state->feedHost;
    m_automaticRow->setSubtitle(
        QStringLiteral("Asks ") + host
        + QStringLiteral(" once a day whether a newer version exists. Only the version number of the app is sent: "
                         "nothing about you, ")
        + platform_text::thisMachine()
        + QStringLiteral(" or your chats. Off means Korvane never contacts it unless you press Check now."));
    m_switch->setChecked(state->automatic);
    QString title = QStringLiteral("Korvane ") + state->version;
    // Version 1.2 with build 34 reads "Korvane 1.2 (34)"; an empty build leaves the brackets out.
    if (!state->build.isEmpty())
        title += QStringLiteral(" (") + state->build + QStringLiteral(")");
    m_versionRow->titleLabel()->setText(title);
    m_versionRow->setSubtitle(
        QStringLiteral("Last checked: ")
        + (state->lastCheck ? QLocale().toString(*state->lastCheck, QStringLiteral("d MMM yyyy, HH:mm"))
                            : QStringLiteral("never")));
    m_check->setEnabled(state->canCheck);
}

// Sets the switch back to the last known state before asking, so a refused request leaves it
// right. Before a first answer that state counts as off.
void UpdatesSection::setAutomatic(bool enabled)
{
    // The switch shows what the host stored, once it has been asked again.
    m_switch->setChecked(m_state && m_state->automatic);
    listen(UpdateChecks::setAutomatic(enabled));
}

} // namespace kv
