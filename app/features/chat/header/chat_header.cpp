/*
 * Draws the bar above a conversation and keeps its figures current. The provider listeners lead to
 * usageChanged, which reads usage, threshold and compacting flag again and feeds the meter;
 * message lists are summed into the token total. Changes to a piece's size or visibility end in
 * relayout, which places the children by hand: fixed items from the right, then the toggles, the
 * title and the project chip in what is left. The title is not a widget but is painted into the
 * rectangle relayout computes. Clicks on the meter, the total and the menu open dialogs or run
 * conversation actions.
 */
#include "features/chat/header/chat_header.h"
#include "features/chat/header/header_lookups.h"

#include "core/client/generation_stats.h"
#include "engine/chat_controller.h"
#include "features/chat/header/chat_settings_sheet.h"
#include "features/chat/header/model_stats_dialog.h"
#include "features/chat/header/project_chip.h"
#include "engine/compaction/compaction_providers.h"
#include "features/compaction/context_dialog.h"
#include "features/conversations/conversation_menu.h"
#include "features/models/model_manager.h"
#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "ui/action_text.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

namespace kv {

namespace {

constexpr int kHeight = 52;
// Window decorations on Linux sit outside the window, so the bar starts at the same inset
// whether the sidebar is shown or not.
constexpr int kLeftInset = 12;
constexpr int kRightInset = 14;
constexpr int kTitleGap = 10;
constexpr int kToggleGap = 8; // after the sidebar toggle
constexpr int kItemGap = 12;
constexpr int kRing = 14;
constexpr int kRingGap = 6;

QFont monoFont()
{
    return kvMono().font; // 11 px, the tokens' small monospace
}

// A line of small monospace text that answers a click.
class ClickableText : public QWidget {
public:
    explicit ClickableText(QWidget *parent) : QWidget(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFont(monoFont());
    }
    void setText(const QString &text)
    {
        m_text = text;
        updateGeometry();
        update();
    }
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] QSize sizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(m_text) + 2, fontMetrics().height() + 4};
    }
    // May stay empty; the release handler checks it. A release counts with the left button and
    // inside the widget, so dragging off cancels the click.
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(KvTheme::kv().textFaint);
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, m_text);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
            onClick();
    }

private:
    QString m_text;
};

// A thin upright rule between groups of the bar.
class Separator : public QWidget {
public:
    // There is no sizeHint here, so relayout falls back to the minimum size that setFixedSize
    // sets.
    explicit Separator(QWidget *parent) : QWidget(parent) { setFixedSize(1, 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), KvTheme::kv().hairline);
    }
};

// The "Chat menu" button: three short lines.
IconButton *newMenuButton(QWidget *parent)
{
    auto *button = new IconButton(parent);
    button->setObjectName(QStringLiteral("chatMenuButton"));
    button->setToolTip(QStringLiteral("Chat menu"));
    button->setFixedSize(28, 28);
    button->setLook(IconLook::muted);
    button->setGlyph([](QPainter &p, const QRectF &box, const QColor &ink) {
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        const qreal left = box.left() + 8.5, right = box.right() - 8.5, mid = box.center().y();
        for (qreal dy : {-4.5, 0.0, 4.5})
            p.drawLine(QPointF(left, mid + dy), QPointF(right, mid + dy));
    });
    return button;
}

struct MenuEntry {
    QString value; // empty: a separator
    QString label;
};

// The entries whose features this build has, separators only between groups that remain.
const QList<MenuEntry> &menuEntries()
{
    // Built once, on the first call. The values are the keys that choose compares against, so one
    // changed here must be changed there too; "wrapup" is also tested in showMenu.
    static const QList<MenuEntry> entries{
        {QStringLiteral("settings"), QStringLiteral("Chat settings…")},
        {QStringLiteral("models"), QStringLiteral("Models…    ") + platform_text::modelsKeys()},
        {QStringLiteral("context"), QStringLiteral("Context & compaction…")},
        {QStringLiteral("stats"), QStringLiteral("Model & server stats…")},
        {QString(), QString()},
        {QStringLiteral("wrapup"), QStringLiteral("Wrap up: save summary to notes")},
        {QString(), QString()},
        {QStringLiteral("rename"), QStringLiteral("Rename")},
        {QStringLiteral("pin"), QStringLiteral("Pin / unpin")},
        {QStringLiteral("md"), QStringLiteral("Export as Markdown…")},
        {QStringLiteral("json"), QStringLiteral("Export as JSON…")},
        {QString(), QString()},
        {QStringLiteral("delete"), QStringLiteral("Delete…")},
    };
    return entries;
}

} // namespace

