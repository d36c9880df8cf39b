/*
 * Shows a card that collects a server name, a pairing code and a device name, hands them to
 * pairWithServer() and closes with the paired server's id. showPairDialog() opens the card and
 * turns its result into an optional string. When no host is given, the constructor starts a
 * Tailscale lookup that may fill one in. pair() takes the card through busy, error and finished,
 * and the asynchronous callbacks test isFinished() first because the card may have closed while
 * they waited.
 */
#include "features/server/pair_dialog.h"

#include "companion/bundled_package.h"
#include "companion/server_providers.h"
#include "core/platform/platform_text.h"
#include "core/providers/await_provider.h"
#include "core/state/profile_providers.h"
#include "features/server/server_controller.h"
#include "features/server/server_glyphs.h"
#include "ui/button_spinner.h"
#include "ui/kv_colors.h"
#include "ui/theme.h"
#include "ui/labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kv {

namespace {

QLineEdit *field(const char *name, const QString &text, const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(34);
    edit->setTextMargins(6, 0, 6, 0);
    edit->setAcceptDrops(false);
    return edit;
}

// The tailnet status once it has loaded; none when it failed.
QCoro::Task<std::optional<TailscaleStatus>> tailscaleStatusOnce()
{
    try {
        co_return co_await awaitProvider(tailscaleStatusProvider);
    } catch (...) {
        // A failed lookup only costs the suggestion, so the error ends here instead of reaching
        // the dialog.
        co_return std::nullopt;
    }
}

} // namespace

QCoro::Task<std::optional<QString>> showPairDialog(QWidget *context, std::optional<QString> code, std::optional<QString> host)
{
    if (!context)
        co_return std::nullopt;
    DialogHost *dialogs = DialogHost::of(context);
    // PairDialog takes host before code, the reverse of this function; both are optional strings,
    // so a mix-up would still compile.
    const QVariant result = co_await dialogs->open(new PairDialog(std::move(host), std::move(code)));
    if (result.isNull())
        co_return std::nullopt;
    co_return result.toString();
}

// Builds the form from top to bottom. The hint and the error row are created hidden, so later code
// only sets their text and shows them.
PairDialog::PairDialog(std::optional<QString> host, std::optional<QString> code, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("pairDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);
    auto *column = new QWidget(this);
    // The width applies to the column inside the margins, so the card needs 440 + 24 + 24 = 488
    // pixels.
    column->setFixedWidth(kWidth);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    layout->addWidget(column);

    auto *title
        = kvLabel(QStringLiteral("Pair with a server"), 15, &KvColors::text, column, QFont::Medium, LabelWrap::words);
    title->setObjectName(QStringLiteral("title"));
    col->addWidget(title);
    col->addSpacing(10);
    auto *intro = kvLabel(
        QStringLiteral("On the server, run the installer or <code>korvaneServer pair --new</code>. It prints a "
                       "six-word code that works once, for ten minutes. Pairing gives this device the engine "
                       "keys and a control token; nothing is typed by hand."),
        12, &KvColors::textMuted, column, QFont::Normal, LabelWrap::words);
    intro->setTextFormat(Qt::RichText);
    intro->setObjectName(QStringLiteral("intro"));
    col->addWidget(intro);
    col->addSpacing(16);

    col->addWidget(kvLabel(QStringLiteral("Server on the tailnet"), 12, &KvColors::textMuted, column, QFont::Medium,
                           LabelWrap::words));
    col->addSpacing(5);
    m_host = field("host", host.value_or(QString()), QStringLiteral("mini.your-tailnet.ts.net"), column);
    col->addWidget(m_host);
    m_hint = kvLabel(QString(), 11.5, &KvColors::textFaint, column, QFont::Normal, LabelWrap::words);
    m_hint->setObjectName(QStringLiteral("hint"));
    // Caps the hint at three text lines plus 2 pixels, so a long list of Macs cannot stretch the
    // card. With a line spacing of 15 the cap is 47.
    m_hint->setMaximumHeight(QFontMetrics(m_hint->font()).lineSpacing() * 3 + 2);
    m_hint->hide();
    col->addSpacing(3);
    col->addWidget(m_hint);
    col->addSpacing(12);

    col->addWidget(
        kvLabel(QStringLiteral("Pairing code"), 12, &KvColors::textMuted, column, QFont::Medium, LabelWrap::words));
    col->addSpacing(5);
    m_code = field("code", code.value_or(QString()), QStringLiteral("amber-bison-cedar-delta-ember-fjord"), column);
    QFont mono(QStringLiteral("DejaVu Sans Mono")); // the server's "Menlo"
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    m_code->setFont(mono);
    connect(m_code, &QLineEdit::returnPressed, this, [this] { (void)pair(); });
    col->addWidget(m_code);
    col->addSpacing(12);

    col->addWidget(
        kvLabel(QStringLiteral("This device"), 12, &KvColors::textMuted, column, QFont::Medium, LabelWrap::words));
    col->addSpacing(5);
    m_device = field("device", defaultDeviceName(), QString(), column);
    col->addWidget(m_device);
    col->addSpacing(3);
    col->addWidget(kvLabel(QStringLiteral("How it appears in the server's paired list"), 11.5, &KvColors::textFaint,
                           column, QFont::Normal, LabelWrap::words));

    m_errorRow = new QWidget(column);
    auto *errorLayout = new QHBoxLayout(m_errorRow);
    // The gap above the error belongs to the row itself, so it disappears while the row is hidden;
    // a spacing in the column would stay.
    errorLayout->setContentsMargins(0, 10, 0, 0);
    errorLayout->setSpacing(6);
    auto *icon = new QLabel(m_errorRow);
    icon->setObjectName(QStringLiteral("errorIcon"));
    // The colour is fixed in the pixmap once drawn, so the icon is made inside the theme callback.
    followTheme(icon, [icon] { icon->setPixmap(serverGlyphIcon(ServerGlyph::error, KvTheme::kv().danger).pixmap(15, 15)); });
    errorLayout->addWidget(icon, 0, Qt::AlignTop);
    m_error = kvLabel(QString(), 12, &KvColors::danger, m_errorRow, QFont::Normal, LabelWrap::words);
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(m_error, 1);
    m_errorRow->hide();
    col->addWidget(m_errorRow);
    col->addSpacing(16);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), column);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    // With auto-default off, neither button can become a dialog's default button and answer
    // Return; the code field starts pairing through its own signal.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(); });
    row->addWidget(m_cancel);
    m_pair = new QPushButton(QStringLiteral("Pair"), column);
    m_pair->setObjectName(QStringLiteral("pair"));
    m_pair->setProperty("kvButton", QStringLiteral("filled"));
    m_pair->setAutoDefault(false);
    m_spinner = new ButtonSpinner(m_pair, [] { return KvTheme::kv().accent; });
    connect(m_pair, &QPushButton::clicked, this, [this] { (void)pair(); });
    row->addWidget(m_pair);
    col->addLayout(row);

    // An empty host counts as none: the host field gets the focus and a suggestion is looked up.
    // With a host given, the code field gets the focus and Tailscale is not asked.
    m_focusCode = host && !host->isEmpty();
    if (!m_focusCode)
        suggestHost();
}

