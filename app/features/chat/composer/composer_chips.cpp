/*
 * Paints the composer's row of small controls and turns presses on them into writes of the
 * conversation or of an app setting. ComposerChips keeps a copy of the conversation, the settings
 * and the models; each setter replaces one copy and runs refresh(), which derives labels and menus
 * through the free text functions. A choice travels the other way, from a menu action's data
 * through chosen() to a choose method and ConversationSettings. The choose methods leave the
 * copies alone, so a chip keeps its old value until a setter delivers the new one.
 */
#include "features/chat/composer/composer_chips.h"

#include "ui/chat_colors.h"
#include "ui/chat_fonts.h"
#include "features/chat/settings/conversation_settings.h"
#include "tools/tool_settings.h"
#include "ui/action_text.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kv {

namespace {

constexpr int kChipHeight = 30;
constexpr int kPadH = 10;
// Pixels, not characters. It caps the text of a ChipMenu only; a ToggleChip is as wide as its
// label.
constexpr int kMaxLabel = 200;
constexpr int kChevron = 14;
constexpr int kChevronGap = 6;
constexpr qreal kLabelPx = 12;

QFont labelFont() { return chatFont(kLabelPx); }

// Whole pixels that hold the text: a rounded-down advance would make elidedText cut it.
int textWidth(const QString &text) { return int(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(text))); }

// A fully transparent fill or border is skipped, which is how callers ask for an outline only or a
// tint only.
void paintChipFrame(QPainter &p, const QRectF &r, const QColor &fill, const QColor &border)
{
    QPainterPath path;
    // A 1 wide pen is centred on its path, so half a pixel of inset keeps the outline inside the
    // widget and on whole pixels: for a width of 100 it runs from 0.5 to 99.5.
    path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (fill.alpha() > 0)
        p.fillPath(path, fill);
    if (border.alpha() > 0) {
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
}

} // namespace

// ---- ChipMenu ----

ChipMenu::ChipMenu(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(kChipHeight);
    setCursor(Qt::PointingHandCursor);
    // With a fixed policy the layout gives the chip exactly its sizeHint().
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ChipMenu::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    // The size hint depends on the label. Without this call the layout would keep the old width
    // and a longer label would be elided.
    updateGeometry();
    update();
}

// The items are read at the next press; a menu already open keeps the actions it was built with.
void ChipMenu::setItems(QList<ChipMenuItem> items) { m_items = std::move(items); }

QSize ChipMenu::sizeHint() const
{
    const int text = qMin(kMaxLabel, textWidth(m_label));
    // A label 50 wide gives 10 + 50 + 6 + 14 + 10 = 90; one of 300 is capped at 200 and gives 240.
    return {kPadH + text + kChevronGap + kChevron + kPadH, kChipHeight};
}

QSize ChipMenu::minimumSizeHint() const { return sizeHint(); }

