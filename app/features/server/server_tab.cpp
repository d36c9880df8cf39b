/*
 * Builds the settings page for reaching companion servers and keeps it in step with two providers,
 * the tailnet status and the stored server list. The constructor makes the fixed parts once and
 * then listens; from there showTailscale rewrites the top row and showServers restacks the panels.
 * Button clicks don't edit the page themselves: they open a dialog or invalidate the status, and
 * the page changes when a provider reports. Panels are matched to servers by id through m_byId, so
 * a server keeps its panel while the list around it changes.
 */
#include "features/server/server_tab.h"

#include "companion/server_providers.h"
#include "core/platform/platform_text.h"
#include "core/platform/tailscale_status.h"
#include "core/providers/async_value.h"
#include "features/server/install_package_dialog.h"
#include "features/server/pair_dialog.h"
#include "features/server/server_glyphs.h"
#include "features/server/server_panel.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

QPushButton *button(const QString &text, const QString &name, const QString &look, ServerGlyph glyph)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kvButton", look);
    // The icon is a picture with its colour baked in, so it has to be made again when the theme
    // changes. A filled button needs the colour meant for use on the accent; the other looks draw
    // the glyph in the accent itself.
    followTheme(b, [b, glyph, look] {
        b->setIcon(serverGlyphIcon(glyph, look == QLatin1String("filled") ? KvTheme::kv().onAccent : KvTheme::kv().accent));
    });
    return b;
}

} // namespace

