/*
 * Stacks a title line over a box whose layout leaves 1 px around and between the rows, and paints
 * the border and hairlines into those gaps. Margins, spacing and the offsets in GroupBox's
 * painting therefore have to change together.
 */
#include "ui/settings_group.h"

#include "ui/rounded_panel.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kv {

namespace {

// The bordered box of a group: paints its border and the hairlines between its rows.
class GroupBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The empty colour is invalid, so only the border is drawn.
        paintRoundedBox(p, QRectF(rect()), 10, {}, c.hairline);
        const QList<QWidget *> rows = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        bool first = true;
        for (QWidget *row : rows) {
            // A hidden row takes no room in the layout and so gets no hairline.
            if (!row->isVisible())
                continue;
            // The line fills the spacing just above the row: a row at y 41 gets it at y 40. It
            // stops 1 px short of both sides, because the hairline colour is translucent and would
            // show stronger where it overlapped the border.
            if (!first)
                p.fillRect(QRect(1, row->y() - 1, width() - 2, 1), c.hairline);
            first = false;
        }
    }
};

} // namespace

SettingsGroup::SettingsGroup(const QString &title, QList<QWidget *> rows, QWidget *trailing, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    auto *heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("groupTitle"));
    heading->setFont(kvFont(12.5, QFont::Medium));
    themeText(heading, &KvColors::text);
    line->addWidget(heading);
    line->addStretch(1);
    if (trailing)
        line->addWidget(trailing);
    layout->addLayout(line);

    m_box = new GroupBox;
    // Room for the top and bottom border while the group has no rows.
    m_box->setMinimumHeight(2);
    // Installed on the box, so added rows become its direct children, which is where the painting
    // looks for them.
    m_rows = new QVBoxLayout(m_box);
    m_rows->setContentsMargins(1, 1, 1, 1);
    m_rows->setSpacing(1); // room for the hairline
    layout->addWidget(m_box);
    for (QWidget *row : rows)
        addRow(row);
}

void SettingsGroup::addRow(QWidget *row)
{
    m_rows->addWidget(row);
    // The hairlines belong to the box, not to the row, so the box needs its own repaint.
    m_box->update();
}

void SettingsGroup::insertRow(int index, QWidget *row)
{
    const int at = m_rows->indexOf(row);
    if (at == index)
        return;
    // Removed first, so index means the final position: moving A to 2 in A, B, C leaves B, C and
    // inserts A at the end.
    if (at >= 0)
        m_rows->removeWidget(row);
    m_rows->insertWidget(index, row);
    m_box->update();
}

} // namespace kv
