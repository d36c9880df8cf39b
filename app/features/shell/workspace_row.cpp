/*
 * Divides one horizontal strip between left pieces, a chat column and right-edge panels, working
 * inward from both edges. The adders fill a shared entry list, the size methods sum it, and
 * setGeometry filters it by role, so list order matters only among entries of the same role.
 * Hidden widgets stay listed but take no room. The layout owns its items, while the widgets belong
 * to the parent widget.
 */
#include "features/shell/workspace_row.h"

#include <QWidget>

#include <algorithm>

namespace kv {

WorkspaceRow::WorkspaceRow(QWidget *parent) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

WorkspaceRow::~WorkspaceRow()
{
    for (const Entry &e : m_entries)
        delete e.item;
}

void WorkspaceRow::addFixed(QWidget *widget)
{
    addChildWidget(widget);
    m_entries.push_back({new QWidgetItem(widget), Role::Fixed});
    invalidate();
}

QWidget *WorkspaceRow::setChat(QWidget *widget)
{
    addChildWidget(widget);
    for (Entry &e : m_entries) {
        if (e.role != Role::Chat)
            continue;
        // The old widget only leaves the list: it stays a child of the parent at its last
        // geometry, so the caller has to hide and delete it, as Workspace does.
        QWidget *old = e.item->widget();
        delete e.item;
        e.item = new QWidgetItem(widget);
        invalidate();
        return old;
    }
    // The chat comes after the fixed pieces and before the panels.
    const auto at = std::find_if(m_entries.begin(), m_entries.end(), [](const Entry &e) { return e.role == Role::Panel; });
    m_entries.insert(at, {new QWidgetItem(widget), Role::Chat});
    invalidate();
    return nullptr;
}

void WorkspaceRow::addPanel(QWidget *widget, int width, int minimum)
{
    addChildWidget(widget);
    // Capping the minimum at the width keeps the summed minimums from exceeding the summed widths,
    // which std::clamp in setGeometry needs for its bounds.
    m_entries.push_back({new QWidgetItem(widget), Role::Panel, width, std::min(minimum, width)});
    invalidate();
}

void WorkspaceRow::addItem(QLayoutItem *item)
{
    m_entries.push_back({item, Role::Fixed});
}

int WorkspaceRow::count() const
{
    return int(m_entries.size());
}

QLayoutItem *WorkspaceRow::itemAt(int index) const
{
    // Qt walks a layout's items until it gets null, so an index past the end has to return null.
    return index >= 0 && index < count() ? m_entries[size_t(index)].item : nullptr;
}

QLayoutItem *WorkspaceRow::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    // Ownership passes to the caller; once the entry is erased, the destructor no longer deletes
    // the item.
    QLayoutItem *item = m_entries[size_t(index)].item;
    m_entries.erase(m_entries.begin() + index);
    invalidate();
    return item;
}

QSize WorkspaceRow::sizeHint() const
{
    int w = 0, h = 0;
    for (const Entry &e : m_entries) {
        if (!shown(e))
            continue;
        const QSize s = e.item->sizeHint();
        w += e.role == Role::Panel ? e.width : e.role == Role::Chat ? std::max(s.width(), kChatMinWidth) : s.width();
        h = std::max(h, s.height());
    }
    return {w, h};
}

QSize WorkspaceRow::minimumSize() const
{
    // The panels may lie over the chat: only the fixed pieces and the chat's minimum count.
    int w = 0, h = 0;
    for (const Entry &e : m_entries) {
        if (!shown(e) || e.role == Role::Panel)
            continue;
        w += e.role == Role::Chat ? kChatMinWidth : e.item->minimumSize().width();
        h = std::max(h, e.item->minimumSize().height());
    }
    return {w, h};
}

void WorkspaceRow::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    int left = rect.left();
    for (const Entry &e : m_entries) {
        if (e.role != Role::Fixed || !shown(e))
            continue;
        // A widget with a fixed width reports it through its item's size hint, which is how the
        // sidebar's setFixedWidth takes effect here.
        const int w = e.item->sizeHint().width();
        e.item->setGeometry(QRect(left, rect.top(), w, rect.height()));
        left += w;
    }

    std::vector<const Entry *> panels;
    int wanted = 0, least = 0;
    for (const Entry &e : m_entries) {
        if (e.role == Role::Panel && shown(e)) {
            panels.push_back(&e);
            wanted += e.width;
            least += e.minimum;
        }
    }
    // Panels at their own widths when the chat keeps its minimum; else shrunk toward their
    // minimums, giving up each one's slack in proportion; never wider than the window.
    const int room = rect.right() + 1 - left - kChatMinWidth;
    // With a 1520 px row and 260 px of fixed pieces, room is 740. Panels of 340 and 460 with
    // minimums of 280 and 400 want 800 and need 680, so total is 740 and each gives up 30 of its
    // 60 px slack: 310 and 430. At 1400 px room is 620, total stops at 680, and the panels cover
    // 60 px of the chat.
    int total = std::clamp(room, std::min(least, rect.width()), wanted);
    if (least > rect.width())
        total = rect.width();
    const int slack = wanted - least;
    std::vector<int> widths;
    int given = 0;
    for (const Entry *p : panels) {
        int w = p->width;
        if (total < wanted) {
            if (total >= least && slack > 0)
                w = p->minimum + int(qint64(p->width - p->minimum) * (total - least) / slack);
            else if (total < least)
                w = int(qint64(p->minimum) * total / std::max(1, least));
        }
        widths.push_back(w);
        given += w;
    }
    // Rounding leftovers go to the widest panel.
    if (!widths.empty() && given != total && total < wanted) {
        const auto widest = std::max_element(widths.begin(), widths.end());
        *widest += total - given;
        given = total;
    }

    // QRect::right() is the last pixel inside the rectangle, hence the + 1.
    const int panelsLeft = rect.right() + 1 - given;
    const int chatWidth = std::max(kChatMinWidth, panelsLeft - left);
    m_overlay = left + chatWidth > panelsLeft;
    for (const Entry &e : m_entries) {
        if (e.role == Role::Chat && shown(e))
            e.item->setGeometry(QRect(left, rect.top(), chatWidth, rect.height()));
    }
    int x = panelsLeft;
    for (size_t i = 0; i < panels.size(); ++i) {
        panels[i]->item->setGeometry(QRect(x, rect.top(), widths[i], rect.height()));
        // Lying over the chat, they must be above it.
        if (m_overlay && panels[i]->item->widget())
            panels[i]->item->widget()->raise();
        x += widths[i];
    }
}

} // namespace kv
