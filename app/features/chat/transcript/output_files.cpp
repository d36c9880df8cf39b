/*
 * Shows files produced by a reply as a flow of cards, each with an icon, name, size line and three
 * buttons. setAttachments rebuilds the cards and their buttons when the list changes; layoutFor
 * then gives the cards their rectangles and moves the buttons, and must run before painting can
 * show them in place. The card bodies are painted here, while the buttons are real child widgets
 * whose clicks come back by card index and go to the shared file service. Measuring and painting
 * use the same fonts and spacing constants, so these must change together.
 */
#include "features/chat/transcript/output_files.h"

#include "core/client/generation_stats.h"
#include "core/platform/platform_text.h"
#include "ui/attachment_files.h"
#include "ui/chat_fonts.h"
#include "ui/file_icon.h"
#include "ui/toast.h"
#include "ui/icon_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kv {

namespace {

constexpr int kPadLeft = 12;
constexpr int kPadRight = 6;
constexpr int kPadV = 8;
constexpr int kIcon = 26;
constexpr int kIconGap = 10;
constexpr int kTextGap = 6;
constexpr int kButton = 30; // an 18 px glyph with room for its hover tint
constexpr int kButtonIcon = 18;
constexpr int kTextLines = 4; // between the name and the size line

// Used for both measuring and painting; a different font in one of them would cut names short or
// leave empty space.
QFont nameFont() { return chatFont(13, QFont::DemiBold); }
QFont lineFont() { return chatFont(11); }

enum class Glyph { Save, Open, Folder };

// The card's icon glyphs, drawn on a 24-unit grid.
void paintGlyph(QPainter &p, Glyph glyph, const QRectF &b, const QColor &c)
{
    // Scales the 24-unit grid to the box: at 18 px a unit is 0.75 px and the 1.8-unit pen is 1.35
    // px wide, so line weight follows the glyph's size.
    const qreal s = b.width() / 24.0;
    auto pt = [&](qreal x, qreal y) { return QPointF(b.left() + x * s, b.top() + y * s); };
    p.setPen(QPen(c, 1.8 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::Save: // an arrow down into a tray
        p.drawLine(pt(12, 4), pt(12, 15));
        p.drawPolyline(QPolygonF{pt(7.5, 10.5), pt(12, 15), pt(16.5, 10.5)});
        p.drawPolyline(QPolygonF{pt(4.5, 15.5), pt(4.5, 19.5), pt(19.5, 19.5), pt(19.5, 15.5)});
        break;
    case Glyph::Open: // a box with an arrow leaving its corner
        p.drawPolyline(QPolygonF{pt(11, 5), pt(6, 5), pt(5, 6), pt(5, 18), pt(6, 19), pt(18, 19), pt(19, 18),
                                      pt(19, 13)});
        p.drawLine(pt(11, 13), pt(19, 5));
        p.drawPolyline(QPolygonF{pt(14, 5), pt(19, 5), pt(19, 10)});
        break;
    case Glyph::Folder: {
        QPainterPath path;
        path.moveTo(pt(3.5, 7));
        path.quadTo(pt(3.5, 5.5), pt(5, 5.5));
        path.lineTo(pt(9.5, 5.5));
        path.lineTo(pt(11.5, 7.5));
        path.lineTo(pt(19, 7.5));
        path.quadTo(pt(20.5, 7.5), pt(20.5, 9));
        path.lineTo(pt(20.5, 17.5));
        path.quadTo(pt(20.5, 19), pt(19, 19));
        path.lineTo(pt(5, 19));
        path.quadTo(pt(3.5, 19), pt(3.5, 17.5));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    }
}

// An icon button of a card: hover tint, click cursor, tooltip.
IconButton *newCardButton(Glyph glyph, const QString &tip, const ChatColors &colors, std::function<void()> action,
                          QWidget *parent)
{
    auto *button = new IconButton(parent);
    button->setFixedSize(kButton, kButton);
    button->setToolTip(tip);
    IconButton::Look look = iconLook(IconLook::lifting, colors);
    look.inset = 1;
    button->setLook(look);
    // The glyph is captured by value because the button calls this each time it paints, long after
    // this function has returned.
    button->setGlyph([glyph](QPainter &p, const QRectF &box, const QColor &ink) { paintGlyph(p, glyph, box, ink); },
                     QSizeF(kButtonIcon, kButtonIcon));
    // With the button as context, the connection ends when the button is deleted. An empty action
    // makes the click do nothing instead of throwing.
    QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

} // namespace

OutputFiles::OutputFiles(QList<Attachment> attachments, std::shared_ptr<AttachmentFiles> files,
                         const ChatColors &colors, QWidget *parent)
    : QWidget(parent), m_files(std::move(files)), m_colors(colors)
{
    setObjectName(QStringLiteral("outputFiles"));
    setAttachments(std::move(attachments));
}

void OutputFiles::setAttachments(QList<Attachment> attachments)
{
    // An unchanged list keeps the existing buttons, along with hover state and position. An empty
    // card list goes through to rebuild, which has nothing costly to do if the new list is empty
    // as well.
    if (attachments == m_attachments && !m_cards.empty())
        return;
    m_attachments = std::move(attachments);
    rebuild();
}

QString OutputFiles::sizeLine(const Attachment &a) const
{
    return formatBytes(a.sizeBytes) + QStringLiteral(" \u00B7 created by the model");
}

// Replaces all cards and buttons but does not place them: the owner has to call layoutFor
// afterwards, since new cards have no position yet.
void OutputFiles::rebuild()
{
    // The buttons are children of this widget, not owned by the cards, so clearing the list alone
    // would leave the old ones on screen with stale indexes.
    for (Card &card : m_cards) {
        for (QWidget *b : card.buttons)
            delete b;
    }
    m_cards.clear();
    const QFontMetrics name(nameFont());
    const QFontMetrics line(lineFont());
    for (int i = 0; i < m_attachments.size(); ++i) {
        Card card;
        card.row = m_attachments[i];
        // Wide enough for the longer of the name and the size line, capped at kMaxText. The extra
        // pixel leaves a little slack so that text which fits is not elided.
        card.textWidth = qMin(kMaxText, qMax(name.horizontalAdvance(card.row.name),
                                             line.horizontalAdvance(sizeLine(card.row))) + 1);
        // These four arrays are read in parallel, so an entry must keep the same position in each.
        // The names become object names, which button() searches for.
        const char *names[] = {"save", "open", "reveal"};
        const Glyph glyphs[] = {Glyph::Save, Glyph::Open, Glyph::Folder};
        const QString tips[] = {QStringLiteral("Save…"), QStringLiteral("Open"), platform_text::revealInFolder()};
        // The actions capture an index, not the row. That index stays right because rebuild makes
        // the buttons and cards together.
        const std::function<void()> actions[] = {[this, i] { save(i); }, [this, i] { open(i); },
                                                 [this, i] { reveal(i); }};
        for (int b = 0; b < 3; ++b) {
            card.buttons[b] = newCardButton(glyphs[b], tips[b], m_colors, actions[b], this);
            card.buttons[b]->setObjectName(QString::fromLatin1(names[b]));
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            card.buttons[b]->show();
        }
        m_cards.push_back(card);
    }
    update();
}

// Not a plain size query: it also sets the card rectangles and moves the buttons, so the last
// width asked for is the one that stays in effect.
QSize OutputFiles::layoutFor(int maxWidth)
{
    const int textH = QFontMetrics(nameFont()).height() + kTextLines + QFontMetrics(lineFont()).height();
    // The tallest of icon, text block and button sets the height, so all cards in a row line up.
    const int cardH = kPadV + std::max({kIcon, textH, kButton}) + kPadV;
    // Everything in a card except its text, 150 px in all. A 200 px text in a 300 px column is cut
    // to 150; at 160 px the text keeps its minimum of 24, so the card is 174 wide and passes the
    // limit.
    const int fixed = kPadLeft + kIcon + kIconGap + kTextGap + 3 * kButton + kPadRight;
    int x = 0, y = 0, widest = 0;
    for (Card &card : m_cards) {
        // A narrow column shortens the name before the card leaves it.
        const int w = fixed + qMax(24, qMin(card.textWidth, maxWidth - fixed));
        // The x > 0 test keeps a card that is wider than the column from wrapping off an empty
        // row.
        if (x > 0 && x + w > maxWidth) {
            x = 0;
            y += cardH + kGap;
        }
        card.rect = QRect(x, y, w, cardH);
        // The three buttons sit side by side without gaps, ending 6 px from the card's right edge.
        // paintEvent subtracts the same run to find where the text must stop.
        int bx = card.rect.right() + 1 - kPadRight - 3 * kButton;
        for (QWidget *b : card.buttons) {
            b->move(bx, card.rect.top() + (cardH - kButton) / 2);
            bx += kButton;
        }
        widest = qMax(widest, x + w);
        x += w + kGap;
    }
    // Without this, no cards would still report the height of one row and leave a blank strip.
    if (m_cards.empty())
        return {0, 0};
    return {widest, y + cardH};
}

QList<QRect> OutputFiles::cardRects() const
{
    QList<QRect> out;
    for (const Card &card : m_cards)
        out << card.rect;
    return out;
}

QWidget *OutputFiles::button(int card, const QString &which) const
{
    // An unknown card index or name gives null, so callers have to check the result.
    if (card < 0 || card >= int(m_cards.size()))
        return nullptr;
    for (QWidget *b : m_cards[size_t(card)].buttons) {
        if (b->objectName() == which)
            return b;
    }
    return nullptr;
}

void OutputFiles::save(int card)
{
    if (card >= 0 && card < int(m_cards.size()) && m_files)
    {
        // Copied because saving finishes later, and a new attachment list could replace m_cards in
        // the meantime.
        const Attachment row = m_cards[size_t(card)].row;
        // Passing this as context drops the callback if the widget is destroyed before the save
        // ends. An empty result shows no toast, and the name is captured by value so it outlives
        // this call.
        QCoro::connect(m_files->save(this, row.storedPath, row.name, row.mime), this,
                       [this, name = row.name](const std::optional<QString> &chosen) {
                           // Confirm only while the card is still on screen.
                           if (chosen && isVisible())
                               showToast(this, QStringLiteral("Saved ") + name);
                       });
    }
}

void OutputFiles::open(int card)
{
    if (card >= 0 && card < int(m_cards.size()) && m_files)
        m_files->open(m_cards[size_t(card)].row.storedPath);
}

void OutputFiles::reveal(int card)
{
    if (card >= 0 && card < int(m_cards.size()) && m_files)
        m_files->reveal(m_cards[size_t(card)].row.storedPath);
}

void OutputFiles::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics name(nameFont());
    const QFontMetrics line(lineFont());
    for (const Card &card : m_cards) {
        const QRect r = card.rect;
        p.setPen(Qt::NoPen);
        p.setBrush(m_colors.raised);
        p.drawRoundedRect(QRectF(r), 10, 10);
        const QRectF icon(r.left() + kPadLeft, r.center().y() - kIcon / 2.0 + 0.5, kIcon, kIcon);
        paintFileIcon(p, fileIcon(card.row.mime, card.row.name), icon, m_colors.accent);
        const int tx = int(icon.right()) + kIconGap;
        // Works out to the card's width less the 150 px of fixed parts, which is the text width
        // layoutFor allowed. Text therefore fits unless the cap or a narrow column shortened it,
        // and then it is elided.
        const int tw = r.right() + 1 - kPadRight - 3 * kButton - kTextGap - tx;
        const int block = name.height() + kTextLines + line.height();
        // Centres the name and size line as one block, because the card can be taller than its
        // text.
        const int ty = r.top() + (r.height() - block) / 2;
        p.setFont(nameFont());
        p.setPen(m_colors.text);
        p.drawText(QRect(tx, ty, tw, name.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   name.elidedText(card.row.name, Qt::ElideRight, tw));
        p.setFont(lineFont());
        p.setPen(m_colors.textFaint);
        p.drawText(QRect(tx, ty + name.height() + kTextLines, tw, line.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   line.elidedText(sizeLine(card.row), Qt::ElideRight, tw));
    }
}

void OutputFiles::mousePressEvent(QMouseEvent *event)
{
    event->accept(); // cards are not text: no selection starts here
}

} // namespace kv
