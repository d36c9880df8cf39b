/*
 * Builds the sidebar's list of projects and chats, draws it and acts on mouse and keyboard. A
 * change in a watched provider calls rebuild(), which gathers the state into one input;
 * chatListRows() turns that into flat rows and the model applies the difference to its old ones.
 * The delegate paints straight from those rows, and clicks use the same button rectangle as the
 * painting. Actions write to providers or start tasks and leave the rows alone, so a change shows
 * up through the next rebuild.
 */
#include "features/shell/chat_lists.h"

#include "core/platform/native_bridge.h"
#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "engine/chat_controller.h"
#include "features/conversations/conversation_actions.h"
#include "features/conversations/conversation_menu.h"
#include "features/conversations/menu_choice.h"
#include "ui/question_card.h"
#include "ui/snack_bar.h"
#include "features/shell/shell_widgets.h"
#include "ui/theme.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTimer>

namespace kv {

const NotifierProvider<ExpandedProjects> expandedProjectsProvider{QStringLiteral("expandedProjectsProvider")};

// A replaceable function, so a fixed date can be put in its place. It is called at every rebuild,
// and the day groups move with the first rebuild after midnight.
std::function<QDate()> ChatLists::today = [] { return QDate::currentDate(); };

namespace {

// A new chat opens itself; the list only needs to know it landed.
QCoro::Task<> ignoreId(QCoro::Task<QString> action)
{
    (void)co_await action;
}

} // namespace

QSet<QString> ExpandedProjects::toggle(const QString &path)
{
    // Works on a copy and stores it whole through setState(). remove() returns false for a path
    // that was not in the set, and that is the case where it has to be added.
    QSet<QString> next = state();
    if (!next.remove(path))
        next.insert(path);
    setState(next);
    return next;
}

void ExpandedProjects::ensure(const QString &path)
{
    // Leaving early avoids a state change, and with it a rebuild, when the project is open
    // already. Unlike toggle(), this never closes one.
    if (state().contains(path))
        return;
    QSet<QString> next = state();
    next.insert(path);
    setState(next);
}

// Sorts chats into fixed groups and leaves empty ones out. Within a group the chats keep the order
// they came in; nothing is sorted by time here.
QList<DayGroup> groupByDay(const QList<Conversation> &conversations, const QDate &today)
{
    static const QStringList order{QStringLiteral("Pinned"),          QStringLiteral("Today"),
                                   QStringLiteral("Yesterday"),       QStringLiteral("Previous 7 days"),
                                   QStringLiteral("Previous 30 days"), QStringLiteral("Older")};
    // A bucket's number is the position of its label in the list above, so a new label also shifts
    // the numbers chosen below.
    QList<QList<Conversation>> buckets(order.size());
    for (const Conversation &c : conversations) {
        int bucket = 0;
        if (!c.pinned) {
            // Calendar days, so a clock change never moves a chat to another group.
            const qint64 days = c.updatedAt.toLocalTime().date().daysTo(today);
            // With today at 15 March, a chat of the 15th or later is Today, the 14th is Yesterday,
            // the 13th to the 9th (2 to 6 days) fall in the 7 days, and the 8th (7 days) already
            // goes to the 30 days. 29 days back is the last one before Older.
            bucket = days <= 0 ? 1 : days == 1 ? 2 : days <= 6 ? 3 : days <= 29 ? 4 : 5;
        }
        buckets[bucket].append(c);
    }
    QList<DayGroup> groups;
    for (int i = 0; i < order.size(); ++i)
        if (!buckets.at(i).isEmpty())
            groups.append({order.at(i), buckets.at(i)});
    return groups;
}

namespace {

ChatListRow chatRow(const Conversation &c, const ChatListInput &in, bool insideProject)
{
    ChatListRow r;
    r.kind = ChatListRow::Kind::Chat;
    r.text = c.title;
    r.key = c.id;
    r.selected = in.openId == c.id;
    r.streaming = in.streaming.contains(c.id);
    r.insideProject = insideProject;
    // A chat whose profile has no known name gets no label, even though it belongs to another
    // profile.
    if (c.profileId != in.profileId && in.profileNames.contains(c.profileId))
        r.otherProfile = in.profileNames.value(c.profileId);
    r.conversation = c;
    return r;
}

ChatListRow textRow(ChatListRow::Kind kind, const QString &text)
{
    ChatListRow r;
    r.kind = kind;
    r.text = text;
    // The text doubles as the key, so setRows() takes a heading with the same words for the same
    // row.
    r.key = text;
    return r;
}

} // namespace

// Makes the flat list in a fixed order: the projects with the chats of the expanded ones, then the
// loose chats by day. Both headers are there even when their section is empty, with a hint in
// place of the entries.
QList<ChatListRow> chatListRows(const ChatListInput &in)
{
    QList<Conversation> loose;
    QStringList paths;
    QMap<QString, QList<Conversation>> byPath;
    for (const Conversation &c : in.conversations) {
        if (!c.projectPath) {
            loose.append(c);
            continue;
        }
        // The separate list keeps projects in the order their first chat appears; going through
        // the map would sort them by path.
        if (!byPath.contains(*c.projectPath))
            paths.append(*c.projectPath);
        byPath[*c.projectPath].append(c);
    }
    QList<ChatListRow> rows;
    rows.append(textRow(ChatListRow::Kind::ProjectsHeader, QStringLiteral("PROJECTS")));
    if (paths.isEmpty())
        rows.append(textRow(ChatListRow::Kind::Hint, QStringLiteral("Attach a folder to a chat and it shows up here.")));
    for (const QString &path : paths) {
        const QList<Conversation> &chats = byPath[path];
        ChatListRow r;
        r.kind = ChatListRow::Kind::Project;
        r.key = path;
        // A path such as "/home/a/site" shows "site". The root, or a path ending in a slash, has
        // no file name and is shown whole.
        r.text = QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
        r.count = int(chats.size());
        r.expanded = in.expanded.contains(path);
        // Marks the project that holds the open chat, so it can be found while folded. With no
        // chat open the empty optional equals no id.
        r.emphasised = std::any_of(chats.begin(), chats.end(), [&](const Conversation &c) { return in.openId == c.id; });
        rows.append(r);
        if (!r.expanded)
            continue;
        // Two passes put pinned chats first and keep the incoming order within each half. Chats in
        // a project get no day labels.
        for (bool pinned : {true, false})
            for (const Conversation &c : chats)
                if (c.pinned == pinned)
                    rows.append(chatRow(c, in, true));
    }
    rows.append(textRow(ChatListRow::Kind::ChatsHeader, QStringLiteral("CHATS")));
    for (const DayGroup &g : groupByDay(loose, in.today)) {
        rows.append(textRow(ChatListRow::Kind::DayLabel, g.label));
        for (const Conversation &c : g.conversations)
            rows.append(chatRow(c, in, false));
    }
    // "No chats yet" is kept for a list without projects, since otherwise chats do exist above.
    if (loose.isEmpty())
        rows.append(textRow(ChatListRow::Kind::Hint, paths.isEmpty() ? QStringLiteral("No chats yet")
                                                                     : QStringLiteral("Chats outside a project appear here.")));
    return rows;
}

// Serves the text and the tooltips; the delegate takes everything else straight from row(). The
// row check also covers an index kept from a longer list.
QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ChatListRow &r = m_rows.at(index.row());
    if (role == Qt::DisplayRole)
        return r.text;
    if (role == Qt::ToolTipRole && r.kind == ChatListRow::Kind::Chat && r.otherProfile)
        return QStringLiteral("On ") + *r.otherProfile + QStringLiteral(". Opening it selects that connection.");
    if (role == Qt::ToolTipRole && r.kind == ChatListRow::Kind::Project)
        return r.key;
    return {};
}