std::optional<double> contextFraction(const ContextUsage &usage)
{
    // A missing limit and a limit of zero both give no fraction, which also keeps zero out of the
    // division. The result may exceed 1; paintEvent clamps it.
    if (!usage.limit || *usage.limit == 0)
        return std::nullopt;
    return double(usage.tokens) / double(*usage.limit);
}

QColor contextMeterColor(std::optional<double> fraction, double threshold, const KvColors &colors)
{
    if (!fraction)
        return colors.textFaint;
    // The higher bound is tested first, because a fraction that reaches it also meets the lower
    // one. With a threshold of 0.75 the warning starts at 0.6: 0.5 is accent, 0.65 warn and 0.75
    // danger.
    if (*fraction >= threshold)
        return colors.danger;
    if (*fraction >= 0.8 * threshold)
        return colors.warn;
    return colors.accent;
}

QString contextMeterLabel(const ContextUsage &usage, bool compacting)
{
    if (compacting)
        return QStringLiteral("compacting…");
    return formatTokens(usage.tokens) + QStringLiteral(" / ")
           + (usage.limit ? formatTokens(*usage.limit) : QStringLiteral("?"));
}

QString contextMeterTooltip(const ContextUsage &usage)
{
    // Gives the full token counts where the label uses formatTokens. A missing limit shows as "?",
    // a missing limit source as nothing.
    return QStringLiteral("Context: ") + QString::number(usage.tokens) + QStringLiteral(" of ")
           + (usage.limit ? QString::number(*usage.limit) : QStringLiteral("?")) + QStringLiteral(" tokens (")
           + (usage.source == UsageSource::reported ? QStringLiteral("reported by server") : QStringLiteral("estimated"))
           + QStringLiteral("; limit from ") + usage.limitSource.value_or(QString())
           + QStringLiteral(").\nClick for details and Compact now.");
}

// ---- ContextMeter ----

ContextMeter::ContextMeter(QWidget *parent) : QWidget(parent), m_spin(new QTimer(this))
{
    setObjectName(QStringLiteral("contextMeter"));
    setCursor(Qt::PointingHandCursor);
    setFont(monoFont());
    m_spin->setInterval(16);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // 8 degrees per 16 ms tick make a full turn in 45 ticks, about 0.72 s.
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void ContextMeter::setUsage(const ContextUsage &usage, double threshold, bool compacting)
{
    m_usage = usage;
    m_threshold = threshold;
    m_compacting = compacting;
    setToolTip(contextMeterTooltip(usage));
    // m_compacting has to be set before this, since updateSpin reads it. The label, and with it
    // the width, may have changed too, hence updateGeometry.
    updateSpin();
    updateGeometry();
    update();
}

QString ContextMeter::label() const { return contextMeterLabel(m_usage, m_compacting); }

QColor ContextMeter::ringColor() const
{
    return contextMeterColor(contextFraction(m_usage), m_threshold, KvTheme::kv());
}

bool ContextMeter::isSpinning() const { return m_spin->isActive(); }

QSize ContextMeter::sizeHint() const
{
    return {kRing + kRingGap + fontMetrics().horizontalAdvance(label()) + 2, qMax(kRing, fontMetrics().height()) + 4};
}

void ContextMeter::updateSpin()
{
    // A hidden meter does not tick. If setUsage reports compacting while it is hidden, showEvent
    // calls this again and starts the arc then.
    if (m_compacting && isVisible())
        m_spin->start();
    else
        m_spin->stop();
}

void ContextMeter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateSpin();
}

void ContextMeter::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_spin->stop();
}

