/*
 * Works out whether a server is this Mac, which memory limit to recommend or warn about, and lets
 * the user pick one in a dialog. Limits are kept in MB, but the dialog offers whole GB, so bounds
 * and picked values are rounded by minMb(), maxMb() and clampMb(). The picked value lives in m_mb:
 * the slider and the recommendation button change it and run follow(), which rewrites the texts,
 * the warning and the Set button from it. choice() turns m_mb into an answer, which travels
 * through the dialog host as a QVariantMap and is unpacked by showMemoryLimitDialog().
 */
#include "features/server/memory_limit.h"

#include "features/server/server_glyphs.h"
#include "features/settings/settings_controls.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"
#include "ui/labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

// Reduces what a user may type to a bare lower-case host name, empty when name is unset.
// Lower-casing comes first so that the scheme test matches any case, and the port goes before the
// trailing dots, which it would otherwise hide: "Mini.local.:8443/x" becomes "mini.local.:8443",
// then "mini.local.", then "mini.local".
QString cleanHost(const std::optional<QString> &name)
{
    QString s = name.value_or(QString()).trimmed().toLower();
    for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
        if (s.startsWith(scheme)) {
            s = s.mid(scheme.size());
            break;
        }
    }
    s = s.section(QLatin1Char('/'), 0, 0);
    // A port is cut only where it cannot be part of an address: "[v6]:port", or one ":" in all.
    // A full-form IPv6 address keeps every group.
    if (s.startsWith(QLatin1Char('['))) {
        // "[::1]:8443" has its bracket at 4 and gives the three characters "::1". Without a
        // closing bracket, the rest of the text is kept.
        const qsizetype close = s.indexOf(QLatin1Char(']'));
        s = close > 0 ? s.mid(1, close - 1) : s.mid(1);
    } else if (s.count(QLatin1Char(':')) == 1) {
        s = s.section(QLatin1Char(':'), 0, 0);
    }
    while (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s;
}

} // namespace

// Compares the configured host with this computer's Tailscale name. Loopback hosts need no status;
// in other cases a missing name on either side means false.
bool serverIsThisMac(const std::optional<QString> &host, const std::optional<TailscaleStatus> &status)
{
    const QString a = cleanHost(host);
    const QString b = cleanHost(status ? status->dnsName : std::nullopt);
    if (a.isEmpty())
        return false;
    if (a == QLatin1String("localhost") || a.startsWith(QLatin1String("127.")) || a == QLatin1String("::1"))
        return true;
    if (b.isEmpty())
        return false;
    if (a == b)
        return true;
    // Two names with dots are both taken as full names, so a difference in any part means another
    // machine.
    if (a.contains(QLatin1Char('.')) && b.contains(QLatin1Char('.')))
        return false;
    // At least one side is a short name here, so only the first labels count: "mini" matches
    // "mini.tail.net", but "mini" and "studio" differ.
    return a.section(QLatin1Char('.'), 0, 0) == b.section(QLatin1Char('.'), 0, 0);
}

namespace {

// The threshold of the low-limit test: lowBelowMb, or the recommendation when that is lower.
qint64 lowThreshold(const ServerMemoryLimit &limit)
{
    // With no lowBelowMb the result is 0, since a positive recommendation cannot be lower. With
    // 20480 and a recommendation of 16384 it is 16384.
    qint64 b = limit.lowBelowMb.value_or(0);
    if (limit.recommendedMb > 0 && limit.recommendedMb < b)
        b = limit.recommendedMb;
    return b;
}

const QString kInstallerPage = QStringLiteral("https://korvane.app/server");

} // namespace

// The shared figure applies only on this Mac and only when it is at least 1. The result can still
// be below 1, which the dialog treats as having no recommendation.
qint64 recommendedLimitMb(const ServerMemoryLimit &limit, bool thisMac)
{
    return thisMac && limit.recommendedSharedMb >= 1 ? limit.recommendedSharedMb : limit.recommendedMb;
}

