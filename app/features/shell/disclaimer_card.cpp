/*
 * Builds the disclaimer dialog: a title, a scrolling column of text and a row of buttons, in one
 * of two forms picked by the constructor's flag. When acceptance is required, the row offers Quit,
 * which ends the application, and an accept button, which closes the card only once storing the
 * acceptance has succeeded. Otherwise a single Close button finishes the card and stores nothing.
 * The reading form is also registered as a factory during static initialisation, so each call to
 * that factory makes a fresh card.
 */
#include "features/shell/disclaimer_card.h"

#include "core/platform/app_exit.h"
#include "core/state/app_providers.h"
#include "features/settings/general_tab.h"
#include "features/shell/disclaimer_gate.h"
#include "features/shell/shell_settings.h"
#include "core/platform/platform_text.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kv {

namespace {

// Width of the text alone; insets and ring room are added on top wherever a widget is sized.
constexpr int kColumnWidth = 560;
constexpr int kParagraphGap = 12;

// Asks for the whole column's height, so the card is as tall as the window allows.
// Room around the text for the focus ring, which the scroll area paints outside its viewport,
// and the text's distance from the ring (the title keeps the text's left edge).
constexpr int kRingRoom = 3;
constexpr int kTextInset = 6;

// Scroll area for the text column, sized from the column's wrapped height and drawing its own
// focus ring in the margin kept free around the viewport.
class ColumnScroll : public QScrollArea {
public:
    ColumnScroll() { setViewportMargins(kRingRoom, kRingRoom, kRingRoom, kRingRoom); }
    QSize sizeHint() const override
    {
        // The height depends on the wrapping, so it is asked for at the width the column really
        // gets, insets included: 560 + 2 * 6 = 572. Without a frame, edge is 2 * (0 + 3 + 6) = 18
        // and the hint is 578 wide; the viewport margins take 6 of that, which leaves the same
        // 572. Before a widget is set the height counts as 0.
        const int h = widget() ? widget()->heightForWidth(kColumnWidth + 2 * kTextInset) : 0;
        const int edge = 2 * (frameWidth() + kRingRoom + kTextInset);
        return {kColumnWidth + edge, h + edge};
    }
    // Keeps the full text width but lets the height shrink to 80, so in a low window the text
    // scrolls.
    QSize minimumSizeHint() const override { return {kColumnWidth + 2 * (kRingRoom + kTextInset), 80}; }

protected:
    bool event(QEvent *e) override
    {
        // A scroll area paints its own frame in event(), not in paintEvent() (that one is the viewport's).
        const bool done = QScrollArea::event(e);
        // Drawn after the base class has handled the paint event, so the ring lies on top of the
        // frame.
        if (e->type() == QEvent::Paint && hasFocus()) {
            QPainter p(this);
            paintFocusRing(p, QRectF(rect()), 8);
        }
        return done;
    }
};

// The line height needs rich text, so the plain text is escaped first; a "<" or "&" in it then
// shows as written. The label has no parent until a layout takes it.
QLabel *paragraphLabel(const QString &text)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setFont(kvFont(13));
    label->setText(QStringLiteral("<p style=\"line-height:145%; margin:0\">") + text.toHtmlEscaped()
                   + QStringLiteral("</p>"));
    return label;
}

