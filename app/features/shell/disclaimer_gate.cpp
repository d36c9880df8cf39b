#include "features/shell/disclaimer_gate.h"

#include "core/state/app_providers.h"
#include "features/shell/disclaimer_card.h"
#include "features/settings/update_question.h"
#include "ui/dialog_host.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace kv {

DisclaimerGate::DisclaimerGate(QWidget *child, QWidget *parent)
    : QWidget(parent)
    , m_child(child)
{
    setObjectName(QStringLiteral("kvDisclaimerGate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &) { settingsChanged(); }, true);
}

void DisclaimerGate::settingsChanged()
{
    const AsyncValue<SettingsMap> settings = settingsMapProvider.read();
    if (!settings.hasData() || m_disclaimerScheduled)
        return;
    if (!disclaimerAccepted(*settings.valueOrNull())) {
        m_disclaimerScheduled = true;
        QTimer::singleShot(0, this, [this] { (void)showDisclaimer(this, true); });
        return;
    }
    if (!m_updatesScheduled) {
        m_updatesScheduled = true;
        QTimer::singleShot(0, this, [this] { (void)maybeAskAboutUpdates(this); });
    }
}

QCoro::Task<> showDisclaimer(QWidget *context, bool mustAccept)
{
    auto *card = new DisclaimerCard(mustAccept);
    DialogOptions options;
    options.closeOnEscape = !mustAccept;
    options.closeOnOutsideClick = !mustAccept;
    co_await DialogHost::of(context)->open(card, options);
}

} // namespace kv