void ChatListModel::setRows(QList<ChatListRow> rows)
{
    // Identity is kind and key, not content: a renamed chat or a project just expanded is still
    // the same item and is updated in place.
    const auto sameItem = [](const ChatListRow &a, const ChatListRow &b) { return a.kind == b.kind && a.key == b.key; };
    // Rows kept at both ends stay; only the middle is removed and inserted, so hover and
    // scrolling survive a streaming flush or a rename.
    qsizetype head = 0;
    // From A B C D to A X D the head is 1 and the tail is 1, so B and C are removed and X is
    // inserted between them.
    while (head < m_rows.size() && head < rows.size() && sameItem(m_rows.at(head), rows.at(head)))
        ++head;
    qsizetype tail = 0;
    // Subtracting the head keeps a row from being counted at both ends, which would make the
    // middle's size negative.
    while (tail < m_rows.size() - head && tail < rows.size() - head
           && sameItem(m_rows.at(m_rows.size() - 1 - tail), rows.at(rows.size() - 1 - tail)))
        ++tail;
    const qsizetype oldMiddle = m_rows.size() - head - tail;
    const qsizetype newMiddle = rows.size() - head - tail;
    if (oldMiddle > 0) {
        // The view must hear of a change before and after it happens, so m_rows is touched between
        // the two calls. Their last row is inclusive, hence the minus one.
        beginRemoveRows({}, int(head), int(head + oldMiddle - 1));
        m_rows.remove(head, oldMiddle);
        endRemoveRows();
    }
    if (newMiddle > 0) {
        beginInsertRows({}, int(head), int(head + newMiddle - 1));
        for (qsizetype i = 0; i < newMiddle; ++i)
            m_rows.insert(head + i, rows.at(head + i));
        endInsertRows();
    }
    // Both lists now hold the same items in the same order, so what still differs is content, such
    // as a title or the streaming mark. The constructor's spinner check listens to this signal.
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i) == rows.at(i))
            continue;
        m_rows[i] = rows.at(i);
        Q_EMIT dataChanged(index(int(i)), index(int(i)));
    }
}

