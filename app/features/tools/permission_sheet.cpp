/*
 * Builds the sheet that asks whether a request may run, and translates its answer. The constructor
 * lays out the title, a note chosen by the kind of request, the detail text and the buttons. A
 * click passes the decision's name to finish(), and decisionFrom() turns the dialog's result back
 * into a decision, with deny for anything it doesn't recognise. The detail box is sized by
 * fitDetail() at the end of construction and again on each show.
 */
#include "features/tools/permission_sheet.h"

#include "ui/action_text.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace kv {

namespace {

constexpr int kContentWidth = 520;
constexpr int kDetailMaxHeight = 260;
constexpr int kDetailPadding = 10;

// These names must match the strings compared in decisionFrom(); a name changed on one side alone
// would come back as deny.
QString decisionName(PermissionDecision d)
{
    switch (d) {
    case PermissionDecision::allow:
        return QStringLiteral("allow");
    case PermissionDecision::allowForSession:
        return QStringLiteral("allowForSession");
    case PermissionDecision::deny:
        break;
    }
    return QStringLiteral("deny");
}

} // namespace

PermissionSheet::PermissionSheet(PermissionRequest request, QWidget *parent)
    : DialogCard(parent), m_request(std::move(request))
{
    setObjectName(QStringLiteral("permissionSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);

    auto *title = new QLabel(QStringLiteral("Allow ") + m_request.title() + QStringLiteral("?"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    title->setWordWrap(true);
    title->setFixedWidth(kContentWidth);
    layout->addWidget(title);
    layout->addSpacing(6);

    auto *note = new QLabel(this);
    note->setObjectName(QStringLiteral("note"));
    note->setFont(kvFont(12.5));
    note->setWordWrap(true);
    note->setFixedWidth(kContentWidth);
    // The order of the cases matters: a given reason wins over the general notes, even for a
    // request that can be allowed for the session.
    if (!m_request.whyAsked.isEmpty()) {
        // Asked although it would otherwise run at once: says why, and still says when it destroys.
        const bool destructive = m_request.action == QLatin1String("dangerous");
        note->setText((destructive ? QStringLiteral("Destructive command: check it carefully. ") : QString())
                      + m_request.whyAsked);
        themeText(note, destructive ? &KvColors::warn : &KvColors::textFaint);
    } else if (m_request.sessionAllowable) {
        note->setText(QStringLiteral("The model wants to run this. Check it before allowing."));
        themeText(note, &KvColors::textFaint);
    } else if (m_request.action == QLatin1String("sensitive")) {
        // A key, a secret or a repository hook, not a command.
        note->setText(QStringLiteral("Sensitive file: check it carefully. It cannot be allowed for the whole session."));
        themeText(note, &KvColors::warn);
    } else {
        // What remains: no reason given, not allowable for the session and not sensitive.
        note->setText(QStringLiteral(
            "Destructive command: check it carefully. It cannot be allowed for the whole session."));
        themeText(note, &KvColors::warn);
    }
    layout->addWidget(note);
    layout->addSpacing(10);

    auto *box = new RoundedPanel(&KvColors::raisedHigh, &KvColors::border, 8, this);
    box->setObjectName(QStringLiteral("detailBox"));
    box->setFixedWidth(kContentWidth);
    auto *boxLayout = new QVBoxLayout(box);
    // The right margin is only 2, against 10 on the left, so the scroll bar sits near the border.
    // fitDetail() subtracts the same 10 and 2 when it works out the text width.
    boxLayout->setContentsMargins(kDetailPadding, kDetailPadding - 2, 2, kDetailPadding - 2);
    m_detail = new QPlainTextEdit(box);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setPlainText(m_request.detail);
    m_detail->setReadOnly(true);
    // Selectable without a caret.
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_detail->setFrameShape(QFrame::NoFrame);
    // Keeps keyboard focus off the text; selecting with the mouse still works.
    m_detail->setFocusPolicy(Qt::NoFocus);
    m_detail->setAcceptDrops(false);
    m_detail->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_detail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_detail->document()->setDocumentMargin(0);
    QFont mono = kvMono().font;
    // Converts 12 pixels to points at 96 dpi: 12 * 0.75 = 9.
    mono.setPointSizeF(12 * 0.75);
    m_detail->setFont(mono);
    // A transparent base, together with the viewport's disabled background fill below, lets the
    // panel's own colour show through.
    QPalette detailPalette = m_detail->palette();
    detailPalette.setColor(QPalette::Base, Qt::transparent);
    m_detail->setPalette(detailPalette);
    themeText(m_detail, &KvColors::text);
    m_detail->viewport()->setAutoFillBackground(false);
    boxLayout->addWidget(m_detail);
    layout->addWidget(box);
    layout->addSpacing(18);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto addButton = [&](const QString &text, const char *look, const char *name, PermissionDecision d) {
        auto *b = new QPushButton(actionText(text), this);
        b->setObjectName(QLatin1String(name));
        b->setProperty("kvButton", QLatin1String(look));
        // No default button: Enter answers nothing.
        b->setAutoDefault(false);
        b->setDefault(false);
        // Captures the decision by value, because the click comes long after addButton and its
        // arguments are gone.
        connect(b, &QPushButton::clicked, this, [this, d] { finish(decisionName(d)); });
        buttons->addWidget(b);
    };
    addButton(QStringLiteral("Deny"), "text", "deny", PermissionDecision::deny);
    // Offered only where the request permits it; otherwise the choice is between Deny and Allow.
    if (m_request.sessionAllowable)
        addButton(QStringLiteral("Allow for session"), "outlined", "allowForSession",
                  PermissionDecision::allowForSession);
    addButton(QStringLiteral("Allow"), "filled", "allow", PermissionDecision::allow);
    layout->addLayout(buttons);

    fitDetail();
}

// A sheet closed without an answer gives an empty result, whose string matches neither name and so
// means deny.
PermissionDecision PermissionSheet::decisionFrom(const QVariant &result)
{
    const QString name = result.toString();
    if (name == QLatin1String("allow"))
        return PermissionDecision::allow;
    if (name == QLatin1String("allowForSession"))
        return PermissionDecision::allowForSession;
    return PermissionDecision::deny;
}

// Measures again, since the font and the scroll bar's size hint can change between construction
// and showing.
void PermissionSheet::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    fitDetail();
}

// Estimates the wrapped height from font metrics rather than from the document's layout, so it
// also works before the sheet has been laid out. The usable width is the content width less the
// left and right margins and the scroll bar: with a bar of 14, 520 - 10 - 2 - 14 = 494.
void PermissionSheet::fitDetail()
{
    // Grows with the text up to the cap; scrolls beyond it.
    const int width = kContentWidth - kDetailPadding - 2 - m_detail->verticalScrollBar()->sizeHint().width();
    QTextDocument *doc = m_detail->document();
    const QFontMetrics fm(m_detail->font());
    int lines = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const int w = fm.horizontalAdvance(b.text());
        // Rounds up to whole rows: at width 494, a block 1000 wide gives 1493 / 494 = 3. An empty
        // block gives 0 and is raised to 1, since a blank line takes up height too. The inner qMax
        // prevents division by zero.
        lines += qMax(1, (w + width - 1) / qMax(1, width));
    }
    const int textHeight = qMax(1, lines) * fm.lineSpacing() + 4;
    // The vertical padding is 8 above and 8 below. With a line spacing of 15, 3 rows give a text
    // height of 49 and a box of 65; 20 rows give 304 and 320, so the box stops at 260 and the text
    // scrolls within 244.
    const int boxHeight = qMin(kDetailMaxHeight, textHeight + 2 * (kDetailPadding - 2));
    m_detail->setFixedHeight(boxHeight - 2 * (kDetailPadding - 2));
    // The parent is the rounded panel; its height is set along with the editor's so that the
    // padding between them stays the same.
    m_detail->parentWidget()->setFixedHeight(boxHeight);
}

} // namespace kv