void ContextMeter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KvColors &c = KvTheme::kv();
    // Inset by 1 so that the 2 px pen, which reaches 1 px to either side of the line, stays within
    // the 14 px kept for the ring.
    const QRectF ring(1, (height() - kRing) / 2.0 + 1, kRing - 2, kRing - 2);
    const QColor color = ringColor();
    if (m_compacting) {
        // No value while compacting: a turning arc.
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock; the
        // negated angle turns this quarter arc clockwise.
        p.drawArc(ring, -m_angle * 16, 90 * 16);
    } else {
        p.setPen(QPen(c.border, 2));
        p.drawEllipse(ring);
        // A missing fraction counts as 0 and leaves the bare ring; use above the limit fills the
        // ring once and no further.
        const double fraction = std::clamp(contextFraction(m_usage).value_or(0.0), 0.0, 1.0);
        if (fraction > 0) {
            p.setPen(QPen(color, 2, Qt::SolidLine, Qt::FlatCap));
            // Starts at twelve o'clock, and the negative span runs clockwise: 0.25 gives -1440
            // sixteenths, a quarter turn.
            p.drawArc(ring, 90 * 16, -int(std::round(fraction * 360 * 16)));
        }
    }
    p.setFont(font());
    p.setPen(c.textFaint);
    p.drawText(QRect(kRing + kRingGap, 0, width() - kRing - kRingGap, height()), Qt::AlignVCenter | Qt::AlignLeft,
               label());
}

void ContextMeter::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

// ---- ChatHeader ----

ChatHeader::ChatHeader(const Conversation &conversation, QWidget *parent)
    : QWidget(parent)
    , m_conversation(conversation)
    , m_chip(new ProjectChip(this))
    , m_meter(new ContextMeter(this))
    , m_total(new ClickableText(this))
    , m_totalSeparator(new Separator(this))
    , m_menuSeparator(new Separator(this))
    , m_menuButton(newMenuButton(this))
{
    setObjectName(QStringLiteral("chatHeader"));
    setFixedHeight(kHeight);
    setFont(kvFont(14, QFont::Medium));
    m_total->setObjectName(QStringLiteral("tokenTotal"));
    // ClickableText is known only in this file, so the class declares m_total as a QWidget. The
    // casts here, in setMessages and in tokenTotal rely on the type created above.
    static_cast<ClickableText *>(m_total)->onClick = [this] { openStats(); };
    // The menu opens on the press; the popup takes the release, so the button lets go now.
    connect(m_menuButton, &QAbstractButton::pressed, this, [this] {
        m_menuButton->setDown(false);
        showMenu();
    });
    connect(m_meter, &ContextMeter::clicked, this, &ChatHeader::openContext);

    const QString id = conversation.id;
    // The values passed to these listeners are ignored: usageChanged reads the three sources
    // again, so it does not matter which one changed.
    contextUsageProvider(id).listen(this, [this](const std::optional<ContextUsage> &) { usageChanged(); });
    compactionSettingsProvider.listen(this, [this](const CompactionSettings &) { usageChanged(); });
    chatControllerProvider.listen(
        this, [this](const ChatState &state) { return state.compacting.contains(m_conversation.id); },
        [this](bool) { usageChanged(); });
    setConversation(conversation);
    usageChanged();
}

void ChatHeader::setConversation(const Conversation &conversation)
{
    m_conversation = conversation;
    std::optional<QString> name;
    // The last part of the path names the project: /work/app gives app. Without a path the chip
    // gets no name.
    if (conversation.projectPath)
        name = conversation.projectPath->section(QLatin1Char('/'), -1);
    m_chip->setConversation(conversation, name);
    relayout();
    update();
}

void ChatHeader::setMessages(const QList<Message> &messages)
{
    // Summed afresh from the whole list, so a repeated call does not count messages twice. A
    // missing count adds 0.
    qint64 prompt = 0;
    qint64 completion = 0;
    for (const Message &m : messages) {
        prompt += m.promptTokens.value_or(0);
        completion += m.completionTokens.value_or(0);
    }
    m_promptTotal = prompt;
    m_completionTotal = completion;
    auto *total = static_cast<ClickableText *>(m_total);
    // An empty text is what tells relayout to hide the total and its separator, so the text must
    // be set before relayout runs.
    if (prompt + completion > 0) {
        total->setText(formatTokens(prompt + completion) + QStringLiteral(" tokens"));
        total->setToolTip(QStringLiteral("Tokens used in this chat\n") + QString::number(prompt)
                          + QStringLiteral(" prompt · ") + QString::number(completion)
                          + QStringLiteral(" completion\nClick for model & server stats"));
    } else {
        total->setText(QString());
        total->setToolTip(QString());
    }
    relayout();
}