namespace {

constexpr int kRowHeight = 32;
// Side of the square button at a row's right end, for drawing and for clicks alike.
constexpr int kButton = 20;

void drawDots(QPainter &p, const QRect &r, const QColor &c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const QPointF mid = QRectF(r).center();
    for (int dx : {-4, 0, 4})
        p.drawEllipse(mid + QPointF(dx, 0), 1.3, 1.3);
}

void drawPlus(QPainter &p, const QRect &r, const QColor &c)
{
    p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap));
    const QPointF mid = QRectF(r).center();
    p.drawLine(mid - QPointF(5, 0), mid + QPointF(5, 0));
    p.drawLine(mid - QPointF(0, 5), mid + QPointF(0, 5));
}

void drawChevron(QPainter &p, const QPointF &mid, bool down, const QColor &c)
{
    p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPolygonF poly;
    if (down)
        poly << mid + QPointF(-3.5, -1.5) << mid + QPointF(0, 2) << mid + QPointF(3.5, -1.5);
    else
        poly << mid + QPointF(-1.5, -3.5) << mid + QPointF(2, 0) << mid + QPointF(-1.5, 3.5);
    p.drawPolyline(poly);
}

// The tab takes the left 40 % of the width and slopes down to the body at half of it: in the 15 px
// wide icon it ends at 6 px and meets the body at 7.5 px.
void drawFolder(QPainter &p, const QRectF &r, bool open, const QColor &c)
{
    QPainterPath path;
    path.moveTo(r.left(), r.top() + 1);
    path.lineTo(r.left() + r.width() * 0.4, r.top() + 1);
    path.lineTo(r.left() + r.width() * 0.5, r.top() + 3);
    path.lineTo(r.right(), r.top() + 3);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.setPen(QPen(c, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    if (open)
        p.drawLine(QPointF(r.left(), r.top() + 6), QPointF(r.right(), r.top() + 6));
}

// Paints from the ChatListRow behind an index and asks the model for no roles. It needs the view
// for the viewport's width, the button's place and the focus.
class ChatListDelegate : public QStyledItemDelegate {
public:
    ChatListDelegate(ChatLists *view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    // In degrees, advanced by the view's timer, which repaints afterwards.
    int spinnerAngle = 0;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const ChatListRow &r = m_view->chatModel()->row(index.row());
        switch (r.kind) {
        case ChatListRow::Kind::ProjectsHeader:
            return {0, 28};
        case ChatListRow::Kind::ChatsHeader:
            return {0, 36};
        case ChatListRow::Kind::DayLabel:
            return {0, 26};
        case ChatListRow::Kind::Hint: {
            // The 20 px are the 10 px that paint() leaves on each side. Width and font have to
            // match there, or a wrapped hint is cut off. The floor of 40 keeps a width to wrap in
            // while the view is very narrow.
            const int width = qMax(40, m_view->viewport()->width() - 20);
            const QRect text = QFontMetrics(kvFont(11.5)).boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, r.text);
            // Of the extra 10 px, 5 lie above the text, where paint() starts it.
            return {0, text.height() + 10};
        }
        default:
            return {0, kRowHeight};
        }
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ChatListRow &r = m_view->chatModel()->row(index.row());
        const KvColors &c = KvTheme::kv();
        const QRect box = option.rect;
        const bool hovered = option.state & QStyle::State_MouseOver;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        switch (r.kind) {
        case ChatListRow::Kind::ProjectsHeader:
        case ChatListRow::Kind::ChatsHeader: {
            const KvTextStyle style = kvSectionLabel();
            p->setFont(style.font);
            p->setPen(style.color);
            p->drawText(box.adjusted(10, 0, -10, -4), Qt::AlignLeft | Qt::AlignBottom, r.text);
            // The plus belongs to the projects header alone, and activate() reacts to a button
            // there and not on the chats header.
            if (r.kind == ChatListRow::Kind::ProjectsHeader)
                drawPlus(*p, m_view->buttonRect(index.row()), textColor(TextRole::Muted));
            break;
        }
        case ChatListRow::Kind::Hint:
            p->setFont(kvFont(11.5));
            p->setPen(textColor(TextRole::Faint));
            p->drawText(box.adjusted(10, 5, -10, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, r.text);
            break;
        case ChatListRow::Kind::DayLabel:
            p->setFont(kvFont(11));
            p->setPen(textColor(TextRole::Faint));
            p->drawText(box.adjusted(10, 0, -10, -5), Qt::AlignLeft | Qt::AlignBottom, r.text);
            break;
        case ChatListRow::Kind::Project:
        case ChatListRow::Kind::Chat:
            paintRow(p, r, box, hovered, c, index.row());
            // The ring marks the keyboard's row and disappears when the list loses the focus.
            if ((option.state & QStyle::State_HasFocus) && m_view->hasFocus())
                paintFocusRing(*p, QRectF(box).adjusted(0, 0.5, 0, -0.5), 8);
            break;
        }
        p->restore();
    }

private:
    // Works inward from both edges: icons push left to the right, and the dots, count or profile
    // name pull right back. The title is drawn last, in the space between.
    void paintRow(QPainter *p, const ChatListRow &r, const QRect &box, bool hovered, const KvColors &c, int row) const
    {
        const QRectF bg = QRectF(box).adjusted(0, 0.5, 0, -0.5);
        p->setPen(Qt::NoPen);
        // The open chat keeps its own background under the mouse; hovering does not replace it.
        if (r.selected) {
            p->setBrush(c.accentSoft);
            p->drawRoundedRect(bg, 8, 8);
        } else if (hovered) {
            p->setBrush(c.hover);
            p->drawRoundedRect(bg, 8, 8);
        }
        // A loose chat's title starts 10 px in and one inside a project 34 px. A project's name
        // starts at 49 px, after the chevron (14) and the folder with its gap (25).
        int left = box.left() + 10 + (r.insideProject ? 24 : 0);
        int right = box.right() - 10;
        const int mid = box.center().y();
        const bool project = r.kind == ChatListRow::Kind::Project;
        if (project) {
            drawChevron(*p, QPointF(left + 5, mid + 0.5), r.expanded, textColor(TextRole::Faint));
            left += 14;
            drawFolder(*p, QRectF(left, mid - 6, 15, 12), r.expanded, r.emphasised ? c.accent : textColor(TextRole::Muted));
            left += 15 + 10;
        } else if (r.streaming) {
            p->setPen(QPen(c.accent, 1.5, Qt::SolidLine, Qt::RoundCap));
            p->setBrush(Qt::NoBrush);
            // Qt counts arcs in sixteenths of a degree and anticlockwise, so the negative start
            // makes a growing angle turn clockwise. 270 of 360 degrees are drawn, leaving a
            // quarter open.
            p->drawArc(QRectF(left + 0.75, mid - 5.25, 10.5, 10.5), -spinnerAngle * 16, 270 * 16);
            left += 12 + 10;
        }
        // The dots take the place of the count or profile name. An expanded project and the open
        // chat keep them without the mouse.
        const bool dots = project ? (hovered || r.expanded) : (hovered || r.selected);
        if (dots) {
            const QRect button = m_view->buttonRect(row);
            drawDots(*p, button, textColor(TextRole::Muted));
            right = button.left() - 8;
        } else if (project) {
            QFont f = kvMono().font;
            f.setPointSizeF(kvFont(10.5).pointSizeF());
            const QString count = QString::number(r.count);
            p->setFont(f);
            p->setPen(textColor(TextRole::Faint));
            const int w = QFontMetrics(f).horizontalAdvance(count);
            p->drawText(QRect(right - w, box.top(), w, box.height()), Qt::AlignVCenter, count);
            right -= w + 8;
        } else if (r.otherProfile) {
            const QFont f = kvFont(10.5);
            // Capped at 76 px, so a long profile name cannot push the title out.
            const QString name = QFontMetrics(f).elidedText(*r.otherProfile, Qt::ElideRight, 76);
            const int w = QFontMetrics(f).horizontalAdvance(name);
            p->setFont(f);
            p->setPen(textColor(TextRole::Faint));
            p->drawText(QRect(right - w, box.top(), w, box.height()), Qt::AlignVCenter, name);
            right -= w + 8;
        }
        const QFont f = kvFont(13);
        p->setFont(f);
        p->setPen(r.selected || r.emphasised ? c.text : textColor(TextRole::Secondary));
        // In a very narrow view the two edges can cross; the width then stops at zero and does not
        // go negative.
        p->drawText(QRect(left, box.top(), qMax(0, right - left), box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                    QFontMetrics(f).elidedText(r.text, Qt::ElideRight, qMax(0, right - left)));
    }

    ChatLists *m_view;
};

} // namespace

ChatLists::ChatLists(QWidget *parent)
    : QListView(parent)
    , m_model(new ChatListModel(this))
{
    setObjectName(QStringLiteral("kvChatList"));
    setModel(m_model);
    auto *delegate = new ChatListDelegate(this);
    setItemDelegate(delegate);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The open chat is marked by the row's own selected flag and the keyboard's place by the
    // current index, so Qt's selection would be a third, conflicting mark.
    setSelectionMode(QAbstractItemView::NoSelection);
    // One stop in the Tab chain; a click opens a chat and leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // Without tracking, move events come only while a button is held, and the hover painting would
    // lag behind the mouse.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    // Headers, labels and hints differ in height from entries; uniform sizes would give them all
    // the height of one row.
    setUniformItemSizes(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);

    auto *spin = new QTimer(this);
    spin->setInterval(60);
    connect(spin, &QTimer::timeout, this, [this, delegate] {
        // Twelve steps of 30 degrees at 60 ms each make one turn in 720 ms.
        delegate->spinnerAngle = (delegate->spinnerAngle + 30) % 360;
        viewport()->update();
    });
    connect(m_model, &QAbstractItemModel::dataChanged, spin, [this, spin] {
        const bool any = std::any_of(m_model->rows().begin(), m_model->rows().end(),
                                     [](const ChatListRow &r) { return r.streaming; });
        // Starting a running timer would begin its interval anew, so it is touched only when its
        // state has to change.
        if (any != spin->isActive())
            any ? spin->start() : spin->stop();
    });

    allConversationsProvider.listen(this, [this](const auto &) { rebuild(); });
    profilesProvider.listen(this, [this](const auto &) { rebuild(); });
    expandedProjectsProvider.listen(this, [this](const auto &) { rebuild(); });
    activeConversationIdProvider.listen(this, [this](const std::optional<QString> &id) {
        // Comes before the rebuild, so the open chat's project is already expanded when the rows
        // are made.
        followOpenChat(id);
        rebuild();
    });
    chatControllerProvider.listen(
        this, [](const ChatState &s) { return s.streamingByConversation; }, [this](const auto &) { rebuild(); });
}

void ChatLists::setProfileId(const QString &profileId)
{
    // Used for new chats and to tell which rows belong to another profile.
    m_profileId = profileId;
    rebuild();
}

// Reads every source afresh instead of taking the changed value from the listener, so it does not
// matter which provider caused the call.
void ChatLists::rebuild()
{
    ChatListInput in;
    // While there is no value, the list is built as if there were no chats.
    in.conversations = allConversationsProvider.read().valueOr({});
    for (const Profile &p : profilesProvider.read().valueOr({}))
        in.profileNames.insert(p.id, p.name);
    in.profileId = m_profileId;
    in.expanded = expandedProjectsProvider.read();
    in.openId = activeConversationIdProvider.read();
    const QMap<QString, QString> streaming = chatControllerProvider.read().streamingByConversation;
    for (auto it = streaming.cbegin(); it != streaming.cend(); ++it)
        in.streaming.insert(it.key());
    in.today = today();
    // Kept for work between rebuilds: finding a chat's project, its bookmark, or the chats of a
    // project to remove.
    m_last = in.conversations;
    m_model->setRows(chatListRows(in));
    // Finds the keyboard's row again by kind and key, since its number may have changed. When it
    // is gone, for instance in a folded project, m_current stays and the row becomes current again
    // once it is back.
    if (m_current) {
        for (int i = 0; i < m_model->rowCount(); ++i) {
            const ChatListRow &r = m_model->row(i);
            if (r.kind == m_current->first && r.key == m_current->second) {
                setCurrentIndex(m_model->index(i));
                return;
            }
        }
    }
}

// Headings and hints are no stops for the keyboard. Row -1, which an invalid index gives, is
// answered with false.
bool ChatLists::isEntry(int row) const
{
    if (row < 0 || row >= m_model->rowCount())
        return false;
    const ChatListRow::Kind kind = m_model->row(row).kind;
    return kind == ChatListRow::Kind::Chat || kind == ChatListRow::Kind::Project;
}

// Tries the given row first, then walks by step, which must not be zero. There is no wrapping: -1
// comes back at the end, moveTo() ignores it, and Down on the last entry leaves the keyboard where
// it is.
int ChatLists::entryFrom(int row, int step) const
{
    for (int i = row; i >= 0 && i < m_model->rowCount(); i += step)
        if (isEntry(i))
            return i;
    return -1;
}

void ChatLists::moveTo(int row)
{
    if (!isEntry(row))
        return;
    const ChatListRow &r = m_model->row(row);
    // Remembered by identity, because the row number holds only until the next rebuild.
    m_current = std::make_pair(r.kind, r.key);
    const QModelIndex index = m_model->index(row);
    setCurrentIndex(index);
    scrollTo(index);
    viewport()->update();
}

void ChatLists::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    // The base class may have made the first row current, and that one is a heading. So the test
    // is for an entry and not just for a valid index.
    if (isEntry(currentIndex().row()))
        return;
    // Coming in, the keyboard starts on the open chat, or on the first entry.
    const std::optional<QString> open = activeConversationIdProvider.read();
    // The open chat has no row while its project is folded; the first entry is taken then.
    for (int i = 0; open && i < m_model->rowCount(); ++i) {
        if (m_model->row(i).kind == ChatListRow::Kind::Chat && m_model->row(i).key == *open) {
            moveTo(i);
            return;
        }
    }
    moveTo(entryFrom(0, 1));
}

void ChatLists::keyPressEvent(QKeyEvent *event)
{
    const int row = currentIndex().row();
    const int last = m_model->rowCount() - 1;
    switch (event->key()) {
    case Qt::Key_Down:
        // Without a current row, row is -1: Down then starts at the top, while Up finds nothing
        // and does nothing.
        moveTo(entryFrom(row + 1, 1));
        return;
    case Qt::Key_Up:
        moveTo(entryFrom(row - 1, -1));
        return;
    case Qt::Key_Home:
        moveTo(entryFrom(0, 1));
        return;
    case Qt::Key_End:
        moveTo(entryFrom(last, -1));
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (isEntry(row))
            activate(row, QPoint(), false);
        return;
    default:
        // Tab and Shift+Tab leave the list: it is one stop.
        QListView::keyPressEvent(event);
    }
}

void ChatLists::followOpenChat(const std::optional<QString> &id)
{
    if (!id)
        return;
    // Looks in the conversations of the last rebuild. A chat without a project changes nothing,
    // and projects are opened here but never closed.
    for (const Conversation &c : m_last)
        if (c.id == *id && c.projectPath)
            expandedProjectsProvider.notifier().ensure(*c.projectPath);
}

QRect ChatLists::buttonRect(int row) const
{
    const QRect r = visualRect(m_model->index(row));
    // In viewport coordinates. For a row from y 0 to 31 the centre is 15, so the button covers 6
    // to 25 and leaves 6 px above and below. Painting, clicks and menu positions share this
    // rectangle, so they move together.
    return QRect(r.right() - 6 - kButton, r.center().y() - kButton / 2 + 1, kButton, kButton);
}

void ChatLists::mousePressEvent(QMouseEvent *event)
{
    // The base class is not called, so a click does not move the keyboard's row. Other buttons and
    // presses below the last row store -1.
    m_pressedRow = event->button() == Qt::LeftButton ? indexAt(event->position().toPoint()).row() : -1;
    event->accept();
}

void ChatLists::mouseReleaseEvent(QMouseEvent *event)
{
    const int row = indexAt(event->position().toPoint()).row();
    // Press and release have to be on the same row; dragging to another one before letting go
    // calls the click off.
    if (event->button() != Qt::LeftButton || row < 0 || row != m_pressedRow)
        return;
    m_pressedRow = -1;
    const QRect button = buttonRect(row);
    // Clicks count 3 px beyond the drawn button on each side, a square of 26 px.
    const bool onButton = button.adjusted(-3, -3, 3, 3).contains(event->position().toPoint());
    activate(row, viewport()->mapToGlobal(button.bottomLeft()), onButton);
}

void ChatLists::mouseMoveEvent(QMouseEvent *event)
{
    QListView::mouseMoveEvent(event);
    // Repaints everything, so the row the mouse has left loses its background and dots as well.
    viewport()->update();
}

void ChatLists::leaveEvent(QEvent *event)
{
    QListView::leaveEvent(event);
    viewport()->update();
}

void ChatLists::contextMenuEvent(QContextMenuEvent *event)
{
    // From the menu key (or Shift+F10) the menu is the keyboard's row's, under that row.
    const bool byKeyboard = event->reason() == QContextMenuEvent::Keyboard;
    const int row = byKeyboard ? currentIndex().row() : indexAt(event->pos()).row();
    // Covers a click below the last row as well as the menu key without a current row.
    if (row < 0)
        return;
    const QPoint at = byKeyboard ? viewport()->mapToGlobal(buttonRect(row).bottomLeft()) : event->globalPos();
    const ChatListRow &r = m_model->row(row);
    if (r.kind == ChatListRow::Kind::Chat && r.conversation)
        ConversationMenu::showActionsMenu(this, *r.conversation, at);
    else if (r.kind == ChatListRow::Kind::Project)
        projectMenu(row, at);
}

void ChatLists::activate(int row, QPoint buttonPos, bool onButton)
{
    // A copy, because toggling a project or opening a chat can lead to a rebuild that replaces the
    // model's rows while the key is still in use.
    const ChatListRow r = m_model->row(row);
    switch (r.kind) {
    case ChatListRow::Kind::ProjectsHeader:
        // A click on the header beside its plus does nothing.
        if (onButton)
            newProjectChat();
        break;
    case ChatListRow::Kind::Project:
        if (onButton)
            projectMenu(row, buttonPos);
        else
            expandedProjectsProvider.notifier().toggle(r.key);
        break;
    case ChatListRow::Kind::Chat:
        if (onButton && r.conversation)
            ConversationMenu::showActionsMenu(this, *r.conversation, buttonPos);
        else
            activeConversationIdProvider.notifier().setState(r.key);
        break;
    default:
        break;
    }
}

void ChatLists::projectMenu(int row, QPoint globalPos)
{
    // Taken out now, since the row may have another number, or be gone, by the time a choice is
    // made.
    const QString path = m_model->row(row).key;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("projectMenu"));
    menu->addAction(QStringLiteral("New chat in this project"))->setData(QStringLiteral("new"));
    menu->addAction(platform_text::revealInFolder())->setData(QStringLiteral("reveal"));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Remove project…"))->setData(QStringLiteral("remove"));
    QCoro::connect(popupChoice(menu, globalPos), this, [this, path](const QString &choice) {
        if (choice == QLatin1String("new")) {
            std::optional<QString> bookmark;
            // The first chat found with this path lends its bookmark. If none is left, the new
            // chat is started without one.
            for (const Conversation &c : m_last)
                if (c.projectPath == path) {
                    bookmark = c.projectBookmark;
                    break;
                }
            newChatIn(path, bookmark);
        } else if (choice == QLatin1String("reveal")) {
            (void)nativeBridgeProvider.read()->revealInFinder(path);
        } else if (choice == QLatin1String("remove")) {
            removeProject(path);
        }
    });
}

