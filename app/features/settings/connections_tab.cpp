/*
 * Lists the connection profiles as clickable rows and opens the profile editor to add or change
 * one. Rows are not updated in place: a change of the profile list or of the active id calls
 * rebuild(), which empties m_rows and creates new rows from the providers' current values. Each
 * row paints itself from its own copy of a profile and a flag for the active one. A click opens
 * the editor and does not itself make a profile active.
 */
#include "features/settings/connections_tab.h"

#include "core/client/server_types.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "features/profiles/profile_editor.h"
#include "features/settings/settings_controls.h"
#include "ui/button_glyphs.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// One profile: radio mark, name over its detail line, and a pencil; the whole row is the button.
class ProfileRow : public QAbstractButton {
public:
    ProfileRow(Profile profile, bool active, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_profile(std::move(profile)), m_active(active)
    {
        setObjectName(QStringLiteral("profile_") + m_profile.id);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the mouse enters or leaves, which the hover fill in
        // paintEvent() depends on.
        setAttribute(Qt::WA_Hover);
        setFixedHeight(54);
        // The row paints its text itself and leaves text() empty, so assistive tools need the name
        // from here.
        setAccessibleName(m_profile.name);
        // Gives the full detail line, which the painted one may cut short.
        setToolTip(ConnectionsTab::detailLine(m_profile));
        setProperty("active", active);
    }
    [[nodiscard]] bool isActive() const { return m_active; }
    [[nodiscard]] const Profile &profile() const { return m_profile; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse())
            p.fillRect(rect(), c.hover);
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 4);
        // A 14 pixel square centred in the height: (54 - 14) / 2 puts its top at 20. The ring is
        // inset by 0.75, half of its 1.5 pen, so the stroke stays inside; the inset of 3.5 leaves
        // a dot 7 pixels wide.
        const QRectF radio(14, (height() - 14) / 2.0, 14, 14);
        if (m_active) {
            p.setPen(QPen(c.accent, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(radio.adjusted(0.75, 0.75, -0.75, -0.75));
            p.setPen(Qt::NoPen);
            p.setBrush(c.accent);
            p.drawEllipse(radio.adjusted(3.5, 3.5, -3.5, -3.5));
        } else {
            p.setPen(QPen(c.textFaint, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(radio.adjusted(0.75, 0.75, -0.75, -0.75));
        }
        const int left = 40;
        // Leaves room for the pencil. In a row 500 wide the text runs from 40 to 456, and the
        // pencil from 474 to 486.
        const int right = width() - 44;
        // The font is set before fontMetrics() is asked, so the text is cut to the width it really
        // takes; the same holds for the detail line.
        p.setFont(kvFont(13));
        p.setPen(c.text);
        p.drawText(QRect(left, 9, right - left, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(m_profile.name, Qt::ElideRight, right - left));
        p.setFont(kvFont(11.5));
        p.setPen(c.textFaint);
        p.drawText(QRect(left, 29, right - left, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(ConnectionsTab::detailLine(m_profile), Qt::ElideRight, right - left));
        // The pencil.
        const QPointF tip(width() - 26, height() / 2.0 + 6);
        p.setPen(QPen(c.textFaint, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath pencil;
        // Starts at the lower left tip and spans 12 pixels each way: in a row 54 high from y 33 up
        // to 21, centred on 27. It is just a picture, with no click area of its own.
        pencil.moveTo(tip);
        pencil.lineTo(tip + QPointF(1, -4));
        pencil.lineTo(tip + QPointF(9, -12));
        pencil.lineTo(tip + QPointF(12, -9));
        pencil.lineTo(tip + QPointF(4, -1));
        pencil.closeSubpath();
        p.setBrush(Qt::NoBrush);
        p.drawPath(pencil);
    }

private:
    Profile m_profile;
    bool m_active;
};

} // namespace

// Static, so that ProfileRow can use the same text for its tooltip and its second line.
QString ConnectionsTab::detailLine(const Profile &profile)
{
    QString line = profile.baseUrl + QStringLiteral("  ·  ") + serverTypeLabel(effectiveServerType(profile));
    if (profile.serverId)
        line += QStringLiteral("  ·  paired server");
    return line;
}

ConnectionsTab::ConnectionsTab(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *titleLine = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Connection profiles"));
    title->setFont(kvFont(12.5, QFont::Medium));
    themeText(title, &KvColors::text);
    auto *add = new QPushButton(QStringLiteral("Add"));
    add->setObjectName(QStringLiteral("addProfile"));
    add->setProperty("kvButton", QStringLiteral("text"));
    followTheme(add, [add] { add->setIcon(buttonGlyphIcon(ButtonGlyph::plus, KvTheme::kv().accent)); });
    add->setCursor(Qt::PointingHandCursor);
    // The editor's result is dropped: the list changes when profilesProvider reports a change.
    connect(add, &QPushButton::clicked, this, [this] { (void)showProfileEditor(this); });
    titleLine->addWidget(title);
    titleLine->addStretch(1);
    titleLine->addWidget(add);
    column->addLayout(titleLine);

    auto *group = new SettingsGroup(QString());
    // An untitled group still has its title label, so it is hidden. This relies on SettingsGroup
    // naming that label "groupTitle"; findChild() would return null under another name.
    group->findChild<QLabel *>(QStringLiteral("groupTitle"))->hide();
    m_box = group->box();
    // Looked up before any row is added, so no layout from inside a row can be found instead.
    // rebuild() needs it to be non-null.
    m_rows = m_box->findChild<QVBoxLayout *>();
    column->addWidget(group);
    column->addSpacing(4);
    column->addWidget(settingsNote(
        QStringLiteral("Click a profile to edit its URL, key or type, or to test the connection. The active profile is "
                       "chosen in the sidebar. Profiles marked \"paired server\" were created by pairing and get new keys "
                       "automatically when the mini rotates them; manage the server under Server."),
        11.5));

    auto *inner = new QWidget;
    inner->setLayout(column);
    auto *page = settingsScrollPage(inner);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);

    // A row needs both the profile and the active id, so either change rebuilds the whole list,
    // and rebuild() reads both values itself. The direct call below shows the present state
    // without waiting for a change.
    profilesProvider.listen(this, [this](const auto &) { rebuild(); });
    activeProfileIdProvider.listen(this, [this](const auto &) { rebuild(); });
    rebuild();
}

void ConnectionsTab::rebuild()
{
    // takeAt() hands over the layout item but not its widget, so both have to be disposed of. The
    // widget leaves the box at once, but is deleted later because a rebuild may start while one of
    // its signals is still being handled.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    const QList<Profile> profiles = profilesProvider.read().dataOrNull().value_or(QList<Profile>());
    // Two levels of absence are flattened into one: the id is not loaded, or it is loaded and no
    // profile is active. In both cases no row is marked.
    const std::optional<QString> activeId = activeProfileIdProvider.read().valueOrNull().value_or(std::nullopt);
    if (profiles.isEmpty()) {
        auto *none = new QLabel(QStringLiteral("No profiles yet."));
        none->setObjectName(QStringLiteral("noProfiles"));
        none->setFont(kvFont(12.5));
        none->setContentsMargins(14, 14, 14, 14);
        themeText(none, &KvColors::textFaint);
        m_rows->addWidget(none);
    }
    for (const Profile &profile : profiles) {
        auto *row = new ProfileRow(profile, activeId && *activeId == profile.id);
        // The click comes after this list is gone, so the lambda holds its own copy of the
        // profile.
        const Profile chosen = profile;
        connect(row, &QAbstractButton::clicked, this, [this, chosen] { (void)showProfileEditor(this, chosen); });
        m_rows->addWidget(row);
    }
    m_box->update();
}

} // namespace kv
