#include "features/server/server_panel.h"

#include "companion/pairing_service.h"
#include "companion/server_providers.h"
#include "core/platform/platform_text.h"
#include "core/platform/tailscale_status.h"
#include "core/providers/await_provider.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "features/server/engine_dialogs.h"
#include "features/server/install_package_dialog.h"
#include "features/server/logs_dialog.h"
#include "features/server/memory_limit.h"
#include "features/server/server_format.h"
#include "features/server/server_glyphs.h"
#include "features/settings/settings_controls.h"
#include "ui/arc_spinner.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/log_pane.h"
#include "ui/theme.h"
#include "ui/toast.h"

#include <QScopeGuard>
#include <QGuiApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

const QString kSep = QStringLiteral("  ·  ");

QLabel *label(const QString &text, qreal px, QColor KvColors::*role, QWidget *parent = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setFont(kvFont(px));
    themeText(l, role);
    return l;
}

QPushButton *smallButton(const QString &text, const QString &name, ServerGlyph glyph = ServerGlyph::none)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kvButton", QStringLiteral("text"));
    b->setFont(kvFont(12));
    if (glyph != ServerGlyph::none)
        followTheme(b, [b, glyph] { b->setIcon(serverGlyphIcon(glyph, KvTheme::kv().accent)); });
    return b;
}

// The used and wired fractions of the memory bar.
class MemoryBar : public QWidget {
public:
    MemoryBar(double used, double wired, QWidget *parent = nullptr) : QWidget(parent), m_used(used), m_wired(wired)
    {
        setFixedHeight(6);
        setMinimumWidth(80);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r = rect();
        p.setBrush(c.hairline);
        p.drawRoundedRect(r, 3, 3);
        p.setBrush(usedMemoryColor(m_used));
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * m_used, r.height()), 3, 3);
        QColor wired = c.text;
        wired.setAlphaF(0.35);
        p.setBrush(wired);
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * m_wired, r.height()), 3, 3);
    }

private:
    double m_used, m_wired;
};

QWidget *glyphLabel(ServerGlyph glyph, QColor KvColors::*role, const QString &name)
{
    auto *l = new QLabel;
    l->setObjectName(name);
    l->setFixedSize(16, 16);
    followTheme(l, [l, glyph, role] { l->setPixmap(serverGlyphIcon(glyph, KvTheme::kv().*role).pixmap(16, 16)); });
    return l;
}

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ServerControlException &e) {
        return e.message();
    } catch (...) {
        return exceptionMessage(std::current_exception());
    }
}

} // namespace

EngineState engineState(const ServerEngineStatus &e)
{
    if (!e.installed)
        return {QStringLiteral("not installed"), EngineState::Tone::fainter};
    if (e.running && e.healthy)
        return {QStringLiteral("running"), EngineState::Tone::success};
    if (!e.running)
        return {QStringLiteral("stopped"), EngineState::Tone::faint};
    return {QStringLiteral("starting (") + e.detail + QStringLiteral(")"), EngineState::Tone::warning};
}

QString engineDetail(const ServerEngineStatus &e)
{
    QStringList parts;
    if (e.model && !e.model->isEmpty())
        parts << *e.model;
    if (!e.flags.isEmpty())
        parts << e.flags.join(QLatin1Char(' '));
    parts << e.url;
    return parts.join(kSep);
}

QString serverFacts(const ServerStatus &s)
{
    QStringList facts{QStringLiteral("korvaneServer ") + s.version, QStringLiteral("keys v") + QString::number(s.keyVersion)};
    if (s.macos && !s.macos->isEmpty())
        facts << QStringLiteral("macOS ") + *s.macos;
    if (s.uptime)
        facts << QStringLiteral("up ") + formatUptime(s.uptime);
    if (s.diskFree > 0)
        facts << formatServerBytes(s.diskFree) + QStringLiteral(" free");
    if (s.tailscale)
        facts << (s.tailscale->online ? QStringLiteral("Tailscale online") : QStringLiteral("Tailscale offline"))
                     + (s.tailscale->ssh ? QStringLiteral(", SSH on") : QStringLiteral(", SSH off"));
    return facts.join(kSep);
}

QColor usedMemoryColor(double fraction)
{
    const KvColors &c = KvTheme::kv();
    if (fraction > 0.9)
        return c.danger;
    if (fraction > 0.75)
        return c.warn;
    return c.accent;
}

// ---- engine card ----