// Gives at most one warning, and the low one is tested first, so it wins and is the only severe
// one. No warning is given for mb of 0 or less, which stands for no set limit.
std::optional<MemoryWarning> memoryLimitWarning(const ServerMemoryLimit &limit, qint64 mb, bool thisMac, qint64 totalMb)
{
    if (mb <= 0)
        return std::nullopt;
    // tooLow() makes the decision; lowThreshold() only supplies the figure in the text.
    if (limit.tooLow(mb))
        return MemoryWarning{true, QStringLiteral("May be too low. The model this server runs takes about ") + formatGb(lowThreshold(limit))
                                       + QStringLiteral("; with ") + formatGb(mb)
                                       + QStringLiteral(" it may fail to load or run slowly.")};
    // On this Mac the shared bound is preferred, with the general one as the fallback. The bound
    // itself is still accepted: with 24576, a value of 24576 passes, while 28672 out of 32768
    // warns that 4096 MB are left.
    const std::optional<qint64> high = thisMac && limit.highAboveSharedMb ? limit.highAboveSharedMb : limit.highAboveMb;
    if (!high || mb <= *high)
        return std::nullopt;
    // Guards the subtraction, which would give zero or a negative size once mb reaches the total.
    const QString left = mb < totalMb ? formatGb(totalMb - mb) : QStringLiteral("almost nothing");
    if (thisMac)
        return MemoryWarning{false, QStringLiteral("Too high for a Mac you are also working on. Only ") + left
                                        + QStringLiteral(" is left for macOS, Korvane and your other apps, so this computer may slow "
                                                         "down or freeze while a model is loaded.")};
    return MemoryWarning{false, QStringLiteral("Too high. Only ") + left
                                    + QStringLiteral(" is left for macOS on the server, which may make it slow or unstable while a "
                                                     "model is loaded.")};
}

QString memoryLimitRowText(const ServerMemoryLimit &limit, bool thisMac)
{
    // A currentMb of 0 or less means that no limit is set, so the value in effect is shown
    // instead, if the server reported one.
    const qint64 v = limit.currentMb > 0 ? limit.currentMb : limit.effectiveMb.value_or(0);
    QString text;
    if (limit.currentMb <= 0)
        text = v < 1 ? QStringLiteral("left to macOS") : formatGb(v) + QStringLiteral(" (left to macOS)");
    else if (limit.automatic)
        text = formatGb(v) + QStringLiteral(" (automatic)");
    else
        text = formatGb(v) + (v == recommendedLimitMb(limit, thisMac) ? QStringLiteral(" (recommended)") : QString());
    if (!limit.canSet)
        text += QStringLiteral("  ·  locked until the installer is run on the server");
    return text;
}

// ---- dialog ----