// The look ("text" or "filled") is stored as the dynamic property kvButton.
QPushButton *button(const QString &text, const char *look)
{
    auto *b = new QPushButton(text);
    b->setProperty("kvButton", QString::fromLatin1(look));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// The General tab's "Read" opens the read-only card.
static const bool kvDisclaimerReader = registerDisclaimerReader([] { return new DisclaimerCard(false); });

// Plain text, one entry per paragraph; markup would appear literally because paragraphLabel()
// escapes it. The second entry is put together at run time around the platform's wording for this
// machine.
QStringList DisclaimerCard::paragraphs()
{
    return {
        QStringLiteral("Korvane connects you to AI models that run on hardware you control. The models produce text: "
                       "it can be wrong, made up, out of date, biased or harmful, and it can look confident while "
                       "being any of those. Check anything that matters before you rely on it."),
        QStringLiteral("With tools turned on, the model can read, create, edit and delete files in the project folder "
                       "you attach, run commands on ")
            + platform_text::thisMachine()
            + QStringLiteral(", query databases, control Docker containers, load web pages and start and stop "
                             "engines on your server. It does these things under the permission tiers you set, and "
                             "in Auto mode without asking. A model can misread an instruction, loop, or take an "
                             "action you did not intend. You are responsible for the permissions you grant, for "
                             "reviewing what it did, and for keeping backups of anything you cannot afford to lose."),
        QStringLiteral("Korvane, korvaneServer and the models are provided as they are, without warranty of any kind. "
                       "To the fullest extent the law allows, Brackwell Limited and Orin Vale accept no "
                       "responsibility or liability for any loss, damage, cost or consequence arising from the "
                       "software or from anything a model says or does through it, including lost or corrupted "
                       "data, commands run on your machines, charges from services you connect, or decisions made "
                       "on the basis of its output."),
        QStringLiteral("Do not use it for anything where a wrong answer or a wrong action could hurt someone, break "
                       "the law, or cause harm you cannot undo. If you do not accept these terms, quit now and "
                       "delete the app."),
    };
}

DisclaimerCard::DisclaimerCard(bool mustAccept, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("kvDisclaimer"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);

    auto *title = new QLabel(QStringLiteral("Before you use Korvane"));
    title->setObjectName(QStringLiteral("kvDisclaimerTitle"));
    // Matches the text's left edge: 3 of viewport margin plus 6 of column inset, 9 in all.
    title->setContentsMargins(kRingRoom + kTextInset, 0, 0, 0);
    title->setFont(kvFont(20, QFont::DemiBold));
    layout->addWidget(title);

    auto *column = new QWidget;
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(kTextInset, kTextInset, kTextInset, kTextInset);
    columnLayout->setSpacing(0);
    for (const QString &text : paragraphs()) {
        columnLayout->addWidget(paragraphLabel(text));
        columnLayout->addSpacing(kParagraphGap);
    }
    auto *scroll = new ColumnScroll;
    scroll->setObjectName(QStringLiteral("kvDisclaimerText"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The text takes the focus first, so keys scroll it rather than press a button.
    scroll->setFocusPolicy(Qt::StrongFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column follows the viewport's width, so the labels wrap again instead of running out
    // sideways, where no scroll bar is offered.
    scroll->setWidgetResizable(true);
    scroll->setWidget(column);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which turns the column's background filling on.
    column->setAutoFillBackground(false);
    // Only the text takes the stretch, so spare height goes to it and not to the title or buttons.
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    if (mustAccept) {
        auto *quit = button(QStringLiteral("Quit"), "text");
        quit->setObjectName(QStringLiteral("kvDisclaimerQuit"));
        auto *accept = button(QStringLiteral("I understand and accept"), "filled");
        accept->setObjectName(QStringLiteral("kvDisclaimerAccept"));
        buttons->addWidget(quit);
        buttons->addWidget(accept);
        // Ends at once: nothing is stored and pooled connections are left to the process's end.
        connect(quit, &QPushButton::clicked, this, [] { exitApplication(0); });
        // The local button named accept hides the method, hence the explicit this->.
        connect(accept, &QPushButton::clicked, this, [this] { this->accept(); });
    } else {
        auto *close = button(QStringLiteral("Close"), "text");
        close->setObjectName(QStringLiteral("kvDisclaimerClose"));
        buttons->addWidget(close);
        connect(close, &QPushButton::clicked, this, [this] { finish(); });
    }
    layout->addLayout(buttons);
}

// Starts the store and returns at once; the result arrives later in the callback, which is dropped
// if the card has been destroyed by then.
void DisclaimerCard::accept()
{
    // Nothing stored leaves the dialog open, and the button can be pressed again.
    QCoro::connect(storeDisclaimerAcceptance(), this, [this](bool stored) {
        // The button stays enabled while storing, so two presses can start two stores; the second
        // to end finds the card finished and must not finish it again.
        if (stored && !isFinished())
            finish();
    });
}

} // namespace kv