EngineCard::EngineCard(const ServerEngineStatus &engine, bool busy, Actions actions, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("engine:") + engine.key);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(6);

    const EngineState state = engineState(engine);
    auto *top = new QHBoxLayout;
    auto *dot = new QLabel(this);
    dot->setObjectName(QStringLiteral("dot"));
    dot->setFixedSize(8, 8);
    followTheme(dot, [dot, tone = state.tone] {
        const KvColors &c = KvTheme::kv();
        const QColor color = tone == EngineState::Tone::success ? c.ok
                             : tone == EngineState::Tone::warning ? c.warn
                             : tone == EngineState::Tone::faint   ? c.textFaint
                                                                  : c.textDim;
        dot->setStyleSheet(QStringLiteral("background:%1;border-radius:4px;").arg(color.name()));
        dot->setProperty("tone", color);
    });
    auto *title = label(engine.title, 13, &KvColors::text, this);
    title->setFont(kvFont(13, QFont::Medium));
    auto *stateText = label(state.text, 11.5, &KvColors::textFaint, this);
    stateText->setObjectName(QStringLiteral("state"));
    top->addWidget(dot);
    top->addWidget(title);
    top->addWidget(stateText);
    top->addStretch(1);
    layout->addLayout(top);

    auto *detail = label(QString(), 12, &KvColors::textMuted, this);
    detail->setObjectName(QStringLiteral("detail"));
    detail->setProperty("fullText", engineDetail(engine));
    detail->setText(detail->fontMetrics().elidedText(engineDetail(engine), Qt::ElideRight, 520));
    layout->addWidget(detail);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    const auto add = [&](const QString &text, const QString &name, ServerGlyph glyph, std::function<void()> fn) {
        auto *b = smallButton(text, name, glyph);
        b->setEnabled(!busy);
        connect(b, &QPushButton::clicked, this, [fn] { fn(); });
        buttons->addWidget(b);
    };
    if (engine.installed) {
        if (!engine.running) {
            add(QStringLiteral("Start"), QStringLiteral("start"), ServerGlyph::play, actions.start);
        } else {
            add(QStringLiteral("Stop"), QStringLiteral("stop"), ServerGlyph::stop, actions.stop);
            add(QStringLiteral("Restart"), QStringLiteral("restart"), ServerGlyph::refresh, actions.restart);
        }
        if (actions.switchModel)
            add(QStringLiteral("Switch model…"), QStringLiteral("switch"), ServerGlyph::none, actions.switchModel);
        if (actions.installModel)
            add(QStringLiteral("Install model…"), QStringLiteral("install"), ServerGlyph::none, actions.installModel);
    }
    add(QStringLiteral("Logs"), QStringLiteral("logs"), ServerGlyph::none, actions.logs);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // model files, wrapping
    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("files"));
    auto *chipRows = new QVBoxLayout(chips);
    chipRows->setContentsMargins(0, 0, 0, 0);
    chipRows->setSpacing(4);
    QHBoxLayout *line = nullptr;
    int used = 0;
    for (const ServerModelFile &file : engine.models) {
        auto *chip = new QWidget(chips);
        chip->setObjectName(QStringLiteral("file"));
        chip->setProperty("fileId", file.id);
        chip->setToolTip(file.id);
        chip->setMaximumWidth(420);
        chip->setAttribute(Qt::WA_StyledBackground);
        const bool current = engine.model && *engine.model == file.id;
        chip->setProperty("current", current);
        followTheme(chip, [chip, current] {
            const KvColors &c = KvTheme::kv();
            QColor border = current ? c.accent : c.hairline;
            if (current)
                border.setAlphaF(0.5);
            chip->setStyleSheet(QStringLiteral("QWidget#file{border:1px solid %1;border-radius:6px;background:%2;}")
                                    .arg(border.name(QColor::HexArgb),
                                         current ? c.accentSoft.name(QColor::HexArgb) : QStringLiteral("transparent")));
        });
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(8, 2, 2, 2);
        auto *text = new QLabel(chip);
        QFont mono = kvMono().font;
        mono.setPointSizeF(11 * 0.75);
        text->setFont(mono);
        const QString full = file.id + QStringLiteral("  ") + formatServerBytes(file.size);
        text->setText(QFontMetrics(mono).elidedText(full, Qt::ElideRight, 380));
        text->setProperty("fullText", full);
        row->addWidget(text);
        auto *remove = new IconButton(chip);
        remove->setObjectName(QStringLiteral("remove"));
        remove->setToolTip(QStringLiteral("Delete from the server"));
        remove->setFixedSize(20, 20);
        remove->setEnabled(!busy);
        remove->setLook([] {
            IconButton::Look look;
            look.ink = KvTheme::kv().textMuted;
            look.disabledInk = KvTheme::kv().textDim;
            look.hoverFill = KvTheme::kv().hover;
            look.round = true;
            return look;
        });
        remove->setGlyph([](QPainter &p, const QRectF &b, const QColor &ink) { paintServerGlyph(p, ServerGlyph::close, b, ink); },
                         QSizeF(12, 12));
        connect(remove, &QAbstractButton::clicked, this, [fn = actions.remove, file] { fn(file); });
        row->addWidget(remove);
        const int w = std::min(420, chip->sizeHint().width());
        if (!line || used + w > 560) {
            line = new QHBoxLayout;
            line->setSpacing(6);
            chipRows->addLayout(line);
            used = 0;
        }
        line->addWidget(chip);
        used += w + 6;
    }
    if (line)
        for (int i = 0; i < chipRows->count(); ++i)
            static_cast<QHBoxLayout *>(chipRows->itemAt(i)->layout())->addStretch(1);
    chips->setVisible(!engine.models.isEmpty());
    layout->addWidget(chips);
}