void ChatHeader::usageChanged()
{
    const std::optional<ContextUsage> usage = contextUsageProvider(m_conversation.id).read();
    if (usage) {
        const double threshold = compactionSettingsProvider.read().threshold;
        const bool compacting = chatControllerProvider.read().compacting.contains(m_conversation.id);
        m_meter->setUsage(*usage, threshold, compacting);
    }
    // Without usage the meter keeps its last values but is hidden. This comes before relayout,
    // which gives a hidden meter no room.
    m_meter->setVisible(usage.has_value());
    relayout();
}

QString ChatHeader::tokenTotal() const { return static_cast<ClickableText *>(m_total)->text(); }

QString ChatHeader::shownTitle() const
{
    // Cut to the width from the last relayout, so a changed title needs a relayout before this is
    // right.
    return QFontMetricsF(font()).elidedText(m_conversation.title, Qt::ElideRight, m_titleRect.width());
}

int ChatHeader::titleLeft() const { return m_titleRect.left(); }

QSize ChatHeader::sizeHint() const { return {640, kHeight}; }

void ChatHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

bool ChatHeader::event(QEvent *event)
{
    // A piece whose size changed on its own (the chip's git label arriving) asks for this.
    if (event->type() == QEvent::LayoutRequest)
        relayout();
    return QWidget::event(event);
}

void ChatHeader::relayout()
{
    const int mid = (kHeight - 1) / 2;
    // Puts the widget's right edge at the given x and returns its left edge, from which the next
    // piece is placed.
    const auto place = [mid](QWidget *w, int right) {
        QSize s = w->sizeHint();
        if (!s.isValid())
            s = w->minimumSize(); // the fixed-size pieces

        w->setGeometry(right - s.width(), mid - s.height() / 2, s.width(), s.height());
        return right - s.width();
    };
    // Right to left: menu, its rule, the token total and its rule, the meter.
    int right = width() - kRightInset;
    right = place(m_menuButton, right) - kItemGap;
    right = place(m_menuSeparator, right) - kItemGap;
    const bool total = !tokenTotal().isEmpty();
    m_total->setVisible(total);
    m_totalSeparator->setVisible(total);
    if (total) {
        right = place(m_total, right) - kItemGap;
        right = place(m_totalSeparator, right) - kItemGap;
    }
    // isHidden rather than isVisible: until the header itself is shown, isVisible is false for its
    // children, and the meter would get no place.
    if (!m_meter->isHidden())
        right = place(m_meter, right) - kItemGap;

    int left = kLeftInset;
    // The toggles are moved but not resized, so they must have their size when they are handed
    // over.
    if (m_sidebarToggle) {
        const QSize s = m_sidebarToggle->size();
        m_sidebarToggle->move(left, mid - s.height() / 2);
        left += s.width() + kToggleGap;
    }
    if (m_terminalToggle) {
        const QSize s = m_terminalToggle->size();
        m_terminalToggle->move(left, mid - s.height() / 2);
        left += s.width() + kToggleGap;
    }
    // The title gives way before the chip.
    const int room = qMax(0, right - left);
    // The chip claims its width first. With 300 px of room, a chip of 120 leaves the title at most
    // 300 - 120 - 10 = 170; with 100 px of room the chip takes all of it and the title gets none.
    const QSize chip = m_chip->sizeHint();
    const int chipWidth = qMin(chip.width(), room);
    // Rounded up, so that a title that just fits is not elided.
    const int titleWidth = qBound(0, int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_conversation.title))),
                                  qMax(0, room - chipWidth - kTitleGap));
    m_titleRect = QRect(left, 0, titleWidth, kHeight - 1);
    const int chipLeft = left + titleWidth + (titleWidth > 0 ? kTitleGap : 0);
    m_chip->setGeometry(chipLeft, mid - chip.height() / 2, qMin(chipWidth, qMax(0, right - chipLeft)), chip.height());
    update();
}

void ChatHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const KvColors &c = KvTheme::kv();
    p.fillRect(rect(), c.bg);
    p.fillRect(QRect(0, height() - 1, width(), 1), c.hairline);
    p.setFont(font());
    p.setPen(c.text);
    p.drawText(m_titleRect, Qt::AlignVCenter | Qt::AlignLeft, shownTitle());
}

QStringList ChatHeader::menuLabels()
{
    QStringList labels;
    for (const MenuEntry &e : menuEntries())
        labels << e.label;
    return labels;
}

void ChatHeader::showMenu()
{
    // The QPointer turns null when the menu is deleted; until then a further press opens no second
    // menu.
    if (m_menu)
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chatMenu"));
    // Deletion is deferred because QMenu emits triggered after hiding; deleting at once would lose
    // the choice.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    for (const MenuEntry &e : menuEntries()) {
        if (e.value.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(actionText(e.label));
        action->setData(e.value);
        // Read each time the menu opens, so onWrapUp may be set or cleared between openings.
        if (e.value == QLatin1String("wrapup"))
            action->setEnabled(bool(onWrapUp));
    }
    connect(menu, &QMenu::triggered, this, [this](QAction *action) {
        // A choice made while the header is hidden does nothing.
        if (isVisible())
            choose(action->data().toString());
    });
    m_menu = menu;
    menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
}

void ChatHeader::choose(const QString &value)
{
    // Takes the value stored as the action's data; an unknown one does nothing. The two export
    // entries share one call, whose last argument is true for JSON.
    if (value == QLatin1String("settings"))
        (void)showChatSettings(this, m_conversation.id);
    else if (value == QLatin1String("context"))
        openContext();
    else if (value == QLatin1String("stats"))
        openStats();
    else if (value == QLatin1String("wrapup") && onWrapUp)
        onWrapUp();
    else if (value == QLatin1String("models"))
        openModels();
    else if (value == QLatin1String("rename"))
        ConversationMenu::rename(this, m_conversation);
    else if (value == QLatin1String("pin"))
        ConversationMenu::togglePin(this, m_conversation);
    else if (value == QLatin1String("md") || value == QLatin1String("json"))
        ConversationMenu::exportConversation(this, m_conversation, value == QLatin1String("json"));
    else if (value == QLatin1String("delete"))
        ConversationMenu::deleteConversation(this, m_conversation);
}

void ChatHeader::setSidebarToggle(QWidget *toggle)
{
    // Passing the current toggle again must not reach the delete, or the header would go on to use
    // a destroyed widget.
    if (m_sidebarToggle == toggle)
        return;
    // The replaced toggle is destroyed, and passing null removes it without a successor. If it was
    // already destroyed elsewhere, the QPointer is null and the delete does nothing.
    delete m_sidebarToggle;
    m_sidebarToggle = toggle;
    if (toggle) {
        toggle->setParent(this);
        // setParent hides a widget, so it has to be shown again.
        toggle->show();
    }
    relayout();
}

void ChatHeader::setTerminalToggle(QWidget *toggle)
{
    if (m_terminalToggle == toggle)
        return;
    // Ownership works as in setSidebarToggle; relayout places this toggle after the sidebar's, or
    // first when there is none.
    delete m_terminalToggle;
    m_terminalToggle = toggle;
    if (toggle) {
        toggle->setParent(this);
        toggle->show();
    }
    relayout();
}

void ChatHeader::openStats() { (void)showModelStats(this, m_conversation); }

void ChatHeader::openContext() { (void)showContextDialog(this, m_conversation.id); }

void ChatHeader::openModels()
{
    // The profile arrives asynchronously. The callback is dropped if the header is destroyed
    // first, and visibility is tested on arrival, so no dialog opens for a header hidden in the
    // meantime or for a missing profile.
    QCoro::connect(HeaderLookups::profile(m_conversation.profileId), this, [this](const std::optional<Profile> &profile) {
        if (profile && isVisible())
            (void)showModelManager(this, *profile);
    });
}

} // namespace kv