void ChatLists::newChatIn(const QString &path, const std::optional<QString> &bookmark)
{
    // ignoreId() turns the task with an id into one without a result, the same kind that
    // removeProject() passes on.
    runReported(this, ignoreId(ConversationActions::newChatIn(m_profileId, path, bookmark)));
}

void ChatLists::newProjectChat()
{
    QCoro::connect(chooseProjectFolder(this), this, [this](const std::optional<QString> &folder) {
        // No folder chosen means no chat.
        if (folder)
            runReported(this, ignoreId(ConversationActions::newChatInFolder(m_profileId, *folder)));
    });
}

void ChatLists::removeProject(const QString &path)
{
    // The ids are gathered before the dialog opens, so the answer applies to exactly the chats it
    // counted. One added to the project in the meantime is left alone.
    QStringList chats;
    for (const Conversation &c : m_last)
        if (c.projectPath == path)
            chats.append(c.id);
    QCoro::connect(showRemoveProjectDialog(this, int(chats.size()), QFileInfo(path).fileName()), this,
                   [this, chats](const std::optional<RemoveProjectChoice> &choice) {
                       // An empty choice changes nothing; both others pass the same ids on and
                       // differ in the delete flag.
                       if (choice)
                           runReported(this, ConversationActions::removeProject(
                                                 chats, *choice == RemoveProjectChoice::deleteChats));
                   });
}