// ---- panel ----

struct ServerPanel::Run {
    // Cancel ends the run's request itself: its connection closes and its bytes stop coming.
    CancellationTokenPtr cancellation = CancellationToken::create();
    [[nodiscard]] bool cancelled() const { return cancellation->cancelled(); }
};

ServerPanel::ServerPanel(Server server, QWidget *parent) : QWidget(parent), m_server(std::move(server))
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
    m_busyLabel = label(QString(), 12, &KvColors::textFaint, trailing);
    m_busyLabel->setObjectName(QStringLiteral("busy"));
    m_cancel = smallButton(QStringLiteral("Cancel"), QStringLiteral("cancel"));
    connect(m_cancel, &QPushButton::clicked, this, &ServerPanel::cancel);
    auto *refresh = new IconButton(trailing);
    refresh->setObjectName(QStringLiteral("refresh"));
    refresh->setToolTip(QStringLiteral("Refresh"));
    auto *more = new IconButton(trailing);
    more->setObjectName(QStringLiteral("more"));
    more->setToolTip(QStringLiteral("More"));
    const auto dress = [](IconButton *button, ServerGlyph glyph) {
        button->setFixedSize(26, 26);
        button->setLook([] {
            IconButton::Look look;
            look.ink = KvTheme::kv().textMuted;
            look.hoverFill = KvTheme::kv().hover;
            look.round = true;
            return look;
        });
        button->setGlyph([glyph](QPainter &p, const QRectF &b, const QColor &ink) { paintServerGlyph(p, glyph, b, ink); },
                         QSizeF(15, 15));
    };
    dress(refresh, ServerGlyph::refresh);
    dress(more, ServerGlyph::more);
    connect(refresh, &QAbstractButton::clicked, this, [this] { serverStatusProvider(m_server.id).invalidate(); });
    connect(more, &QAbstractButton::clicked, this, [this, more] {
        auto *menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("moreMenu"));
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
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
                run(QStringLiteral("Update engines"), [](ServerControlClient c) { return c.update(); });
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
    logHolder->hide();
    m_group = new SettingsGroup(m_server.name + kSep + m_server.host, {m_body, logHolder}, trailing, this);
    m_group->setObjectName(QStringLiteral("group"));
    outer->addWidget(m_group);
    setBusy(std::nullopt);

    m_statusWatch = serverStatusProvider(m_server.id).listen(this, [this](const AsyncValue<ServerStatus> &) { showStatus(); });
    tailscaleStatusProvider.listen(this, [this](const AsyncValue<TailscaleStatus> &) { showStatus(); });
    bundledPackageProvider.listen(this, [this](const AsyncValue<std::optional<BundledPackage>> &) { showStatus(); });
    showStatus();
}

ServerPanel::~ServerPanel() = default;

void ServerPanel::setServer(Server server)
{
    m_server = std::move(server);
    if (auto *title = m_group->findChild<QLabel *>(QStringLiteral("groupTitle")))
        title->setText(m_server.name + kSep + m_server.host);
}

QStringList ServerPanel::logLines() const
{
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
    m_log->parentWidget()->show();
}

void ServerPanel::setBusy(std::optional<QString> label, bool cancellable)
{
    m_busy = std::move(label);
    m_spinner->setVisible(m_busy.has_value());
    m_busyLabel->setVisible(m_busy.has_value());
    m_cancel->setVisible(m_busy.has_value() && cancellable);
    m_busyLabel->setText(m_busy.value_or(QString()));
    showStatus();
    Q_EMIT busyChanged();
}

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
        delete item;
    }
    m_bodyLayout->addWidget(buildHeader(status));
    if (!status.hasValue())
        return;
    const ServerStatus &s = *status.valueOrNull();
    const bool busy = m_busy.has_value();
    // Under the header: the package update, then the engines and the paired devices.
    if (QWidget *package = buildPackageRow(s.version))
        m_bodyLayout->addWidget(package);
    for (const ServerEngine key : {ServerEngine::Ostrel, ServerEngine::Router, ServerEngine::Searxng}) {
        const ServerEngineStatus *engine = s.engine(key);
        if (!engine)
            continue;
        const ServerEngineStatus e = *engine;
        EngineCard::Actions a;
        a.start = [this, e] { engineAction(e.engine, e.title, EngineVerb::Start); };
        a.stop = [this, e] { engineAction(e.engine, e.title, EngineVerb::Stop); };
        a.restart = [this, e] { engineAction(e.engine, e.title, EngineVerb::Restart); };
        a.logs = [this, e] { openLogs(e); };
        if (key != ServerEngine::Searxng) {
            a.switchModel = [this, e] { switchModel(e); };
            a.installModel = [this, e] { installModel(e); };
        }
        a.remove = [this, e](ServerModelFile file) { removeModel(e, file); };
        auto *divider = new QFrame;
        divider->setFixedHeight(1);
        themeFill(divider, &KvColors::hairline);
        m_bodyLayout->addWidget(divider);
        m_bodyLayout->addWidget(new EngineCard(e, busy, a));
    }
    m_bodyLayout->addWidget(buildPaired(s.paired));
}

