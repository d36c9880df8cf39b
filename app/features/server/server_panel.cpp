/*
 * Shows one paired server as a settings group: a header with facts and memory, an optional package
 * update, a card per engine, the paired devices and a log. Display and action are split.
 * showStatus rebuilds the whole body from three providers whenever one of them or the busy state
 * changes, while user actions go through a dialog where needed and then to the shared
 * ServerController. Its signals bring back the busy state, log lines and toasts. Because widgets
 * are replaced on each rebuild and the controller can outlive the panel, callbacks hold copies and
 * a shared pointer instead of references into the body.
 */
#include "features/server/server_panel.h"

#include "companion/server_providers.h"
#include "core/platform/platform_text.h"
#include "core/platform/tailscale_status.h"
#include "features/server/engine_dialogs.h"
#include "features/server/install_package_dialog.h"
#include "features/server/logs_dialog.h"
#include "features/server/memory_limit.h"
#include "features/server/pairing_code_dialog.h"
#include "features/server/server_glyphs.h"
#include "features/server/server_widgets.h"
#include "features/settings/settings_controls.h"
#include "ui/arc_spinner.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/log_pane.h"
#include "ui/theme.h"
#include "ui/toast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kv {

// The controller takes its id from m_server because the parameter has already been moved from.
// Members are initialised in the order they are declared, so m_server must be declared before
// m_controller.
ServerPanel::ServerPanel(Server server, QWidget *parent) : QWidget(parent), m_server(std::move(server)), m_controller(ServerController::create(m_server.id))
{
    setObjectName(QStringLiteral("serverPanel:") + m_server.id);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *trailing = new QWidget;
    auto *tl = new QHBoxLayout(trailing);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setSpacing(6);
    m_spinner = new ArcSpinner(2, trailing);
    m_spinner->setFixedSize(14, 14);
    m_busyLabel = serverText(QString(), 12, &KvColors::textFaint, trailing);
    m_busyLabel->setObjectName(QStringLiteral("busy"));
    m_cancel = smallButton(QStringLiteral("Cancel"), QStringLiteral("cancel"));
    connect(m_cancel, &QPushButton::clicked, this, &ServerPanel::cancel);
    auto *refresh = new IconButton(trailing);
    refresh->setObjectName(QStringLiteral("refresh"));
    refresh->setToolTip(QStringLiteral("Refresh"));
    auto *more = new IconButton(trailing);
    more->setObjectName(QStringLiteral("more"));
    more->setToolTip(QStringLiteral("More"));
    dressRoundButton(refresh, ServerGlyph::refresh, 26, 15);
    dressRoundButton(more, ServerGlyph::more, 26, 15);
    // Refresh draws nothing itself; the body changes when the status listener at the end of this
    // constructor calls showStatus.
    connect(refresh, &QAbstractButton::clicked, this, [this] { serverStatusProvider(m_server.id).invalidate(); });
    connect(more, &QAbstractButton::clicked, this, [this, more] {
        auto *menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("moreMenu"));
        // A new menu is made for each click, so it must remove itself. Qt hides a menu before it
        // emits triggered for the clicked entry; deleteLater keeps the menu and its actions alive
        // until the handler below has run.
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        // The value stored in the action's data decides what happens, not the visible text, so a
        // label can be reworded freely. Each value needs its own branch in the triggered handler;
        // one without a branch does nothing.
        const auto entry = [menu](const QString &text, const QString &value) { menu->addAction(text)->setData(value); };
        entry(QStringLiteral("Pair another device…"), QStringLiteral("pair"));
        entry(QStringLiteral("Rotate API keys…"), QStringLiteral("rotate"));
        entry(QStringLiteral("Update engines (brew upgrade)"), QStringLiteral("update"));
        entry(QStringLiteral("Install or update the package over SSH…"), QStringLiteral("install"));
        menu->addSeparator();
        entry(QStringLiteral("Forget this server…"), QStringLiteral("forget"));
        connect(menu, &QMenu::triggered, this, [this](QAction *action) {
            const QString v = action->data().toString();
            if (v == QLatin1String("pair"))
                pairAnother();
            else if (v == QLatin1String("rotate"))
                rotate();
            else if (v == QLatin1String("update"))
                (void)m_controller->updateEngines();
            else if (v == QLatin1String("install"))
                installPackage();
            else if (v == QLatin1String("forget"))
                forget();
        });
        menu->popup(more->mapToGlobal(QPoint(0, more->height())));
    });
    tl->addWidget(m_spinner);
    tl->addWidget(m_busyLabel);
    tl->addWidget(m_cancel);
    tl->addWidget(refresh);
    tl->addWidget(more);

    m_body = new QWidget;
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    m_log = new LogPane;
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setMaximumHeight(180);
    m_log->setFixedHeight(180);
    m_log->hide();
    auto *logHolder = new QWidget;
    auto *lh = new QVBoxLayout(logHolder);
    lh->setContentsMargins(10, 8, 10, 8);
    lh->addWidget(m_log);
    logHolder->setObjectName(QStringLiteral("logHolder"));
    // Both the log and its holder start hidden, so an empty log takes no padding in the group.
    // addLine has to show both again.
    logHolder->hide();
    m_group = new SettingsGroup(m_server.name + kServerSep + m_server.host, {m_body, logHolder}, trailing, this);
    m_group->setObjectName(QStringLiteral("group"));
    outer->addWidget(m_group);
    // Using the panel as context ends these connections when it is destroyed. That matters because
    // a running operation keeps the controller alive and may still emit afterwards.
    connect(m_controller.get(), &ServerController::busyChanged, this, &ServerPanel::followBusy);
    connect(m_controller.get(), &ServerController::logCleared, m_log, &LogPane::clear);
    connect(m_controller.get(), &ServerController::lineAdded, this, &ServerPanel::addLine);
    connect(m_controller.get(), &ServerController::toast, this, &ServerPanel::toast);
    // Sets the first visibility of spinner, label and Cancel. It also calls showStatus, so the
    // body, its layout and the header widgets must exist by now.
    followBusy();

    // Each listener ignores the value it is given, since showStatus reads the providers itself.
    // The server status feeds the whole body, the Tailscale status decides thisMac, and the
    // carried package decides the update row.
    serverStatusProvider(m_server.id).listen(this, [this](const AsyncValue<ServerStatus> &) { showStatus(); });
    tailscaleStatusProvider.listen(this, [this](const AsyncValue<TailscaleStatus> &) { showStatus(); });
    bundledPackageProvider.listen(this, [this](const AsyncValue<std::optional<BundledPackage>> &) { showStatus(); });
    showStatus();
}