QCoro::Task<std::optional<RemoveProjectChoice>> showRemoveProjectDialog(QWidget *context, int chats, QString folderName)
{
    if (!context)
        co_return std::nullopt;
    // One chat gives "1 chat uses this folder", three give "3 chats use this folder"; the delete
    // button follows the same split.
    const QString text = (chats == 1 ? QStringLiteral("1 chat uses") : QString::number(chats) + QStringLiteral(" chats use"))
        + QStringLiteral(" this folder. Keep them as ordinary chats in the sidebar, or delete them with their messages "
                         "and attachments. The folder on disk is not changed.");
    auto *card = new QuestionCard(
        QStringLiteral("Remove project \"") + folderName + QStringLiteral("\"?"), text,
        {{QStringLiteral("Cancel"), QStringLiteral("text"), QStringLiteral("cancel")},
         {QStringLiteral("Keep chats"), QStringLiteral("outlined"), QStringLiteral("keep")},
         {chats == 1 ? QStringLiteral("Delete chat") : QStringLiteral("Delete %1 chats").arg(chats),
          QStringLiteral("filledDanger"), QStringLiteral("delete")}});
    card->setObjectName(QStringLiteral("removeProjectDialog"));
    const QVariant answer = co_await DialogHost::of(context)->open(card);
    // The strings are the values given to the buttons above and have to match them. Any other
    // answer, Cancel among them, ends in no choice, so deleting takes the delete button's own
    // value.
    if (answer.toString() == QLatin1String("keep"))
        co_return RemoveProjectChoice::keepChats;
    if (answer.toString() == QLatin1String("delete"))
        co_return RemoveProjectChoice::deleteChats;
    co_return std::nullopt;
}

} // namespace kv
