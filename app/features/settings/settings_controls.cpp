/*
 * Builds the small controls that the settings tabs share: rows, a painted drop-down, a stepper, a
 * text field, a scrolling page, notes and the buttons of question cards. The drop-down and the
 * stepper do not change their own value on user input: they report the choice through a callback,
 * and the shown value moves when the owner calls setValue. setValue never reports back, so pushing
 * a stored value into a control cannot start a loop. Widgets made here without a parent are owned
 * by the layout or container that later takes them in.
 */
#include "features/settings/settings_controls.h"

#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace kv {

// faint picks textDim, the default textFaint. The label has no parent yet, so the caller has to
// place it in a layout or delete it.
QLabel *settingsNote(const QString &text, qreal px, bool faint)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setFont(kvFont(px));
    themeText(label, faint ? &KvColors::textDim : &KvColors::textFaint);
    return label;
}

namespace {

// Turns pixels into points at 72 points to 96 pixels per inch: 12.5 px gives 9.375 pt.
QFont monoFont(qreal px)
{
    QFont f = kvMono().font;
    f.setPointSizeF(px * 0.75);
    return f;
}

// A "−" or "+" of the stepper. It stands over the stepper's frame, so it paints only between the
// frame's top and bottom lines: the hover tint there, and its sign.
class StepperSign : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        // underMouse can stay true on a disabled button, so the enabled state is asked too;
        // otherwise the sign at the end of the range would still light up.
        if (isEnabled() && underMouse())
            p.fillRect(rect().adjusted(0, 1, 0, -1), c.hover);
        QColor ink = isEnabled() ? c.textFaint : c.textDim;
        // Halves the colour's own alpha instead of setting a fixed one, so a theme colour that is
        // already translucent stays in proportion.
        if (!isEnabled())
            ink.setAlphaF(ink.alphaF() * 0.5);
        p.setPen(ink);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// The texts take all spare width through their stretch of 1, while trailing keeps its own width
// and is centred beside them. Adding trailing and below to the layouts makes this row their
// parent, so they are deleted with it.
SettingsRow::SettingsRow(const QString &title, const QString &subtitle, QWidget *trailing, QWidget *below,
                         QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    auto *line = new QHBoxLayout;
    line->setSpacing(14);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Parented at once: a label shown before the layout adopts it would be a window of its own,
    // and showing it takes the activation from the main window.
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("rowTitle"));
    m_title->setFont(kvFont(13));
    themeText(m_title, &KvColors::text);
    texts->addWidget(m_title);
    m_subtitle = new QLabel(subtitle, this);
    m_subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    m_subtitle->setFont(kvFont(11.5));
    m_subtitle->setWordWrap(true);
    // A hidden label takes no room in the layout, so a row without a subtitle is one line high,
    // with no gap under the title. setSubtitle repeats this check whenever the text changes.
    m_subtitle->setVisible(!subtitle.isEmpty());
    themeText(m_subtitle, &KvColors::textFaint);
    texts->addWidget(m_subtitle);
    line->addLayout(texts, 1);
    if (trailing)
        line->addWidget(trailing, 0, Qt::AlignVCenter);
    outer->addLayout(line);
    if (below)
        outer->addWidget(below);
}

void SettingsRow::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

// Both directions are fixed, so layouts take the width from sizeHint alone. That is why setValue
// and setLabels call updateGeometry as well as update.
SettingsSelect::SettingsSelect(QVariant value, Labels labels, std::function<void(QVariant)> onChanged, int minWidth,
                               QWidget *parent)
    : QWidget(parent)
    , m_value(std::move(value))
    , m_labels(std::move(labels))
    , m_onChanged(std::move(onChanged))
    , m_minWidth(minWidth)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(30);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Does not call m_onChanged. An equal value returns early and costs no new layout or repaint.
void SettingsSelect::setValue(QVariant value)
{
    if (value == m_value)
        return;
    m_value = std::move(value);
    updateGeometry();
    update();
}

void SettingsSelect::setLabels(Labels labels)
{
    m_labels = std::move(labels);
    updateGeometry();
    update();
}