QWidget *ServerPanel::buildPackageRow(const QString &installedVersion)
{
    const AsyncValue<std::optional<BundledPackage>> carried = bundledPackageProvider.read();
    if (!carried.hasValue() || !*carried.valueOrNull())
        return nullptr;
    const BundledPackage bundle = **carried.valueOrNull();
    if (compareVersions(bundle.version, installedVersion) <= 0)
        return nullptr;
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("package"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 4, 14, 12);
    layout->setSpacing(8);
    layout->addWidget(glyphLabel(ServerGlyph::update, &KvColors::accent, QStringLiteral("updateIcon")), 0, Qt::AlignTop);
    auto *text = label(QStringLiteral("Server package ") + installedVersion + QStringLiteral(" is installed; ") + bundle.version
                           + QStringLiteral(" is available. Engines, keys and pairings are kept."),
                       12, &KvColors::textBody);
    text->setObjectName(QStringLiteral("packageText"));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto *update = smallButton(QStringLiteral("Update to ") + bundle.version, QStringLiteral("updatePackage"));
    update->setEnabled(!m_busy);
    connect(update, &QPushButton::clicked, this, [this, bundle] { updatePackage(bundle); });
    layout->addWidget(update, 0, Qt::AlignTop);
    return row;
}

bool ServerPanel::thisMac() const
{
    const AsyncValue<TailscaleStatus> tailscale = tailscaleStatusProvider.read();
    std::optional<TailscaleStatus> status;
    if (tailscale.hasValue())
        status = *tailscale.valueOrNull();
    return serverIsThisMac(m_server.host, status);
}

void ServerPanel::busyToast()
{
    toast(QStringLiteral("Wait for \"") + m_busy.value_or(QString()) + QStringLiteral("\" to finish"));
}

QCoro::Task<> ServerPanel::changeMemoryLimit(companion::ServerMemory memory)
{
    QPointer<ServerPanel> self(this);
    const std::optional<MemoryLimitChoice> choice = co_await showMemoryLimitDialog(this, std::move(memory), m_server.name, thisMac());
    if (!choice || !self)
        co_return;
    if (self->m_busy) {
        self->busyToast();
        co_return;
    }
    const QString serverId = self->m_server.id;
    self->setBusy(QStringLiteral("Setting memory for models"), false);
    const std::optional<ServerControlClient> client = co_await self->client();
    if (client) {
        try {
            const companion::ServerMemory answer = co_await client->setMemoryLimit(choice->automatic, choice->mb.value_or(0));
            const qint64 n = answer.limit ? answer.limit->currentMb : answer.wiredLimitMb.value_or(0);
            QString text;
            if (n < 1)
                text = QStringLiteral("Memory for models is left to macOS");
            else
                text = QStringLiteral("Models may now use ") + formatGb(n)
                       + (answer.limit && answer.limit->restartAdvised
                              ? QStringLiteral(". Restart the engine for a loaded model to follow it.")
                              : QString());
            if (self)
                self->toast(text);
        } catch (...) {
            // Every failure is shown, not only the control API's own.
            if (self)
                self->toast(failureText(std::current_exception()));
        }
    }
    if (self)
        self->setBusy(std::nullopt);
    serverStatusProvider(serverId).invalidate();
}

QCoro::Task<> ServerPanel::updatePackage(BundledPackage bundle)
{
    if (m_busy) {
        busyToast();
        co_return;
    }
    QPointer<ServerPanel> self(this);
    const QString serverId = m_server.id;
    setBusy(QStringLiteral("Update server package"), false);
    const std::optional<ServerControlClient> client = co_await this->client();
    if (!self)
        co_return;
    if (client) {
        self->m_log->clear();
        self->addLine(QStringLiteral("› Update server package to ") + bundle.version);
        std::optional<QString> failure;
        try {
            const ControlJson answer = co_await client->updatePackage(bundle.bytes, bundle.signature, bundle.version);
            if (self) {
                const auto lines = answer.find("lines");
                if (lines != answer.end() && lines->is_array())
                    for (const ControlJson &line : *lines)
                        self->addLine(line.is_string() ? QString::fromStdString(line.get<std::string>())
                                                       : QString::fromStdString(line.dump()));
                self->addLine(QStringLiteral("✓ Done"));
                self->toast(QStringLiteral("Server package updated to ") + bundle.version);
                // The server restarts its service; the panel stays busy until it is back.
                co_await QCoro::sleepFor(std::chrono::seconds(4));
            }
        } catch (const ServerControlException &e) {
            failure = e.kind() == ServerControlErrorKind::notFound
                          ? QStringLiteral("This server's package is too old to update itself. Install the new package on it once; "
                                           "after that, updates come through here.")
                          : e.message();
        } catch (...) {
            failure = failureText(std::current_exception());
        }
        if (failure && self) {
            self->addLine(QStringLiteral("✗ ") + *failure);
            self->toast(*failure);
        }
    }
    if (self)
        self->setBusy(std::nullopt);
    serverStatusProvider(serverId).invalidate();
}