ServerPanel::~ServerPanel() = default;

// The new record must keep the same id: the controller and the status listener were bound to the
// id given at construction. Only the title changes at once; text in the body that uses the host
// follows at the next showStatus.
void ServerPanel::setServer(Server server)
{
    m_server = std::move(server);
    if (auto *title = m_group->findChild<QLabel *>(QStringLiteral("groupTitle")))
        title->setText(m_server.name + kServerSep + m_server.host);
}

QStringList ServerPanel::logLines() const
{
    // Splitting an empty text would give a list with one empty string, so an empty log is answered
    // separately.
    if (m_log->lineCount() == 0)
        return {};
    return m_log->toPlainText().split(QLatin1Char('\n'));
}

void ServerPanel::toast(const QString &message)
{
    // Shown while the panel exists, also when its tab is not on screen: an outcome is never dropped.
    showToast(this, message);
}

void ServerPanel::addLine(const QString &line)
{
    m_log->appendLine(line);
    m_log->show();
    // The parent is logHolder, which starts hidden too; showing only the log would leave it
    // invisible. Nothing here hides them again, so after logCleared the emptied pane stays in
    // place.
    m_log->parentWidget()->show();
}

// Brings the widgets in line with the controller's busy state, then announces the change to
// whoever watches the panel. The body is rebuilt as well, because the engine cards and the update
// button take the busy state only when they are made.
void ServerPanel::followBusy()
{
    const std::optional<QString> busy = m_controller->busy();
    m_spinner->setVisible(busy.has_value());
    m_busyLabel->setVisible(busy.has_value());
    // Cancel is offered only where it ends the request.
    m_cancel->setVisible(busy.has_value() && m_controller->cancellable());
    m_busyLabel->setText(busy.value_or(QString()));
    showStatus();
    Q_EMIT busyChanged();
}