MemoryLimitDialog::MemoryLimitDialog(companion::ServerMemory memory, QString serverName, bool thisMac, QWidget *parent)
    : DialogCard(parent), m_limit(memory.limit.value_or(ServerMemoryLimit{})), m_serverName(std::move(serverName)),
      m_thisMac(thisMac), m_totalMb(memory.total / 1048576)
{
    setObjectName(QStringLiteral("memoryLimit"));
    setFixedWidth(480);
    // Settled before the start value, which may fall back on it. Rounding the recommendation to
    // whole GB lets follow() and choice() compare it with m_mb for equality.
    const qint64 rec = recommendedLimitMb(m_limit, m_thisMac);
    m_hasRecommendation = rec >= 1;
    m_recommended = m_hasRecommendation ? clampMb(rec) : 0;
    // The first known value wins: the set limit, the one in effect, the recommendation, then half
    // of the memory. A set limit of 20000 MB is 19.53 GB and starts at 20480 when the bounds allow
    // it.
    qint64 start = m_totalMb / 2;
    if (m_limit.currentMb >= 1)
        start = m_limit.currentMb;
    else if (m_limit.effectiveMb && *m_limit.effectiveMb >= 1)
        start = *m_limit.effectiveMb;
    else if (m_hasRecommendation)
        start = m_recommended;
    // Bounds without a whole GB between them leave nothing to choose: the value is only shown.
    m_mb = minMb() <= maxMb() ? clampMb(start) : start;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 18, 0, 16);
    outer->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Memory for models"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(16, QFont::DemiBold));
    themeText(title, &KvColors::text);
    title->setContentsMargins(24, 0, 24, 0);
    outer->addWidget(title);

    auto *scroll = new QScrollArea(this);
    // The content takes the viewport's width, so long texts wrap instead of running off the side,
    // where no scroll bar is offered.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("memoryContent"));
    // The name in the selector keeps the transparent background off the widgets inside the
    // content.
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}QWidget#memoryContent{background:transparent;}"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->setSpacing(10);

    const QString intro = m_thisMac
                              ? m_serverName + QStringLiteral(" is this computer, with ") + formatGb(m_totalMb)
                                    + QStringLiteral(" of memory. Models share it with Korvane and everything else you have "
                                                     "open, so leave room for them.")
                              : m_serverName + QStringLiteral(" has ") + formatGb(m_totalMb)
                                    + QStringLiteral(" of memory. This is the most the models may use; the rest stays with macOS.");
    auto *introLabel = kvLabel(intro, 13, &KvColors::textMuted, content, QFont::Normal, LabelWrap::words);
    introLabel->setObjectName(QStringLiteral("intro"));
    layout->addWidget(introLabel);

    auto *valueRow = new QHBoxLayout;
    m_value = new QLabel(content);
    m_value->setObjectName(QStringLiteral("memory-limit-value"));
    m_value->setFont(kvFont(22.0 * 4 / 3, QFont::DemiBold) /* 22 pt */);
    themeText(m_value, &KvColors::text);
    m_left = kvLabel(QString(), 12, &KvColors::textFaint, content);
    valueRow->addWidget(m_value, 0, Qt::AlignBaseline);
    valueRow->addWidget(m_left, 1, Qt::AlignBaseline);
    layout->addLayout(valueRow);

    auto *bounds = new QHBoxLayout;
    auto *low = kvLabel(formatGb(minMb()), 11.5, &KvColors::textFaint, content);
    auto *high = kvLabel(formatGb(maxMb()), 11.5, &KvColors::textFaint, content);
    m_middle = new QPushButton(content);
    m_middle->setObjectName(QStringLiteral("memory-limit-recommended"));
    m_middle->setProperty("kvButton", QStringLiteral("text"));
    m_middle->setFont(kvFont(12));
    // The slider exists only when there is something to choose, so code that uses it elsewhere
    // tests m_slider first.
    if (choosable()) {
        m_slider = new QSlider(Qt::Horizontal, content);
        m_slider->setObjectName(QStringLiteral("memory-limit-slider"));
        // The slider counts in GB. Bounds of 4000 and 30000 MB have become 4096 and 29696, so its
        // range is 4 to 29.
        m_slider->setRange(int(minMb() / 1024), int(maxMb() / 1024));
        m_slider->setSingleStep(1);
        m_slider->setPageStep(1);
        m_slider->setValue(int(m_mb / 1024));
        // Connected after the range and value are set, because those calls can emit valueChanged
        // and follow() writes to m_warning and m_set, which are created further down.
        connect(m_slider, &QSlider::valueChanged, this, [this](int gb) {
            m_mb = clampMb(qint64(gb) * 1024);
            follow();
        });
        layout->addWidget(m_slider);
        bounds->addWidget(low);
        bounds->addStretch(1);
        bounds->addWidget(m_middle);
        bounds->addStretch(1);
        bounds->addWidget(high);
    } else {
        bounds->addStretch(1);
        bounds->addWidget(m_middle);
    }
    layout->addLayout(bounds);
    if (m_hasRecommendation) {
        connect(m_middle, &QPushButton::clicked, this, [this] {
            m_mb = m_recommended;
            // Moving the slider runs its own handler, which stores the same whole-GB value again.
            // The follow() below is still needed when there is no slider or it already stands at
            // that position.
            if (m_slider)
                m_slider->setValue(int(m_mb / 1024));
            follow();
        });
    } else {
        m_middle->setText(m_limit.currentMb <= 0 ? QStringLiteral("Left to macOS") : QStringLiteral("Leave it to macOS"));
        // Without a recommendation this button gives the limit back to macOS at once, without Set.
        // That makes sense only if a limit is set now and the server allows a change.
        m_middle->setEnabled(m_limit.canSet && m_limit.currentMb > 0);
        connect(m_middle, &QPushButton::clicked, this, [this] { finish(QVariantMap{{QStringLiteral("automatic"), true}}); });
    }

    m_warning = new QWidget(content);
    auto *wl = new QHBoxLayout(m_warning);
    wl->setContentsMargins(0, 0, 0, 0);
    m_warningIcon = new QLabel(m_warning);
    m_warningIcon->setFixedSize(16, 16);
    m_warningText = kvLabel(QString(), 12, &KvColors::textBody, m_warning, QFont::Normal, LabelWrap::words);
    m_warningText->setObjectName(QStringLiteral("memory-limit-warning"));
    wl->addWidget(m_warningIcon, 0, Qt::AlignTop);
    wl->addWidget(m_warningText, 1);
    layout->addWidget(m_warning);

    if (!m_limit.canSet) {
        const QString place = m_thisMac ? QStringLiteral("this Mac") : m_serverName;
        // A reason that mentions the installer is left out, as the note already tells the user to
        // run it.
        const QString reason = m_limit.cannotSetReason && !m_limit.cannotSetReason->contains(QLatin1String("installer"), Qt::CaseInsensitive)
                                   ? QStringLiteral(" (") + *m_limit.cannotSetReason + QStringLiteral(")")
                                   : QString();
        auto *box = new RoundedPanel(
            [] {
                QColor fill = KvTheme::kv().warn;
                fill.setAlphaF(0.12);
                QColor edge = KvTheme::kv().warn;
                edge.setAlphaF(0.4);
                return RoundedPanel::Look{fill, edge, 8};
            },
            content);
        box->setObjectName(QStringLiteral("lockedBox"));
        auto *bl = new QHBoxLayout(box);
        bl->setContentsMargins(10, 8, 10, 8);
        auto *lock = new QLabel(box);
        lock->setFixedSize(16, 16);
        auto *note = kvLabel(
            QStringLiteral("One more step is needed on ") + place + QStringLiteral(" itself before this can be changed")
                + reason
                + QStringLiteral(". Updating the server from Korvane brings the new version, but macOS only lets "
                                 "this setting be changed by something an administrator has approved on that Mac. "
                                 "Open the korvaneServer installer on ")
                + place + QStringLiteral(" once and enter its password; it is at ") + kInstallerPage
                + QStringLiteral(". Engines, keys and pairings are kept. Until then the slider only shows what "
                                 "each figure would mean."),
            12, &KvColors::textBody, box, QFont::Normal, LabelWrap::words);
        note->setObjectName(QStringLiteral("memory-limit-cannot-set"));
        note->setTextInteractionFlags(Qt::TextSelectableByMouse);
        bl->addWidget(lock, 0, Qt::AlignTop);
        bl->addWidget(note, 1);
        // A pixmap keeps the colour it was drawn with, so the lock is drawn again when the theme
        // changes.
        followTheme(lock,
                    [lock] { lock->setPixmap(serverGlyphIcon(ServerGlyph::lock, KvTheme::kv().warn).pixmap(16, 16)); });
        layout->addWidget(box);
    }

    layout->addWidget(
        kvLabel(QStringLiteral("A model that is already loaded keeps the memory it has until its engine is restarted."),
                12, &KvColors::textFaint, content, QFont::Normal, LabelWrap::words));
    layout->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(24, 0, 24, 0);
    actions->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    m_set = new QPushButton(this);
    m_set->setObjectName(QStringLiteral("set"));
    m_set->setProperty("kvButton", QStringLiteral("filled"));
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_set, &QPushButton::clicked, this, [this] {
        const MemoryLimitChoice c = choice();
        QVariantMap answer{{QStringLiteral("automatic"), c.automatic}};
        // The key is left out when there is no figure, and showMemoryLimitDialog() tests for its
        // presence.
        if (c.mb)
            answer.insert(QStringLiteral("mb"), *c.mb);
        finish(answer);
    });
    actions->addWidget(cancel);
    actions->addWidget(m_set);
    outer->addLayout(actions);
    // Must stay below the creation of m_set, the last widget that follow() writes to.
    followTheme(this, [this] { follow(); }); // the warning's icon is drawn in the theme's colour
    // Tall enough for the wrapped texts at the card's width, scrolling only past 460 px.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(480) : content->sizeHint().height();
    // A measured height of 300 gives a minimum of 324; one of 600 is held at 460 and the content
    // scrolls.
    scroll->setMinimumHeight(std::min(height + 24, 460));
}