QWidget *ServerPanel::buildPaired(const QList<PairedClient> &clients)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("paired"));
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(6);
    layout->addWidget(label(QStringLiteral("Paired devices"), 12, &KvColors::textMuted));
    if (clients.isEmpty()) {
        auto *none = label(QStringLiteral("none"), 12, &KvColors::textFaint);
        none->setObjectName(QStringLiteral("none"));
        layout->addWidget(none);
        return row;
    }
    auto *chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (const PairedClient &client : clients) {
        auto *chip = new QWidget;
        chip->setObjectName(QStringLiteral("device"));
        chip->setProperty("deviceName", client.name);
        QString tip = QStringLiteral("Paired ") + client.pairedAt.value_or(QString());
        if (client.tailnetUser)
            tip += QStringLiteral(" as ") + *client.tailnetUser;
        chip->setToolTip(tip);
        auto *cl = new QHBoxLayout(chip);
        cl->setContentsMargins(8, 2, 2, 2);
        cl->addWidget(label(client.name, 12, &KvColors::textBody));
        auto *revoke = new IconButton(chip);
        revoke->setObjectName(QStringLiteral("revoke"));
        revoke->setToolTip(QStringLiteral("Revoke"));
        revoke->setFixedSize(20, 20);
        revoke->setLook([] {
            IconButton::Look look;
            look.ink = KvTheme::kv().textMuted;
            look.hoverFill = KvTheme::kv().hover;
            look.round = true;
            return look;
        });
        revoke->setGlyph([](QPainter &p, const QRectF &b, const QColor &ink) { paintServerGlyph(p, ServerGlyph::close, b, ink); },
                         QSizeF(12, 12));
        connect(revoke, &QAbstractButton::clicked, this, [this, client] { revokeDevice(client); });
        cl->addWidget(revoke);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    layout->addLayout(chips);
    return row;
}

