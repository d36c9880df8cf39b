/*
 * Draws and lays out the card that asks which project a conversation should move to. The card
 * builds one clickable row per known folder, in list order, and a button for a folder not listed;
 * a click finishes the card with either the row's index or a fixed string, and the caller tells
 * them apart by type. Rows paint themselves from their stored entry, the current theme and their
 * hover and focus state.
 */
#include "features/conversations/project_move_card.h"

#include "features/conversations/conversation_menu.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// Traces the outline clockwise from the top of the tab. With the row's 18 by 14 box at x 12, the
// tab is 7.2 wide and ends at 19.2, then slopes down 2 pixels to the body's top edge at 21.2.
// Closing the path draws the left side.
void drawFolder(QPainter &p, const QRectF &r, const QColor &colour, bool filled)
{
    QPainterPath path;
    const qreal tab = r.width() * 0.4;
    path.moveTo(r.left(), r.top() + 2);
    path.lineTo(r.left() + tab, r.top() + 2);
    path.lineTo(r.left() + tab + 2, r.top() + 4);
    path.lineTo(r.right(), r.top() + 4);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.setPen(QPen(colour, 1.4));
    p.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    p.drawPath(path);
}

} // namespace

ProjectOptionRow::ProjectOptionRow(ProjectEntry entry, bool current, QWidget *parent)
    : QAbstractButton(parent)
    , m_entry(std::move(entry))
    , m_current(current)
{
    setCursor(Qt::PointingHandCursor);
    // The last path segment is the name: "/home/work/site" shows as "site". It is kept as the
    // button's text, which paintEvent reads back, and the tooltip carries the full path in case
    // the row shortens it.
    setText(m_entry.path.section(QLatin1Char('/'), -1));
    setToolTip(m_entry.path);
}

void ProjectOptionRow::enterEvent(QEnterEvent *event)
{
    // The flag is read only while painting, so each change has to request a repaint.
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ProjectOptionRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Paints from back to front: hover fill, glyph, texts, then the focus ring on top.
void ProjectOptionRow::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.hover);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    // Centred vertically: in a row 48 high the 14 pixel glyph spans 17 to 31.
    drawFolder(p, QRectF(12, height() / 2.0 - 7, 18, 14), m_current ? c.accent : c.textMuted, m_current);
    const QString count = ConversationMenu::countText(m_entry.chats);
    const QFont countFont = kvFont(12);
    const int countWidth = QFontMetrics(countFont).horizontalAdvance(count);
    const int left = 44;
    // The count is measured first and the texts get what remains. At width 420 with a count 40
    // wide, they end at 352, which leaves 308 pixels from the left edge at 44; longer names and
    // paths are elided.
    const int textRight = width() - 16 - countWidth - 12;
    const QFont titleFont = kvFont(13, QFont::Medium);
    const QFont pathFont = kvFont(11.5);
    p.setFont(titleFont);
    p.setPen(c.text);
    p.drawText(QRect(left, 6, textRight - left, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(titleFont).elidedText(text(), Qt::ElideRight, textRight - left));
    p.setFont(pathFont);
    p.setPen(c.textMuted);
    p.drawText(QRect(left, 25, textRight - left, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(pathFont).elidedText(m_entry.path, Qt::ElideRight, textRight - left));
    p.setFont(countFont);
    p.drawText(QRect(width() - 16 - countWidth, 0, countWidth, height()), Qt::AlignVCenter, count);
    if (hasFocus())
        paintFocusRing(p, QRectF(rect()), 8);
}

ProjectMoveCard::ProjectMoveCard(const Conversation &conversation, const QList<ProjectEntry> &entries, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("projectMoveCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 16, 14);
    layout->setSpacing(2);
    auto *title = new QLabel(ConversationMenu::moveTitle(conversation.title), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    title->setWordWrap(true);
    title->setFixedWidth(420);
    title->setContentsMargins(8, 0, 8, 8);
    layout->addWidget(title);
    for (int i = 0; i < entries.size(); ++i) {
        // A conversation without a project equals no path, so no row is marked as current.
        auto *row = new ProjectOptionRow(entries.at(i), entries.at(i).path == conversation.projectPath, this);
        // The index is sent as an int, which moveToProject relies on to recognise a listed folder.
        connect(row, &QAbstractButton::clicked, this, [this, i] { finish(i); });
        layout->addWidget(row);
    }
    // The line separates rows from the button, so with no rows it is left out and m_divider stays
    // null, which hasDivider reports.
    if (!entries.isEmpty()) {
        m_divider = new QWidget(this);
        m_divider->setObjectName(QStringLiteral("divider"));
        m_divider->setFixedHeight(1);
        themeFill(m_divider, &KvColors::hairline);
        layout->addSpacing(4);
        layout->addWidget(m_divider);
        layout->addSpacing(4);
    }
    auto *other = new QPushButton(QStringLiteral("Other folder…"), this);
    other->setObjectName(QStringLiteral("otherFolder"));
    other->setProperty("kvButton", QStringLiteral("text"));
    other->setAutoDefault(false);
    connect(other, &QPushButton::clicked, this, [this] { finish(QStringLiteral("other")); });
    layout->addWidget(other, 0, Qt::AlignLeft);
    m_other = other;
}

// Rows are looked up among the direct children, so the card keeps no list of its own to hold in
// step.
QList<ProjectOptionRow *> ProjectMoveCard::rows() const
{
    return findChildren<ProjectOptionRow *>(Qt::FindDirectChildrenOnly);
}

} // namespace kv