void ServerPanel::cancel()
{
    m_controller->cancel();
}

// Rebuilds everything under the title from the current provider values. It can run at any moment,
// also while a dialog is open or a button's click is being handled, so no other code may hold on
// to widgets inside the body.
void ServerPanel::showStatus()
{
    const AsyncValue<ServerStatus> status = serverStatusProvider(m_server.id).read();
    while (QLayoutItem *item = m_bodyLayout->takeAt(0)) {
        // Out of the tree at once (a button may be mid-click), deleted later.
        if (QWidget *w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt hands over the layout item but not its widget, so the two are released
        // separately.
        delete item;
    }
    m_bodyLayout->addWidget(buildHeader(status));
    // Without a status the header alone stands in the body, showing either the error or the
    // waiting text. After a failed poll an earlier status may still be there, and then the rest is
    // drawn from it.
    if (!status.hasValue())
        return;
    const ServerStatus &s = *status.valueOrNull();
    const bool busy = m_controller->busy().has_value();
    // Under the header: the package update, then the engines and the paired devices.
    if (QWidget *package = buildPackageRow(s.version))
        m_bodyLayout->addWidget(package);
    // This list fixes the order of the cards. An engine the server does not report gets neither a
    // card nor a divider.
    for (const ServerEngine key : {ServerEngine::Ostrel, ServerEngine::Router, ServerEngine::Searxng}) {
        const ServerEngineStatus *engine = s.engine(key);
        if (!engine)
            continue;
        // The card's callbacks run long after the local status is gone, so they capture this copy
        // and not the pointer into it.
        const ServerEngineStatus e = *engine;
        EngineCard::Actions a;
        const std::shared_ptr<ServerController> controller = m_controller;
        // Discarding the task does not stop it: a QCoro coroutine runs on without its Task object.
        // The outcome reaches the panel through the controller's signals. These three callbacks
        // capture the controller, not the panel, since they need no dialog.
        a.start = [controller, e] { (void)controller->engineAction(e.engine(), e.title, ServerController::EngineVerb::Start); };
        a.stop = [controller, e] { (void)controller->engineAction(e.engine(), e.title, ServerController::EngineVerb::Stop); };
        a.restart = [controller, e] { (void)controller->engineAction(e.engine(), e.title, ServerController::EngineVerb::Restart); };
        a.logs = [this, e] { openLogs(e); };
        // For Searxng the two model callbacks stay empty. Code that uses the actions must test
        // them before calling.
        if (key != ServerEngine::Searxng) {
            a.switchModel = [this, e] { switchModel(e); };
            a.installModel = [this, e] { installModel(e); };
        }
        // The file is passed by value, and removeModel copies what it needs before its dialog
        // opens.
        a.remove = [this, e](ServerModelFile file) { removeModel(e, file); };
        auto *divider = new QFrame;
        divider->setFixedHeight(1);
        themeFill(divider, &KvColors::hairline);
        m_bodyLayout->addWidget(divider);
        // The busy flag is fixed for the life of the card; followBusy replaces the card when it
        // changes.
        m_bodyLayout->addWidget(new EngineCard(e, busy, a));
    }
    m_bodyLayout->addWidget(buildPaired(s.paired));
}

// Makes the row that offers the carried server package, or returns null when there is nothing
// newer to offer. The caller adds the row to a layout, which gives it a parent.
QWidget *ServerPanel::buildPackageRow(const QString &installedVersion)
{
    const AsyncValue<std::optional<BundledPackage>> carried = bundledPackageProvider.read();
    // Two things can be missing: the provider may not have a value yet, or its value may be an
    // empty optional because no package is carried.
    if (!carried.hasValue() || !*carried.valueOrNull())
        return nullptr;
    const BundledPackage bundle = **carried.valueOrNull();
    // An equal version gives 0 and no row, so a server that is already up to date sees no offer,
    // and a server ahead of the carried package is not offered an older one.
    if (compareVersions(bundle.version, installedVersion) <= 0)
        return nullptr;
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("package"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 4, 14, 12);
    layout->setSpacing(8);
    layout->addWidget(glyphLabel(ServerGlyph::update, &KvColors::accent, QStringLiteral("updateIcon")), 0, Qt::AlignTop);
    auto *text = serverText(QStringLiteral("Server package ") + installedVersion + QStringLiteral(" is installed; ") + bundle.version
                           + QStringLiteral(" is available. Engines, keys and pairings are kept."),
                       12, &KvColors::textBody);
    text->setObjectName(QStringLiteral("packageText"));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto *update = smallButton(QStringLiteral("Update to ") + bundle.version, QStringLiteral("updatePackage"));
    // The controller runs one operation at a time. The button becomes usable again through the
    // rebuild in followBusy.
    update->setEnabled(!m_controller->busy());
    // The package is captured by value, because the provider may hold another one by the time of
    // the click.
    connect(update, &QPushButton::clicked, this, [this, bundle] { updatePackage(bundle); });
    layout->addWidget(update, 0, Qt::AlignTop);
    return row;
}

// Builds the list of paired devices with a revoke button on each chip. An empty list still gets
// its heading, followed by "none", so the section never disappears while a status is shown.
QWidget *ServerPanel::buildPaired(const QList<PairedClient> &clients)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("paired"));
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(6);
    layout->addWidget(serverText(QStringLiteral("Paired devices"), 12, &KvColors::textMuted));
    if (clients.isEmpty()) {
        auto *none = serverText(QStringLiteral("none"), 12, &KvColors::textFaint);
        none->setObjectName(QStringLiteral("none"));
        layout->addWidget(none);
        return row;
    }
    auto *chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (const PairedClient &client : clients) {
        auto *chip = new QWidget;
        chip->setObjectName(QStringLiteral("device"));
        // The chips share one object name, so this property tells them apart.
        chip->setProperty("deviceName", client.name);
        QString tip = QStringLiteral("Paired ") + client.pairedAt.value_or(QString());
        if (client.tailnetUser)
            tip += QStringLiteral(" as ") + *client.tailnetUser;
        chip->setToolTip(tip);
        auto *cl = new QHBoxLayout(chip);
        cl->setContentsMargins(8, 2, 2, 2);
        cl->addWidget(serverText(client.name, 12, &KvColors::textBody));
        auto *revoke = new IconButton(chip);
        revoke->setObjectName(QStringLiteral("revoke"));
        revoke->setToolTip(QStringLiteral("Revoke"));
        dressRoundButton(revoke, ServerGlyph::close, 20, 12);
        // The client is copied into the callback, since the list belongs to a status that the next
        // poll replaces.
        connect(revoke, &QAbstractButton::clicked, this, [this, client] { revokeDevice(client); });
        cl->addWidget(revoke);
        chips->addWidget(chip);
    }
    // The stretch takes the spare width and keeps the chips at their own size on the left.
    chips->addStretch(1);
    layout->addLayout(chips);
    return row;
}