// The first entry with an equal value wins if the list holds duplicates. A value without an entry,
// such as one stored earlier and no longer offered, shows as its own text.
QString SettingsSelect::text() const
{
    for (const auto &[value, label] : m_labels) {
        if (value == m_value)
            return label;
    }
    return m_value.toString();
}

QSize SettingsSelect::sizeHint() const
{
    // Wide enough for every label, so the box keeps its width when the value changes.
    const QFontMetrics fm(kvFont(12.5));
    // Starts from the shown text, because a value that has no label is not covered by the loop
    // below.
    int widest = fm.horizontalAdvance(text());
    for (const auto &entry : m_labels)
        widest = std::max(widest, fm.horizontalAdvance(entry.second));
    // Left inset, widest text, a small gap and the chevron's area. A widest label of 80 px gives
    // 126; one of 50 px gives 96, which the default minimum raises to 110.
    const int w = 12 + widest + 4 + 30;
    return {std::max(m_minWidth, w), 30};
}

void SettingsSelect::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hasFocus()) {
        paintFocusRing(p, QRectF(rect()), 8);
    } else {
        paintRoundedBox(p, QRectF(rect()), 8, {}, c.border);
    }
    p.setFont(kvFont(12.5));
    p.setPen(c.text);
    // Uses the same 12 and 30 as sizeHint, so the two have to change together or labels would be
    // cut off at the preferred width.
    const QRect textRect = rect().adjusted(12, 0, -30, 0);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, p.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    // The chevron.
    const QPointF mid(width() - 17, height() / 2.0 + 1);
    // Two strokes, 8 px wide and 4 px high, around mid, which lies 17 px from the right edge and
    // so inside the 30 px kept free of text.
    QPainterPath chevron;
    chevron.moveTo(mid + QPointF(-4, -2));
    chevron.lineTo(mid + QPointF(0, 2));
    chevron.lineTo(mid + QPointF(4, -2));
    p.setPen(QPen(c.textFaint, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);
}

void SettingsSelect::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        openMenu();
}

// Other keys go to the base class, which leaves them unaccepted so that a parent can still handle
// them, for example Escape.
void SettingsSelect::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter
        || event->key() == Qt::Key_Down)
        openMenu();
    else
        QWidget::keyPressEvent(event);
}