QCoro::Task<> ServerPanel::revokeDevice(PairedClient client)
{
    QPointer<ServerPanel> self(this);
    const QString name = client.name;
    const bool yes = co_await confirm(QStringLiteral("Revoke ") + name + QStringLiteral("?"),
                                      QStringLiteral("That device can no longer control the server until it pairs again with a new "
                                                     "code. Its connection profiles keep working until the keys are rotated."));
    if (!yes || !self)
        co_return;
    const std::optional<ServerControlClient> control = co_await self->client();
    if (!control || !self)
        co_return;
    const QString serverId = self->m_server.id;
    std::optional<QString> failure;
    try {
        (void)co_await control->revoke(name);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!failure)
        serverStatusProvider(serverId).invalidate();
    if (self)
        self->toast(failure ? *failure : QStringLiteral("Revoked ") + name);
}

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
            auto *text = label(failureText(status.error()), 12, &KvColors::danger);
            text->setObjectName(QStringLiteral("statusError"));
            text->setWordWrap(true);
            row->addWidget(text, 1);
        } else {
            auto *spinner = new ArcSpinner(2);
            spinner->setFixedSize(14, 14);
            row->addWidget(spinner);
            auto *text = label(QStringLiteral("Contacting ") + m_server.host + QStringLiteral("…"), 12, &KvColors::textFaint);
            text->setObjectName(QStringLiteral("contacting"));
            row->addWidget(text, 1);
        }
        layout->addLayout(row);
        return header;
    }
    const ServerStatus &s = *status.valueOrNull();
    auto *factsRow = new QHBoxLayout;
    auto *facts = label(serverFacts(s), 12, &KvColors::textMuted);
    facts->setObjectName(QStringLiteral("facts"));
    facts->setWordWrap(true);
    factsRow->addWidget(facts, 1);
    if (status.hasError()) {
        auto *offline = glyphLabel(ServerGlyph::wifiOff, &KvColors::warn, QStringLiteral("pollFailed"));
        offline->setToolTip(failureText(status.error()));
        factsRow->addWidget(offline, 0, Qt::AlignTop);
    }
    layout->addLayout(factsRow);
    if (s.memory && s.memory->total > 0) {
        const auto &m = *s.memory;
        const double used = std::clamp(double(m.used) / double(m.total), 0.0, 1.0);
        const double wired = std::clamp(double(m.wired) / double(m.total), 0.0, 1.0);
        auto *row = new QHBoxLayout;
        row->addWidget(label(QStringLiteral("Memory"), 12, &KvColors::textBody));
        auto *bar = new MemoryBar(used, wired);
        bar->setObjectName(QStringLiteral("memoryBar"));
        bar->setProperty("usedColor", usedMemoryColor(used));
        row->addWidget(bar, 1);
        QString text = formatServerBytes(m.used) + QStringLiteral(" of ") + formatServerBytes(m.total)
                       + QStringLiteral("  ·  wired ") + formatServerBytes(m.wired);
        if (m.wiredLimitMb && *m.wiredLimitMb >= 1)
            text += QStringLiteral(" / limit ") + QString::number(std::llround(double(*m.wiredLimitMb) / 1024.0))
                    + QStringLiteral(" GB");
        auto *memoryText = label(text, 12, &KvColors::textMuted);
        memoryText->setObjectName(QStringLiteral("memoryText"));
        row->addWidget(memoryText);
        layout->addLayout(row);
        if (m.limit && m.limit->minMb > 0 && m.limit->minMb < m.limit->maxMb) {
            const bool here = thisMac();
            auto *limitRow = new QHBoxLayout;
            limitRow->addWidget(label(QStringLiteral("Memory for models"), 12, &KvColors::textMuted));
            auto *current = label(memoryLimitRowText(*m.limit, here), 12, &KvColors::textFaint);
            current->setObjectName(QStringLiteral("memory-limit-current"));
            limitRow->addWidget(current, 1);
            auto *change = smallButton(QStringLiteral("Change…"), QStringLiteral("memory-limit-change"));
            connect(change, &QPushButton::clicked, this, [this, m] { changeMemoryLimit(m); });
            limitRow->addWidget(change);
            layout->addLayout(limitRow);
            const qint64 shown = m.limit->currentMb > 0 ? m.limit->currentMb : m.limit->effectiveMb.value_or(0);
            if (const auto warning = memoryLimitWarning(*m.limit, shown, here, m.total / 1048576)) {
                auto *warnRow = new QHBoxLayout;
                warnRow->addWidget(glyphLabel(ServerGlyph::error, warning->severe ? &KvColors::danger : &KvColors::warn,
                                              QStringLiteral("memory-limit-row-icon")),
                                   0, Qt::AlignTop);
                auto *text = label(warning->text, 12, &KvColors::textBody);
                text->setObjectName(QStringLiteral("memory-limit-row-warning"));
                text->setWordWrap(true);
                warnRow->addWidget(text, 1);
                layout->addLayout(warnRow);
            }
        }
    }
    return header;
}

QCoro::Task<std::optional<ServerControlClient>> ServerPanel::client()
{
    QPointer<ServerPanel> self(this);
    std::optional<ServerControlClient> client;
    try {
        client = co_await awaitProvider(serverClientProvider(m_server.id));
    } catch (...) {
    }
    if (!client && self)
        self->toast(QStringLiteral("Server not found"));
    co_return client;
}

QCoro::Task<std::optional<ControlJson>> ServerPanel::run(QString label, Op op)
{
    if (m_busy) {
        busyToast();
        co_return std::nullopt;
    }
    QPointer<ServerPanel> self(this);
    const QString serverId = m_server.id;
    // Held from here, so a second click while the client is looked up is refused too.
    setBusy(label);
    const std::optional<ServerControlClient> client = co_await this->client();
    if (!self)
        co_return std::nullopt;
    if (!client) {
        self->setBusy(std::nullopt);
        co_return std::nullopt;
    }
    auto state = std::make_shared<Run>();
    m_run = state;
    m_log->clear();
    addLine(QStringLiteral("› ") + label);

    std::optional<ControlJson> result;
    try {
        QCoro::AsyncGenerator<ServerEvent> stream = op(client->cancelledBy(state->cancellation));
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            if (!self || state->cancelled())
                break;
            const ServerEvent event = *it;
            if (event.error) {
                self->addLine(QStringLiteral("✗ ") + *event.error);
                self->toast(*event.error);
            } else if (event.result) {
                result = event.result;
                self->addLine(QStringLiteral("✓ Done"));
            } else {
                self->addLine(event.line.value_or(QString()));
            }
            co_await ++it;
        }
    } catch (...) {
        const QString text = failureText(std::current_exception());
        if (self && !state->cancelled()) {
            self->addLine(QStringLiteral("✗ ") + text);
            self->toast(text);
        }
    }
    if (state->cancelled())
        co_return std::nullopt; // cancel() has already ended the run
    if (self) {
        self->m_run.reset();
        self->setBusy(std::nullopt);
    }
    serverStatusProvider(serverId).invalidate();
    co_return result;
}