// Handles value and error independently, which gives four cases: neither means still contacting,
// only an error shows its text, only a value shows the facts, and both show the facts with an
// offline icon beside them.
QWidget *ServerPanel::buildHeader(const AsyncValue<ServerStatus> &status)
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto *layout = new QVBoxLayout(header);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(6);
    if (!status.hasValue()) {
        auto *row = new QHBoxLayout;
        if (status.hasError()) {
            row->addWidget(glyphLabel(ServerGlyph::error, &KvColors::danger, QStringLiteral("errorIcon")));
            auto *text = serverText(ServerController::failureText(status.error()), 12, &KvColors::danger);
            text->setObjectName(QStringLiteral("statusError"));
            text->setWordWrap(true);
            row->addWidget(text, 1);
        } else {
            auto *spinner = new ArcSpinner(2);
            spinner->setFixedSize(14, 14);
            row->addWidget(spinner);
            auto *text = serverText(QStringLiteral("Contacting ") + m_server.host + QStringLiteral("…"), 12, &KvColors::textFaint);
            text->setObjectName(QStringLiteral("contacting"));
            row->addWidget(text, 1);
        }
        layout->addLayout(row);
        return header;
    }
    const ServerStatus &s = *status.valueOrNull();
    auto *factsRow = new QHBoxLayout;
    auto *facts = serverText(serverFacts(s), 12, &KvColors::textMuted);
    facts->setObjectName(QStringLiteral("facts"));
    facts->setWordWrap(true);
    factsRow->addWidget(facts, 1);
    // The facts come from an earlier answer and the latest request failed. They stay readable, and
    // the icon's tooltip gives the reason.
    if (status.hasError()) {
        auto *offline = glyphLabel(ServerGlyph::wifiOff, &KvColors::warn, QStringLiteral("pollFailed"));
        offline->setToolTip(ServerController::failureText(status.error()));
        factsRow->addWidget(offline, 0, Qt::AlignTop);
    }
    layout->addLayout(factsRow);
    // The check for a positive total also guards the divisions below.
    if (s.memory && s.memory->total > 0) {
        const auto &m = *s.memory;
        // Both shares are kept between 0 and 1 for the bar, even when the server reports more than
        // its total. With 48 GB used of 64 GB the share is 0.75.
        const double used = std::clamp(double(m.used) / double(m.total), 0.0, 1.0);
        const double wired = std::clamp(double(m.wired) / double(m.total), 0.0, 1.0);
        auto *row = new QHBoxLayout;
        row->addWidget(serverText(QStringLiteral("Memory"), 12, &KvColors::textBody));
        auto *bar = new MemoryBar(used, wired);
        bar->setObjectName(QStringLiteral("memoryBar"));
        bar->setProperty("usedColor", usedMemoryColor(used));
        row->addWidget(bar, 1);
        QString text = formatServerBytes(m.used) + QStringLiteral(" of ") + formatServerBytes(m.total)
                       + QStringLiteral("  ·  wired ") + formatServerBytes(m.wired);
        // A limit that is absent or below 1 MB is left out. Others are rounded to whole GB: 49152
        // MB shows as 48, and 24000 MB (23.4) as 23.
        if (m.wiredLimitMb && *m.wiredLimitMb >= 1)
            text += QStringLiteral(" / limit ") + QString::number(std::llround(double(*m.wiredLimitMb) / 1024.0))
                    + QStringLiteral(" GB");
        auto *memoryText = serverText(text, 12, &KvColors::textMuted);
        memoryText->setObjectName(QStringLiteral("memoryText"));
        row->addWidget(memoryText);
        layout->addLayout(row);
        // The row, and with it the way to the dialog, appears only when the server gives a usable
        // range: a positive minimum below the maximum.
        if (m.limit && m.limit->minMb > 0 && m.limit->minMb < m.limit->maxMb) {
            const bool here = thisMac();
            auto *limitRow = new QHBoxLayout;
            limitRow->addWidget(serverText(QStringLiteral("Memory for models"), 12, &KvColors::textMuted));
            auto *current = serverText(memoryLimitRowText(*m.limit, here), 12, &KvColors::textFaint);
            current->setObjectName(QStringLiteral("memory-limit-current"));
            limitRow->addWidget(current, 1);
            auto *change = smallButton(QStringLiteral("Change…"), QStringLiteral("memory-limit-change"));
            // Although m is a reference, capturing it this way copies the record, so the dialog
            // later works with the figures shown in this row.
            connect(change, &QPushButton::clicked, this, [this, m] { changeMemoryLimit(m); });
            limitRow->addWidget(change);
            layout->addLayout(limitRow);
            // A positive current limit comes first, then the effective one, then 0 when neither is
            // known.
            const qint64 shown = m.limit->currentMb > 0 ? m.limit->currentMb : m.limit->effectiveMb.value_or(0);
            // The total is in bytes and the limits are in MB, hence the division by 1048576:
            // 68719476736 bytes become 65536 MB.
            if (const auto warning = memoryLimitWarning(*m.limit, shown, here, m.total / 1048576)) {
                auto *warnRow = new QHBoxLayout;
                warnRow->addWidget(glyphLabel(ServerGlyph::error, warning->severe ? &KvColors::danger : &KvColors::warn,
                                              QStringLiteral("memory-limit-row-icon")),
                                   0, Qt::AlignTop);
                auto *text = serverText(warning->text, 12, &KvColors::textBody);
                text->setObjectName(QStringLiteral("memory-limit-row-warning"));
                text->setWordWrap(true);
                warnRow->addWidget(text, 1);
                layout->addLayout(warnRow);
            }
        }
    }
    return header;
}