void ChipMenu::paintEvent(QPaintEvent *)
{
    const ChatColors c = ChatColors::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintChipFrame(p, rect(), Qt::transparent, c.hairline);
    const QFontMetrics fm(labelFont());
    // The inverse of sizeHint(): a width of 90 leaves 90 - 20 - 6 - 14 = 50 for the text. A widget
    // squeezed below its fixed parts gets 0, not a negative width.
    const int room = qMax(0, width() - 2 * kPadH - kChevronGap - kChevron);
    const QString text = fm.elidedText(m_label, Qt::ElideRight, qMin(room, kMaxLabel));
    p.setFont(labelFont());
    p.setPen(c.textMuted);
    p.drawText(QRect(kPadH, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    // Down chevron.
    const QRectF box(width() - kPadH - kChevron, (height() - kChevron) / 2.0, kChevron, kChevron);
    p.setPen(QPen(c.textDim, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Offsets within the 14 wide box: the arms start 3.5 from either side and meet at the middle,
    // 7.
    const QPointF v[] = {box.topLeft() + QPointF(3.5, 5.5), box.topLeft() + QPointF(7, 9),
                         box.topLeft() + QPointF(10.5, 5.5)};
    p.drawPolyline(v, 3);
}

void ChipMenu::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The pointer clears itself when the menu is deleted, which happens a little after it hides,
    // so until then a press opens no second menu.
    if (m_menu)
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chipMenu"));
    for (const ChipMenuItem &item : std::as_const(m_items)) {
        QAction *action = menu->addAction(actionText(item.text));
        // The value travels with the action, so a choice never has to be read back from the
        // displayed text.
        action->setData(item.value);
    }
    connect(menu, &QMenu::triggered, this, [this](QAction *action) { Q_EMIT chosen(action->data().toString()); });
    // Deletion is deferred because the menu is still inside its own hide handling, and its actions
    // must outlive the triggered signal.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    m_menu = menu;
    // popup() returns at once, so the choice arrives later through the connection above.
    menu->popup(mapToGlobal(QPoint(0, -8)));
}

// ---- ToggleChip ----

ToggleChip::ToggleChip(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(kChipHeight);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleChip::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    updateGeometry();
    update();
}

void ToggleChip::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    // Only a repaint is needed, since the width depends on the label alone.
    update();
}

QSize ToggleChip::sizeHint() const
{
    return {kPadH + textWidth(m_label) + kPadH, kChipHeight};
}

void ToggleChip::paintEvent(QPaintEvent *)
{
    const ChatColors c = ChatColors::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // On is a tint without an outline, off an outline without a tint.
    if (m_on)
        paintChipFrame(p, rect(), c.accentSoft, Qt::transparent);
    else
        paintChipFrame(p, rect(), Qt::transparent, c.hairline);
    p.setFont(labelFont());
    p.setPen(m_on ? c.accent : c.textMuted);
    p.drawText(rect(), Qt::AlignCenter, m_label);
}

void ToggleChip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        // The base handler would ignore the press and pass it on to the parent.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ToggleChip::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap needs the left press and its release both on the chip; dragging off before letting go
    // cancels it.
    const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared before the signal goes out and on a release of any button, so no press is left over
    // for a later release.
    m_pressed = false;
    if (tap) {
        event->accept();
        Q_EMIT tapped();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// ---- texts ----

QString shortModelId(const QString &id)
{
    // Without a slash lastIndexOf() gives -1, so the cut starts at 0 and the whole id is kept;
    // "a/b/c" gives "c".
    const QString tail = id.mid(id.lastIndexOf(QLatin1Char('/')) + 1);
    // A tail of 28 characters stays whole, while one of 29 becomes 26 plus the ellipsis, 27 in
    // all.
    if (tail.size() <= 28)
        return tail;
    return tail.left(26) + QStringLiteral("…");
}

QString effortLabel(const QString &effort)
{
    if (effort == QLatin1String("none"))
        return QStringLiteral("Off");
    if (effort.isEmpty())
        return effort;
    return effort.left(1).toUpper() + effort.mid(1);
}

// The first entry has an empty value, which chooseModel() turns into no override.
QList<ChipMenuItem> modelMenuItems(const std::optional<QString> &override, const QList<ModelInfo> &models)
{
    QList<ChipMenuItem> items{{QStringLiteral("Server default"), QString()}};
    bool listed = false;
    for (const ModelInfo &m : models) {
        items.append({m.id, m.id});
        if (override && m.id == *override)
            listed = true;
    }
    // An override the list lacks, or one set while the list is still empty, stays in the menu:
    // models a and b with override c give the default, a, b, c.
    if (override && !listed)
        items.append({*override, *override});
    return items;
}

QString thinkingChipLabel(const Conversation &conversation, const SettingsMap &settings)
{
    return QStringLiteral("Thinking · ")
           + effortLabel(effectiveEffort(conversation.reasoningEffort, conversation.thinkingEnabled, settings));
}

QList<ChipMenuItem> thinkingMenuItems(const SettingsMap &settings)
{
    // The default entry names the level that the settings alone give, whatever the conversation
    // overrides. Its empty value clears the override, while "none" is an explicit choice of no
    // thinking.
    return {
        {QStringLiteral("Default (") + effortLabel(chatEffortFrom(settings)) + QStringLiteral(")"), QString()},
        {QStringLiteral("Off"), QStringLiteral("none")},
        {QStringLiteral("Low"), QStringLiteral("low")},
        {QStringLiteral("Medium"), QStringLiteral("medium")},
        {QStringLiteral("High"), QStringLiteral("high")},
    };
}

QString approvalChipLabel(const SettingsMap &settings)
{
    // Any stored value other than "auto" reads as Manual.
    return ToolSettings::fromMap(settings).approval == QLatin1String("auto") ? QStringLiteral("Auto")
                                                                            : QStringLiteral("Manual");
}

QList<ChipMenuItem> approvalMenuItems()
{
    return {
        {QStringLiteral("Manual · ask before risky tools"), QStringLiteral("manual")},
        {QStringLiteral("Auto · approve safe prompts, no check-ins"), QStringLiteral("auto")},
    };
}

// ---- ComposerChips ----

ComposerChips::ComposerChips(QWidget *parent)
    : QWidget(parent)
    , m_model(new ChipMenu(this))
    , m_thinking(new ChipMenu(this))
    , m_approval(new ChipMenu(this))
    , m_tools(new ToggleChip(this))
{
    m_model->setObjectName(QStringLiteral("modelChip"));
    m_thinking->setObjectName(QStringLiteral("thinkingChip"));
    m_approval->setObjectName(QStringLiteral("approvalChip"));
    m_tools->setObjectName(QStringLiteral("toolsChip"));
    m_tools->setToolTip(QStringLiteral("web_search, fetch_url, create_file, project files and agents"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(m_model);
    row->addWidget(m_thinking);
    row->addWidget(m_approval);
    row->addWidget(m_tools);
    connect(m_model, &ChipMenu::chosen, this, &ComposerChips::chooseModel);
    connect(m_thinking, &ChipMenu::chosen, this, &ComposerChips::chooseEffort);
    connect(m_approval, &ChipMenu::chosen, this, &ComposerChips::chooseApproval);
    connect(m_tools, &ToggleChip::tapped, this, &ComposerChips::toggleTools);
    // Gives the chips their labels and menus before any setter has run.
    refresh();
}

void ComposerChips::setConversation(const Conversation &conversation)
{
    m_conversation = conversation;
    refresh();
}

void ComposerChips::setSettings(const SettingsMap &settings)
{
    m_settings = settings;
    refresh();
}

void ComposerChips::setModels(const QList<ModelInfo> &models)
{
    m_models = models;
    refresh();
}

// Recomputes every chip whichever copy changed; unchanged labels and switch states return early in
// their setters, so they cause no layout or repaint.
void ComposerChips::refresh()
{
    const std::optional<QString> &override = m_conversation.model;
    m_model->setLabel(override ? shortModelId(*override) : QStringLiteral("Server default"));
    m_model->setItems(modelMenuItems(override, m_models));
    m_thinking->setLabel(thinkingChipLabel(m_conversation, m_settings));
    m_thinking->setItems(thinkingMenuItems(m_settings));
    m_approval->setLabel(approvalChipLabel(m_settings));
    m_approval->setItems(approvalMenuItems());
    m_tools->setLabel(m_conversation.toolsEnabled ? QStringLiteral("Tools on") : QStringLiteral("Tools off"));
    m_tools->setOn(m_conversation.toolsEnabled);
}

void ComposerChips::chooseModel(const QString &value)
{
    ConversationPatch change;
    // The empty value becomes an empty optional, so it is never written as a model id.
    change.model = value.isEmpty() ? std::optional<QString>() : std::optional<QString>(value);
    (void)ConversationSettings(this).update(m_conversation.id, change);
}

void ComposerChips::chooseEffort(const QString &value)
{
    ConversationPatch change;
    change.reasoningEffort = value.isEmpty() ? std::optional<QString>() : std::optional<QString>(value);
    // Both fields go in one patch so that they agree: "none" switches thinking off, while "low"
    // and also the empty default switch it on, which undoes an earlier Off.
    change.thinkingEnabled = value != QLatin1String("none");
    (void)ConversationSettings(this).update(m_conversation.id, change);
}

// Writes an app setting rather than a field of the conversation, so no conversation id is
// involved.
void ComposerChips::chooseApproval(const QString &value)
{
    (void)ConversationSettings(this).setSetting(QStringLiteral("tools.approval"), value);
}

void ComposerChips::toggleTools()
{
    ConversationPatch change;
    // Flips the value of the last conversation handed in, not a state kept by the chip.
    change.toolsEnabled = !m_conversation.toolsEnabled;
    (void)ConversationSettings(this).update(m_conversation.id, change);
}

} // namespace kv