ServerTab::ServerTab(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("serverTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);

    // Tailscale
    auto *recheck = new IconButton;
    recheck->setObjectName(QStringLiteral("checkAgain"));
    recheck->setToolTip(QStringLiteral("Check again"));
    recheck->setFixedSize(24, 24);
    recheck->setLook(IconLook::mutedRound);
    recheck->setGlyph([](QPainter &p, const QRectF &b, const QColor &ink) { paintServerGlyph(p, ServerGlyph::refresh, b, ink); },
                      QSizeF(14, 14));
    // Nothing is redrawn here: the status listener at the end of the constructor shows what the
    // provider reports next.
    connect(recheck, &QAbstractButton::clicked, this, [] { tailscaleStatusProvider.invalidate(); });
    m_tailscaleIcon = new QLabel;
    m_tailscaleIcon->setObjectName(QStringLiteral("tailscaleIcon"));
    m_tailscaleIcon->setFixedSize(16, 16);
    m_tailscale = new SettingsRow(QString(), QString(), m_tailscaleIcon);
    m_tailscale->setObjectName(QStringLiteral("tailscale"));
    // A failure's text can be long: it wraps inside the row instead of widening the tab.
    m_tailscale->titleLabel()->setWordWrap(true);
    // The offline subtitle holds a download link. Qt opens it in the browser by itself, so no
    // linkActivated handler is needed.
    m_tailscale->subtitleLabel()->setOpenExternalLinks(true);
    m_tailscale->subtitleLabel()->setTextFormat(Qt::RichText);
    layout->addWidget(new SettingsGroup(QStringLiteral("Tailscale on ") + platform_text::thisMachine(), {m_tailscale}, recheck));

    // No server yet
    auto *introBody = new QWidget;
    auto *ib = new QVBoxLayout(introBody);
    ib->setContentsMargins(14, 12, 14, 14);
    ib->setSpacing(12);
    auto *text = settingsNote(
        QStringLiteral("korvaneServer runs Ostrel, the llama.cpp router and SearXNG on the server and lets this app stop, start, "
                       "switch and install models from here. Install the package on the server once, then pair with the code it "
                       "prints. Pairing hands over the API keys; nothing is copied by hand."),
        13);
    text->setObjectName(QStringLiteral("introText"));
    ib->addWidget(text);
    auto *buttons = new QHBoxLayout;
    auto *pair = button(QStringLiteral("Pair with a server"), QStringLiteral("pair"), QStringLiteral("filled"), ServerGlyph::link);
    auto *install = button(QStringLiteral("Install the package over SSH"), QStringLiteral("installPackage"),
                           QStringLiteral("outlined"), ServerGlyph::download);
    // The dialog's result is dropped on purpose: a newly paired server shows up through
    // serversProvider, not through this call.
    connect(pair, &QPushButton::clicked, this, [this] { (void)showPairDialog(this); });
    connect(install, &QPushButton::clicked, this, [this] { (void)showInstallPackageDialog(this); });
    buttons->addWidget(pair);
    buttons->addWidget(install);
    buttons->addStretch(1);
    ib->addLayout(buttons);
    m_intro = new SettingsGroup(QStringLiteral("Server"), {introBody});
    m_intro->setObjectName(QStringLiteral("intro"));
    layout->addWidget(m_intro);

    // The panels get a layout of their own, so showServers can empty it completely without
    // touching the intro or the button below.
    auto *panels = new QWidget;
    m_panels = new QVBoxLayout(panels);
    m_panels->setContentsMargins(0, 0, 0, 0);
    m_panels->setSpacing(18);
    layout->addWidget(panels);
    auto *another = button(QStringLiteral("Pair another server"), QStringLiteral("pairAnother"), QStringLiteral("text"),
                           ServerGlyph::plus);
    connect(another, &QPushButton::clicked, this, [this] { (void)showPairDialog(this); });
    m_pairAnother = another;
    layout->addWidget(another, 0, Qt::AlignLeft);
    layout->addStretch(1);

    // Listening starts only after all the widgets exist, because both show methods use the member
    // pointers set above.
    tailscaleStatusProvider.listen(this, [this](const AsyncValue<TailscaleStatus> &) { showTailscale(); });
    serversProvider.listen(this, [this](const AsyncValue<QList<Server>> &) { showServers(); });
    // The status icon is a coloured pixmap too, so a theme change has to run the whole row again.
    followTheme(this, [this] { showTailscale(); });
    showServers();
}

// Reads the layout rather than m_byId, because the hash has no order while the layout follows the
// server list. A panel waiting for its deletion has already left the layout and isn't returned.
QList<ServerPanel *> ServerTab::panels() const
{
    QList<ServerPanel *> out;
    for (int i = 0; i < m_panels->count(); ++i)
        if (auto *p = qobject_cast<ServerPanel *>(m_panels->itemAt(i)->widget()))
            out << p;
    return out;
}

void ServerTab::showTailscale()
{
    const AsyncValue<TailscaleStatus> status = tailscaleStatusProvider.read();
    QString title;
    // The order matters: valueOrNull is dereferenced only once loading and failure are ruled out.
    if (status.isLoading())
        title = QStringLiteral("Checking Tailscale…");
    else if (status.hasError())
        title = QStringLiteral("Tailscale check failed: ") + exceptionMessage(status.error());
    else
        title = status.valueOrNull()->summary();
    m_tailscale->titleLabel()->setText(title);
    // Without data this is false, and the hasData test keeps the null value from being read. A
    // first check still under way therefore shows the warning icon and the install hint below its
    // title.
    const bool online = status.hasData() && status.valueOrNull()->online();
    if (online) {
        m_tailscale->setSubtitle(QStringLiteral("The server and its control API are reached over the tailnet only."));
    } else {
        m_tailscale->setSubtitle(QStringLiteral("Korvane reaches the server only through Tailscale. Install it from <a href=\"")
                                 + kTailscaleDownload + QStringLiteral("\">") + kTailscaleDownload
                                 + QStringLiteral("</a> and sign in with the same account as the server."));
    }
    m_tailscaleIcon->setProperty("online", online);
    m_tailscaleIcon->setPixmap(serverGlyphIcon(online ? ServerGlyph::check : ServerGlyph::error,
                                               online ? KvTheme::kv().ok : KvTheme::kv().warn)
                                   .pixmap(16, 16));
}

void ServerTab::showServers()
{
    const AsyncValue<QList<Server>> servers = serversProvider.read();
    // No data counts as no servers, so the intro is what shows until a list is there.
    const QList<Server> list = servers.hasData() ? *servers.valueOrNull() : QList<Server>{};
    m_intro->setVisible(list.isEmpty());
    m_pairAnother->setVisible(!list.isEmpty());
    // Panels stay with their servers, so a running operation survives a change of the list.
    QHash<QString, QPointer<ServerPanel>> kept;
    // Deleting a layout item frees only the item, not the panel it held. The panels stay children
    // of their container and are added back below in list order. Going from servers A, B to B, C,
    // the loop empties the layout, B's panel is updated and added again, C gets a new one, and A's
    // is left for the deletion loop.
    while (QLayoutItem *item = m_panels->takeAt(0))
        delete item;
    for (const Server &server : list) {
        // The QPointer is null for an unknown id and also for a panel that was destroyed
        // meanwhile; both cases get a new panel.
        ServerPanel *panel = m_byId.value(server.id);
        if (!panel)
            panel = new ServerPanel(server);
        else
            panel->setServer(server);
        kept.insert(server.id, panel);
        // A new panel has no parent until this call, which hands it to the container.
        m_panels->addWidget(panel);
    }
    // The deletion is deferred because the list may have changed from inside the panel's own code,
    // which must be able to return first.
    for (auto it = m_byId.begin(); it != m_byId.end(); ++it)
        if (it.value() && !kept.contains(it.key()))
            it.value()->deleteLater();
    m_byId = kept;
}

// Registers the tab while static objects are initialised, so no other code has to name ServerTab.
// The language sets no order for this between source files, so nothing here may depend on another
// tab being registered already.
static const bool kvServerTab = registerSettingsTab(QStringLiteral("server"), [](const SettingsTabContext &) { return new ServerTab; }, true);

} // namespace kv