// Tells whether the server's host is the machine the app runs on, which changes the memory texts
// and warnings. While the Tailscale status is unknown, the question is put with no status, and the
// listener in the constructor redraws the row once it arrives.
bool ServerPanel::thisMac() const
{
    const AsyncValue<TailscaleStatus> tailscale = tailscaleStatusProvider.read();
    std::optional<TailscaleStatus> status;
    if (tailscale.hasValue())
        status = *tailscale.valueOrNull();
    return serverIsThisMac(m_server.host, status);
}

void ServerPanel::removeModel(const ServerEngineStatus &engine, const ServerModelFile &file)
{
    // Everything the answer needs is copied before the dialog opens. The references belong to an
    // engine card's callback, and a status update can delete that card while the question is still
    // on screen.
    const std::shared_ptr<ServerController> controller = m_controller;
    const ServerEngine key = engine.engine();
    const QString id = file.id;
    // With the panel as context, the answer is dropped if the panel is destroyed first, so nothing
    // is deleted on the server then.
    QCoro::connect(askToConfirm(this, QStringLiteral("Delete ") + id + QStringLiteral("?"),
                                QStringLiteral("Removes ") + formatServerBytes(file.size)
                                    + QStringLiteral(" from the server. Download it again with Install model.")),
                   this, [controller, key, id](bool yes) {
                       if (yes)
                           (void)controller->removeModel(key, id);
                   });
}