// The focus change waits for the event loop. The timer is bound to the dialog, so it does nothing
// once that is destroyed.
void PairDialog::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    // After the host has focused the first field.
    QTimer::singleShot(0, this, [this] { (m_focusCode ? m_code : m_host)->setFocus(Qt::OtherFocusReason); });
}

// Returns the hint and the host to fill in, looking at the peers before Tailscale's own state. One
// Mac gives both. Two give a hint listing their names but no host, since either could be the
// server. With no Mac the hint is empty when Tailscale is online, its summary when it is installed
// but not online, and a notice when it is not installed.
std::pair<std::optional<QString>, std::optional<QString>> PairDialog::suggestion(const TailscaleStatus &status)
{
    QStringList macs;
    for (const TailscalePeer &peer : status.peers) {
        // A peer without a DNS name is skipped, because that name is what would go into the host
        // field.
        if (peer.os && peer.os->toLower() == QLatin1String("macos") && !peer.dnsName.isEmpty())
            macs << peer.dnsName;
    }
    if (macs.size() == 1)
        return {QStringLiteral("Found on your tailnet"), macs.first()};
    if (macs.size() > 1)
        return {QStringLiteral("Macs on your tailnet: ") + macs.join(QStringLiteral(", ")), std::nullopt};
    if (status.installed && status.online())
        return {std::nullopt, std::nullopt};
    if (status.installed)
        return {status.summary(), std::nullopt};
    return {QStringLiteral("Tailscale is not installed on ") + platform_text::thisMachine()
                + QStringLiteral("; the server is only reachable over Tailscale."),
            std::nullopt};
}

void PairDialog::suggestHost()
{
    // The form can be used while the status loads. Passing the dialog as context keeps the
    // callback from running after its destruction.
    QCoro::connect(tailscaleStatusOnce(), this, [this](std::optional<TailscaleStatus> status) {
        // Whatever the user typed meanwhile stays.
        if (!status || isFinished() || !m_host->text().isEmpty())
            return;
        const auto [hint, host] = suggestion(*status);
        if (host)
            m_host->setText(*host);
        m_hint->setText(hint.value_or(QString()));
        m_hint->setVisible(hint.has_value());
    });
}

void PairDialog::pair()
{
    // The controls are disabled while busy, but pair() is public, so a direct second call has to
    // be stopped here.
    if (m_busy)
        return;
    const QString host = m_host->text().trimmed();
    const QString code = m_code->text().trimmed();
    const QString device = m_device->text().trimmed();
    if (host.isEmpty() || code.isEmpty() || device.isEmpty()) {
        showError(QStringLiteral("Fill in the server name, the pairing code and a name for this device."));
        return;
    }
    setBusy(true);
    showError(std::nullopt);
    QCoro::connect(pairWithServer(code, device, host), this, [this](PairAttempt attempt) {
        if (isFinished())
            return;
        if (!attempt.outcome) {
            // Busy is lifted only on failure. After a success the form stays locked until
            // finish(), so the same code cannot be sent again.
            setBusy(false);
            showError(attempt.failure);
            return;
        }
        const QString serverId = attempt.outcome->server.id;
        // A profile to select is named only when none was active before pairing. The dialog then
        // closes after the selection has completed, so its caller does not continue too early.
        if (!attempt.selectProfile) {
            finish(serverId);
            return;
        }
        QCoro::connect(activeProfileIdProvider.notifier().select(*attempt.selectProfile), this, [this, serverId] {
            if (!isFinished())
                finish(serverId);
        });
    });
}

// Cancel is locked along with the fields, so that button cannot close the dialog while an answer
// is pending.
void PairDialog::setBusy(bool busy)
{
    m_busy = busy;
    for (QWidget *w : {static_cast<QWidget *>(m_host), static_cast<QWidget *>(m_code), static_cast<QWidget *>(m_device),
                       static_cast<QWidget *>(m_cancel), static_cast<QWidget *>(m_pair)})
        w->setEnabled(!busy);
    m_spinner->setRunning(busy);
}

// An empty optional clears the text and hides the row, which is how pair() removes an earlier
// failure before a new attempt.
void PairDialog::showError(const std::optional<QString> &error)
{
    m_error->setText(error.value_or(QString()));
    m_errorRow->setVisible(error.has_value());
}

} // namespace kv