void ServerPanel::cancel()
{
    if (!m_run)
        return;
    m_run->cancellation->cancel();
    m_run.reset();
    addLine(QStringLiteral("✗ Cancelled"));
    setBusy(std::nullopt);
    serverStatusProvider(m_server.id).invalidate();
}

void ServerPanel::engineAction(ServerEngine key, const QString &title, EngineVerb verb)
{
    Op op;
    QString label;
    switch (verb) {
    case EngineVerb::Start:
        op = [key](ServerControlClient c) { return c.start(key); };
        label = QStringLiteral("Start");
        break;
    case EngineVerb::Stop:
        op = [key](ServerControlClient c) { return c.stop(key); };
        label = QStringLiteral("Stop");
        break;
    case EngineVerb::Restart:
        op = [key](ServerControlClient c) { return c.restart(key); };
        label = QStringLiteral("Restart");
        break;
    }
    run(label + QLatin1Char(' ') + title, std::move(op));
}

QCoro::Task<bool> ServerPanel::confirm(QString title, QString body)
{
    QPointer<ServerPanel> self(this);
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("confirm"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *t = new QLabel(title, card);
    t->setObjectName(QStringLiteral("title"));
    t->setFont(kvFont(16, QFont::DemiBold));
    auto *b = label(body, 13, &KvColors::textMuted, card);
    b->setObjectName(QStringLiteral("body"));
    b->setWordWrap(true);
    b->setMaximumWidth(420);
    layout->addWidget(t);
    layout->addWidget(b);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), card);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *go = new QPushButton(QStringLiteral("Continue"), card);
    go->setObjectName(QStringLiteral("continue"));
    go->setProperty("kvButton", QStringLiteral("filled"));
    connect(cancel, &QPushButton::clicked, card, [card] { card->finish(false); });
    connect(go, &QPushButton::clicked, card, [card] { card->finish(true); });
    buttons->addWidget(cancel);
    buttons->addWidget(go);
    layout->addLayout(buttons);
    const QVariant answer = co_await DialogHost::of(this)->open(card);
    co_return self && answer.toBool();
}

QCoro::Task<> ServerPanel::removeModel(ServerEngineStatus engine, ServerModelFile file)
{
    QPointer<ServerPanel> self(this);
    const bool yes = co_await confirm(QStringLiteral("Delete ") + file.id + QStringLiteral("?"),
                                      QStringLiteral("Removes ") + formatServerBytes(file.size)
                                          + QStringLiteral(" from the server. Download it again with Install model."));
    if (!yes || !self)
        co_return;
    const ServerEngine key = engine.engine;
    const QString id = file.id;
    Op op = [key, id](ServerControlClient c) { return c.removeModel(key, id); };
    (void)co_await self->run(QStringLiteral("Remove ") + id, std::move(op));
}

QCoro::Task<> ServerPanel::switchModel(ServerEngineStatus engine)
{
    QPointer<ServerPanel> self(this);
    const std::optional<SwitchChoice> choice = co_await showSwitchModelDialog(this, engine);
    if (!choice || !self)
        co_return;
    const ServerEngine key = engine.engine;
    const QString model = choice->model;
    const QStringList flags = choice->flags;
    Op op = [key, model, flags](ServerControlClient c) { return c.switchModel(key, model, flags); };
    (void)co_await self->run(QStringLiteral("Switch ") + engine.title + QStringLiteral(" to ") + model, std::move(op));
}

QCoro::Task<> ServerPanel::installModel(ServerEngineStatus engine)
{
    QPointer<ServerPanel> self(this);
    const std::optional<QString> typed = co_await showInstallModelDialog(this, engine);
    const QString model = typed.value_or(QString()).trimmed();
    if (model.isEmpty() || !self)
        co_return;
    const ServerEngine key = engine.engine;
    Op op = [key, model](ServerControlClient c) { return c.installModel(key, model); };
    (void)co_await self->run(QStringLiteral("Install ") + model, std::move(op));
}

QCoro::Task<> ServerPanel::openLogs(ServerEngineStatus engine)
{
    QPointer<ServerPanel> self(this);
    const std::optional<ServerControlClient> client = co_await this->client();
    if (!client || !self)
        co_return;
    (void)co_await DialogHost::of(self)->open(new LogsDialog(engine, *client));
}