// Opens at most one menu at a time. An entry's action only reports its value; the tick and the
// text follow m_value, which the owner updates through setValue.
void SettingsSelect::openMenu()
{
    if (m_menu)
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("settingsSelectMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setMinimumWidth(width());
    for (const auto &[value, label] : m_labels) {
        QAction *action = menu->addAction(label);
        action->setCheckable(true);
        action->setChecked(value == m_value);
        // A copy of its own for the lambda, so the entry stays valid even if setLabels replaces
        // the list while the menu is open.
        const QVariant chosen = value;
        connect(action, &QAction::triggered, this, [this, chosen] {
            if (m_onChanged)
                m_onChanged(chosen);
        });
    }
    m_menu = menu;
    connect(menu, &QObject::destroyed, this, [this] { m_menu = nullptr; });
    // Hiding clears the pointer at once, before the deferred deletion of the menu, so menu() does
    // not hand out a menu that is closing.
    connect(menu, &QMenu::aboutToHide, this, [this] { m_menu = nullptr; });
    // popup returns immediately, unlike exec, so the choice arrives later through the triggered
    // signal.
    menu->popup(mapToGlobal(QPoint(0, height() + 2)));
}

// A click passes the wished number to the callback and leaves m_value alone, so the shown number
// changes only if the owner answers with setValue.
SettingsStepper::SettingsStepper(int value, std::function<void(int)> onChanged, QWidget *parent)
    : QWidget(parent)
    , m_value(value)
    , m_onChanged(std::move(onChanged))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *box = new RoundedPanel(nullptr, &KvColors::border, 8);
    box->setObjectName(QStringLiteral("stepperBox"));
    auto *inner = new QHBoxLayout(box);
    // The 1 px at each side keeps the buttons off the frame's vertical lines. Top and bottom have
    // none, which is why StepperSign leaves out its first and last pixel row.
    inner->setContentsMargins(1, 0, 1, 0);
    inner->setSpacing(0);
    const auto button = [](const QString &sign, const char *name) {
        auto *b = new StepperSign;
        b->setObjectName(QLatin1String(name));
        b->setText(sign);
        b->setAutoRaise(true);
        b->setFixedSize(28, 30);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    const auto divider = [] {
        auto *d = new QFrame;
        d->setFixedSize(1, 30);
        themeFill(d, &KvColors::border);
        return d;
    };
    m_minus = button(QStringLiteral("\u2212"), "minus");
    m_plus = button(QStringLiteral("+"), "plus");
    m_number = new QLabel;
    m_number->setObjectName(QStringLiteral("stepperValue"));
    m_number->setAlignment(Qt::AlignCenter);
    // A fixed width keeps the buttons in place when the number goes from one digit to two, as from
    // 9 to 10.
    m_number->setFixedWidth(48);
    m_number->setFont(monoFont(12.5));
    themeText(m_number, &KvColors::text);
    inner->addWidget(m_minus);
    inner->addWidget(divider());
    inner->addWidget(m_number);
    inner->addWidget(divider());
    inner->addWidget(m_plus);
    layout->addWidget(box);
    auto *unit = new QLabel(QStringLiteral("turns"));
    unit->setFont(kvFont(12));
    themeText(unit, &KvColors::textFaint);
    layout->addWidget(unit);

    connect(m_minus, &QToolButton::clicked, this, [this] {
        // Together with the check for plus, this keeps reported values within kMin and kMax: at 1
        // nothing below it is reported, at 50 nothing above it.
        if (m_value > kMin && m_onChanged)
            m_onChanged(m_value - 1);
    });
    connect(m_plus, &QToolButton::clicked, this, [this] {
        if (m_value < kMax && m_onChanged)
            m_onChanged(m_value + 1);
    });
    refresh();
}

// The value is shown as given, without clamping: 60 appears as 60 with plus disabled, and minus
// then reports 59.
void SettingsStepper::setValue(int value)
{
    m_value = value;
    refresh();
}

void SettingsStepper::refresh()
{
    m_number->setText(QString::number(m_value));
    m_minus->setEnabled(m_value > kMin);
    m_plus->setEnabled(m_value < kMax);
}

SettingsField::SettingsField(const QString &hint, std::function<void(QString)> onSubmit, bool obscure, QWidget *parent)
    : QLineEdit(parent)
{
    setFixedHeight(30);
    setFont(monoFont(12.5));
    setPlaceholderText(hint);
    if (obscure)
        setEchoMode(QLineEdit::Password);
    // Connected only when there is a callback, since calling an empty std::function throws. The
    // text is read when Return is pressed, not when the field is built.
    if (onSubmit)
        connect(this, &QLineEdit::returnPressed, this, [this, onSubmit] { onSubmit(text()); });
}

QWidget *settingsScrollPage(QWidget *content)
{
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the holder follow the viewport's width, so word-wrapped text breaks at the visible
    // edge; with the horizontal bar off, wider content could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->addWidget(content);
    // Takes up the spare height, so short content stays at the top instead of being spread over
    // the page.
    layout->addStretch(1);
    scroll->setWidget(holder);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which turns the background filling of its widget on. Done earlier,
    // it would be undone and the page would paint over the card's own background.
    holder->setAutoFillBackground(false);
    return scroll;
}

// Adds the row to the given layout. The card is the context object of both connections, so they
// end with the card and its pointer is not used after that.
void addQuestionButtons(QVBoxLayout *layout, DialogCard *card, const QString &confirmText, const QString &confirmName,
                        const QString &look)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("kvButton", QStringLiteral("text"));
    // Keeps Return pressed elsewhere in a dialog from counting as a click on this button; the
    // confirming button gets the same setting.
    cancel->setAutoDefault(false);
    auto *confirm = new QPushButton(confirmText);
    confirm->setObjectName(confirmName);
    confirm->setProperty("kvButton", look);
    confirm->setAutoDefault(false);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { card->finish(false); });
    QObject::connect(confirm, &QPushButton::clicked, card, [card] { card->finish(true); });
}

} // namespace kv