void ServerPanel::switchModel(const ServerEngineStatus &engine)
{
    const std::shared_ptr<ServerController> controller = m_controller;
    // Key and title are copied into the callback for the same reason as in removeModel. An empty
    // choice means nothing was picked, and the engine is left as it is.
    QCoro::connect(showSwitchModelDialog(this, engine), this, [controller, key = engine.engine(), title = engine.title](std::optional<SwitchChoice> choice) {
        if (choice)
            (void)controller->switchModel(key, title, choice->model, choice->flags);
    });
}

void ServerPanel::installModel(const ServerEngineStatus &engine)
{
    const std::shared_ptr<ServerController> controller = m_controller;
    QCoro::connect(showInstallModelDialog(this, engine), this, [controller, key = engine.engine()](std::optional<QString> typed) {
        // A missing answer and one made only of spaces both end up empty here and start nothing.
        const QString model = typed.value_or(QString()).trimmed();
        if (!model.isEmpty())
            (void)controller->installModel(key, model);
    });
}

void ServerPanel::openLogs(const ServerEngineStatus &engine)
{
    // The client is used only as a test: without one the controller has already shown its toast,
    // and no dialog opens. The dialog gets the shared controller and fetches through that.
    QCoro::connect(m_controller->client(), this, [this, engine](std::optional<ServerControlClient> client) {
        if (client)
            DialogHost::of(this)->show(new LogsDialog(engine, m_controller));
    });
}

