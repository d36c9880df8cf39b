/*
 * Works out what to say about a host under the current Tailscale status and shows it as an icon
 * with a line of text. tailnetLine makes the decision without touching a widget; the note keeps
 * its answer in m_line. A new host or a new status leads to refresh, which recomputes m_line and
 * hides or shows the note, while a theme change only repaints the icon from it.
 */
#include "features/profiles/tailnet_note.h"

#include "core/platform/platform_text.h"
#include "features/profiles/profile_icons.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace kv {

namespace {

// Tailscale's MagicDNS names end in ".ts.net"; its addresses are 100.x.y.z and fd7a:…
bool looksLikeTailnet(const QString &host)
{
    // Host names ignore case, so a name typed as ".TS.NET" has to match as well.
    const QString h = host.toLower();
    return h.endsWith(QLatin1String(".ts.net")) || h.startsWith(QLatin1String("100."))
        || h.startsWith(QLatin1String("fd7a:"));
}

} // namespace

std::optional<TailnetLine> tailnetLine(const std::optional<QString> &host, const AsyncValue<TailscaleStatus> &value)
{
    if (!host || host->isEmpty() || *host == QLatin1String("localhost") || host->startsWith(QLatin1String("127.")))
        return std::nullopt;
    const QString &h = *host;
    // An error and a status not read yet both give no line, so the note makes no claim without
    // facts.
    if (value.hasError() || !value.hasValue())
        return std::nullopt;
    const TailscaleStatus &status = *value.valueOrNull();
    // A known peer passes under whatever name it was found by. A host that is no peer goes on only
    // if it looks like a tailnet one, so a public name ends here.
    const std::optional<TailscalePeer> device = status.peer(h);
    if (!device && !looksLikeTailnet(h))
        return std::nullopt;

    // The checks run from the broadest cause to the narrowest: not installed, not connected,
    // unknown device, device offline. Reordered, a missing installation could be reported as a
    // missing device.
    if (!status.installed)
        return TailnetLine{platform_text::pick(
            "Tailscale is not installed on this Mac, so this tailnet address will not be reachable.",
            "Tailscale is not installed on this computer, so this tailnet address will not be reachable.")};
    if (!status.online())
        return TailnetLine{QStringLiteral("Tailscale is not connected on ") + platform_text::thisMachine()
                           + QStringLiteral(" (") + status.summary() + QStringLiteral(").")};
    if (!device)
        return TailnetLine{QStringLiteral("No device called ") + h
                           + QStringLiteral(" on your tailnet. Check the name in the Tailscale menu.")};
    // A peer without a host name is called by what the user typed.
    const QString name = device->hostName.isEmpty() ? h : device->hostName;
    if (device->online)
        return TailnetLine{name + QStringLiteral(" is online on your tailnet."), true};
    return TailnetLine{name + QStringLiteral(" is on your tailnet but offline right now.")};
}

TailnetNote::TailnetNote(QWidget *parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("tailnetNote"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 0, 2);
    row->setSpacing(6);
    m_icon->setFixedSize(14, 14);
    m_icon->setAlignment(Qt::AlignTop);
    m_text->setObjectName(QStringLiteral("tailnetText"));
    m_text->setWordWrap(true);
    m_text->setFont(kvFont(12));
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    tailscaleStatusProvider.listen(this, [this](const AsyncValue<TailscaleStatus> &) { refresh(); });
    followTheme(this, [this] { paintIcon(); });
    hide();
}

void TailnetNote::setHost(std::optional<QString> host)
{
    m_host = std::move(host);
    refresh();
}

QString TailnetNote::text() const { return m_line ? m_line->text : QString(); }

void TailnetNote::refresh()
{
    // tailnetLine makes the same test, but by then its status argument would already have been
    // read.
    const bool local = !m_host || m_host->isEmpty() || *m_host == QLatin1String("localhost")
        || m_host->startsWith(QLatin1String("127."));
    // The Tailscale tool runs only once a host could need it.
    m_line = local ? std::nullopt : tailnetLine(m_host, tailscaleStatusProvider.read());
    if (!m_line) {
        hide();
        return;
    }
    m_text->setText(m_line->text);
    themeText(m_text, m_line->reachable ? &KvColors::textMuted : &KvColors::danger);
    paintIcon();
    show();
}

void TailnetNote::paintIcon()
{
    // The theme can change while the note is hidden and has no line to take a colour from.
    if (!m_line)
        return;
    const KvColors &c = KvTheme::kv();
    m_icon->setPixmap(profileGlyph(m_line->reachable ? ProfileGlyph::Check : ProfileGlyph::Info,
                                   m_line->reachable ? c.accent : c.danger, 14));
}

} // namespace kv