QCoro::Task<> ServerPanel::pairAnother()
{
    QPointer<ServerPanel> self(this);
    const std::optional<ServerControlClient> client = co_await this->client();
    if (!client || !self)
        co_return;
    try {
        const PairingCode code = co_await client->newPairingCode();
        if (!self)
            co_return;
        auto *card = new DialogCard;
        card->setObjectName(QStringLiteral("pairingCode"));
        card->setFixedWidth(440);
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(24, 22, 24, 18);
        layout->setSpacing(12);
        auto *t = new QLabel(QStringLiteral("Pairing code for another device"), card);
        t->setFont(kvFont(16, QFont::DemiBold));
        auto *b = label(QStringLiteral("On the other device (a Mac, or a phone or tablet running Tailscale), open Korvane → Settings → "
                                       "Server → Pair, enter ")
                            + self->m_server.host + QStringLiteral(" and this code. It works once and expires in ten minutes."),
                        13, &KvColors::textMuted, card);
        b->setWordWrap(true);
        auto *codeRow = new QHBoxLayout;
        auto *codeText = new QLabel(code.code, card);
        codeText->setObjectName(QStringLiteral("code"));
        QFont mono = kvMono().font;
        mono.setPointSizeF(16 * 0.75);
        codeText->setFont(mono);
        codeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *copy = new IconButton(card);
        copy->setObjectName(QStringLiteral("copy"));
        copy->setToolTip(QStringLiteral("Copy"));
        copy->setFixedSize(26, 26);
        copy->setLook([] {
            IconButton::Look look;
            look.ink = KvTheme::kv().textMuted;
            look.hoverFill = KvTheme::kv().hover;
            look.round = true;
            return look;
        });
        copy->setGlyph([](QPainter &p, const QRectF &box, const QColor &ink) { paintServerGlyph(p, ServerGlyph::copy, box, ink); },
                       QSizeF(14, 14));
        connect(copy, &QAbstractButton::clicked, card, [card, c = code.code] {
            QGuiApplication::clipboard()->setText(c);
            showToast(card, QStringLiteral("Copied"));
        });
        codeRow->addWidget(codeText, 1);
        codeRow->addWidget(copy);
        auto *done = new QPushButton(QStringLiteral("Done"), card);
        done->setObjectName(QStringLiteral("done"));
        done->setProperty("kvButton", QStringLiteral("filled"));
        connect(done, &QPushButton::clicked, card, [card] { card->finish(); });
        layout->addWidget(t);
        layout->addWidget(b);
        layout->addLayout(codeRow);
        layout->addWidget(done, 0, Qt::AlignRight);
        (void)co_await DialogHost::of(self)->open(card);
    } catch (...) {
        if (self)
            self->toast(failureText(std::current_exception()));
    }
}

QCoro::Task<> ServerPanel::rotate()
{
    QPointer<ServerPanel> self(this);
    const bool yes = co_await confirm(
        QStringLiteral("Rotate the API keys?"),
        QStringLiteral("New keys are made on the server and the engines restart with them. This device and every other paired "
                       "device pick the new keys up automatically; anything else using the old keys stops working."));
    if (!yes || !self)
        co_return;
    const std::shared_ptr<PairingService> pairing = pairingServiceProvider.read();
    const QString serverId = self->m_server.id;
    pairing->setRotating(serverId, true);
    const auto rotated = qScopeGuard([pairing, serverId] { pairing->setRotating(serverId, false); });
    Op op = [](ServerControlClient c) { return c.rotate(); };
    const std::optional<ControlJson> result = co_await self->run(QStringLiteral("Rotate keys"), std::move(op));
    if (!result || !self)
        co_return;
    try {
        const PairBundle bundle = PairBundle::fromJson(*result);
        const PairOutcome outcome = co_await pairing->applyBundle(bundle, std::nullopt, serverId);
        invalidateProfileConnections(outcome.profileIds);
        if (self)
            self->toast(QStringLiteral("Keys rotated and stored"));
    } catch (...) {
        if (self)
            self->toast(QStringLiteral("Keys rotated on the server but could not be stored: ")
                        + failureText(std::current_exception()));
    }
}

QCoro::Task<> ServerPanel::forget()
{
    QPointer<ServerPanel> self(this);
    const QString name = m_server.name, id = m_server.id;
    const bool yes = co_await confirm(
        QStringLiteral("Forget ") + name + QStringLiteral("?"),
        QStringLiteral("Removes the control token from ") + platform_text::thisMachine()
            + QStringLiteral(". The Ostrel and Router connection profiles stay and keep their keys. Use \"Revoke\" on the "
                             "server's paired list to stop this device for good."));
    if (!yes || !self)
        co_return;
    // The toast goes to the window: the panel goes away with its server.
    QPointer<QWidget> window(self->window());
    try {
        co_await pairingServiceProvider.read()->forget(id);
        if (window)
            showToast(window, QStringLiteral("Forgot ") + name);
    } catch (...) {
        if (window)
            showToast(window, failureText(std::current_exception()));
    }
}

QCoro::Task<> ServerPanel::installPackage()
{
    std::optional<QString> target;
    if (m_server.sshUser && !m_server.sshUser->isEmpty())
        target = *m_server.sshUser + QLatin1Char('@') + m_server.host;
    co_await showInstallPackageDialog(this, target, m_server.host);
}

} // namespace kv