void ServerPanel::pairAnother()
{
    // The code comes from the server, so the dialog waits for it. When the controller is busy or
    // the request fails there is no code, and no dialog appears.
    QCoro::connect(m_controller->newPairingCode(), this, [this](std::optional<PairingCode> code) {
        if (code)
            DialogHost::of(this)->show(new PairingCodeDialog(code->code, m_server.host));
    });
}

void ServerPanel::rotate()
{
    const std::shared_ptr<ServerController> controller = m_controller;
    QCoro::connect(askToConfirm(this, QStringLiteral("Rotate the API keys?"),
                                QStringLiteral("New keys are made on the server and the engines restart with them. This device and "
                                               "every other paired device pick the new keys up automatically; anything else using "
                                               "the old keys stops working.")),
                   this, [controller](bool yes) {
                       if (yes)
                           (void)controller->rotate();
                   });
}

void ServerPanel::forget()
{
    // The name is copied now because setServer may replace m_server while the question is open,
    // and the user agreed to this name.
    const QString name = m_server.name;
    QCoro::connect(askToConfirm(this, QStringLiteral("Forget ") + name + QStringLiteral("?"),
                                QStringLiteral("Removes the control token from ") + platform_text::thisMachine()
                                    + QStringLiteral(". The Ostrel and Router connection profiles stay and keep their keys. Use "
                                                     "\"Revoke\" on the server's paired list to stop this device for good.")),
                   this, [this, name](bool yes) {
                       if (!yes)
                           return;
                       // The toast goes to the window: the panel goes away with its server.
                       QWidget *window = this->window();
                       // The window is the context as well as the toast's target, so the callback
                       // outlives the panel but is dropped if the window itself is destroyed. The
                       // pointer is taken before forget starts, while the panel is certain to
                       // exist.
                       QCoro::connect(m_controller->forget(name), window, [window](QString text) { showToast(window, text); });
                   });
}

void ServerPanel::installPackage()
{
    // Stays empty unless an SSH user is stored; otherwise it takes the form user@host. The host is
    // passed separately, so the dialog knows it in both cases.
    std::optional<QString> target;
    if (m_server.sshUser && !m_server.sshUser->isEmpty())
        target = *m_server.sshUser + QLatin1Char('@') + m_server.host;
    (void)showInstallPackageDialog(this, target, m_server.host);
}

void ServerPanel::changeMemoryLimit(companion::ServerMemory memory)
{
    const std::shared_ptr<ServerController> controller = m_controller;
    // thisMac is answered once, when the dialog opens, and does not follow later Tailscale
    // changes. The record is moved into the dialog, so it must not be read after this call.
    QCoro::connect(showMemoryLimitDialog(this, std::move(memory), m_server.name, thisMac()), this,
                   [controller](std::optional<MemoryLimitChoice> choice) {
                       if (choice)
                           (void)controller->setMemoryLimit(choice->automatic, choice->mb);
                   });
}

// Starts at once without a question, unlike rotate, revokeDevice and removeModel; the row's text
// already says what is kept. Progress and outcome arrive through the controller's signals.
void ServerPanel::updatePackage(BundledPackage bundle)
{
    (void)m_controller->updatePackage(std::move(bundle));
}

void ServerPanel::revokeDevice(const PairedClient &client)
{
    const std::shared_ptr<ServerController> controller = m_controller;
    // Copied because the reference belongs to the chip's click callback, which disappears with the
    // chip when the body is rebuilt during the question.
    const QString name = client.name;
    QCoro::connect(askToConfirm(this, QStringLiteral("Revoke ") + name + QStringLiteral("?"),
                                QStringLiteral("That device can no longer control the server until it pairs again with a new "
                                               "code. Its connection profiles keep working until the keys are rotated.")),
                   this, [controller, name](bool yes) {
                       if (yes)
                           (void)controller->revoke(name);
                   });
}

} // namespace kv