// Rounds up, so the lowest choice is not below the server's minimum: 4000 gives 4096, and 4096
// stays.
qint64 MemoryLimitDialog::minMb() const
{
    return (m_limit.minMb + 1023) / 1024 * 1024;
}

// Rounds down, so the highest choice is not above the server's maximum: 30000 gives 29696. Close
// limits can cross this way: 5000 and 5100 become 5120 and 4096.
qint64 MemoryLimitDialog::maxMb() const
{
    return m_limit.maxMb / 1024 * 1024;
}

// Rounds to the nearest GB, with halves going up for positive values (1536 gives 2048), then keeps
// the result within the bounds.
qint64 MemoryLimitDialog::clampMb(qint64 mb) const
{
    const qint64 v = qint64(std::round(double(mb) / 1024.0)) * 1024;
    // std::clamp is undefined when the lower bound is above the upper one, so crossed bounds are
    // handled first.
    if (minMb() > maxMb())
        return minMb();
    return std::clamp(v, minMb(), maxMb());
}

// The recommended value on another machine is sent as "automatic" without a figure. On this Mac it
// may be the shared recommendation, and it is sent as a plain number.
MemoryLimitChoice MemoryLimitDialog::choice() const
{
    if (m_hasRecommendation && m_mb == m_recommended && !m_thisMac)
        return {std::nullopt, true};
    return {m_mb, false};
}

// Brings the widgets in line with m_mb. It changes neither m_mb nor the slider's position, so the
// slider's handler can call it without a loop.
void MemoryLimitDialog::follow()
{
    m_value->setText(formatGb(m_mb));
    m_left->setText(QStringLiteral("for models  ·  ") + (m_mb < m_totalMb ? formatGb(m_totalMb - m_mb) : QStringLiteral("0 GB"))
                    + QStringLiteral(" left for macOS and apps"));
    if (m_slider)
        m_slider->setToolTip(formatGb(m_mb));
    if (m_hasRecommendation) {
        const bool at = m_mb == m_recommended;
        m_middle->setText(at ? QStringLiteral("Recommended") : QStringLiteral("Use recommended: ") + formatGb(m_recommended));
        // Off when the value is already the recommended one or when there is nothing to choose.
        m_middle->setEnabled(!at && choosable());
    }
    const std::optional<MemoryWarning> warning = memoryLimitWarning(m_limit, m_mb, m_thisMac, m_totalMb);
    // When hidden, the row keeps its old text, which is replaced before it is shown again.
    m_warning->setVisible(warning.has_value());
    if (warning) {
        m_warningText->setText(warning->text);
        m_warningText->setProperty("severe", warning->severe);
        const QColor ink = warning->severe ? KvTheme::kv().danger : KvTheme::kv().warn;
        m_warningIcon->setPixmap(serverGlyphIcon(ServerGlyph::error, ink).pixmap(16, 16));
    }
    // A locked server is tested first, so its label replaces "Set anyway" even when a warning is
    // shown.
    m_set->setText(!m_limit.canSet ? QStringLiteral("Cannot set yet")
                   : warning      ? QStringLiteral("Set anyway")
                                  : QStringLiteral("Set"));
    // Also off when the set limit already equals m_mb. A set limit of 20000 MB shown as 20480
    // differs, so Set stays on and can store the rounded value.
    m_set->setEnabled(m_limit.canSet && choosable() && !(m_limit.currentMb > 0 && m_limit.currentMb == m_mb));
}

// Opens the card and waits for its answer. The result is empty if the dialog ended without one,
// which differs from an automatic choice: that is a value whose mb is unset.
QCoro::Task<std::optional<MemoryLimitChoice>> showMemoryLimitDialog(QWidget *parent, companion::ServerMemory memory,
                                                                     QString serverName, bool thisMac)
{
    auto *card = new MemoryLimitDialog(std::move(memory), std::move(serverName), thisMac);
    const QVariant answer = co_await DialogHost::of(parent)->open(card);
    // Cancel calls finish() with no answer, which leads here.
    if (!answer.isValid())
        co_return std::nullopt;
    const QVariantMap map = answer.toMap();
    MemoryLimitChoice choice;
    choice.automatic = map.value(QStringLiteral("automatic")).toBool();
    // Tested by key, since toLongLong() on a missing entry would turn "no figure" into 0.
    if (map.contains(QStringLiteral("mb")))
        choice.mb = map.value(QStringLiteral("mb")).toLongLong();
    co_return choice;
}

} // namespace kv
