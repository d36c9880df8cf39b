/*
 * Shows the settings as a card with a rail of tabs at the left and a stack of pages at the right.
 * A page is built when its tab is first shown and then kept; some pages are created directly,
 * others by factories that were registered under the tab's key. The dialog follows the active
 * profile: a change of its id drops the Models page and moves the watch on the model list, which
 * feeds the server line at the foot of the rail. Tabs and tool sections should be registered
 * before the page that uses them is built, because a built page is not made again for a late
 * registration.
 */
#include "features/settings/settings_dialog.h"

#include "build_info.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "features/settings/connections_tab.h"
#include "features/settings/context_tab.h"
#include "features/settings/general_tab.h"
#include "features/settings/settings_controls.h"
#include "features/settings/sync_section.h"
#include "features/settings/tools_tab.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace kv {

namespace {

// padded asks buildContent to wrap the page in settingsScrollPage, for content that brings no
// margins or scrolling of its own.
struct Registered {
    SettingsContentFactory factory;
    bool padded = false;
};

// A static inside the function exists from the first call on, so a registration made while other
// static objects are still being set up finds a ready table.
QHash<QString, Registered> &registeredTabs()
{
    static QHash<QString, Registered> tabs;
    return tabs;
}

// The map is sorted by its integer key, so sections come out in the order of ToolsSection,
// whatever order they were registered in.
std::map<int, std::function<QWidget *()>> &registeredSections()
{
    static std::map<int, std::function<QWidget *()>> sections;
    return sections;
}

// These three give the footer line its width: 212 - 2 * 12 - 10 leaves 178 px.
constexpr int kRailWidth = 212;
constexpr int kRailMargin = 12;
constexpr int kFooterIndent = 10;
// What the footer's server line and its state may take together.
constexpr int kFooterLineWidth = kRailWidth - 2 * kRailMargin - kFooterIndent;
// The labels round their text's width up a pixel now and then.
constexpr int kFooterSlack = 2;

struct TabInfo {
    QString key;
    QString title;
};

// The order here is the order in the rail. The key also selects the icon in drawTabIcon and the
// page in buildContent, so a new tab needs an entry here and a branch or registration there.
const QList<TabInfo> &tabs()
{
    static const QList<TabInfo> list = {
        {QStringLiteral("general"), QStringLiteral("General")},
        {QStringLiteral("connections"), QStringLiteral("Connections")},
        {QStringLiteral("models"), QStringLiteral("Models")},
        {QStringLiteral("server"), QStringLiteral("Server")},
        {QStringLiteral("agents"), QStringLiteral("Agents")},
        {QStringLiteral("search"), QStringLiteral("Web search")},
        {QStringLiteral("tools"), QStringLiteral("Tools")},
        {QStringLiteral("context"), QStringLiteral("Context & memory")},
        {QStringLiteral("sync"), QStringLiteral("Sync")},
    };
    return list;
}

// The small line drawings of the rail, one per tab, in a 14 px box.
void drawTabIcon(QPainter &p, const QString &key, const QRectF &b)
{
    // The outlines are drawn with the pen that the caller has set. An unknown key draws nothing.
    p.setBrush(Qt::NoBrush);
    const QPointF c = b.center();
    if (key == QLatin1String("general")) {
        p.drawEllipse(b.adjusted(1, 1, -1, -1));
    } else if (key == QLatin1String("connections")) {
        p.drawRoundedRect(b.adjusted(1.5, 1.5, -1.5, -1.5), 2, 2);
    } else if (key == QLatin1String("models")) {
        // The 14 px box leaves a chip of 8 px, and the legs stand at 2.4 and 5.6 px along each
        // side, running from the chip to the box's edge.
        const QRectF chip = b.adjusted(3, 3, -3, -3);
        p.drawRoundedRect(chip, 1.5, 1.5);
        for (qreal t : {0.3, 0.7}) {
            const qreal x = chip.left() + chip.width() * t;
            const qreal y = chip.top() + chip.height() * t;
            p.drawLine(QPointF(x, b.top()), QPointF(x, chip.top()));
            p.drawLine(QPointF(x, chip.bottom()), QPointF(x, b.bottom()));
            p.drawLine(QPointF(b.left(), y), QPointF(chip.left(), y));
            p.drawLine(QPointF(chip.right(), y), QPointF(b.right(), y));
        }
    } else if (key == QLatin1String("server")) {
        const QRectF top(b.left() + 1, b.top() + 2, b.width() - 2, 4.5);
        // The upper unit covers 2 to 6.5 px from the top, the lower one 8 to 12.5, which leaves a
        // gap of 1.5.
        const QRectF bottom = top.translated(0, 6);
        p.drawRoundedRect(top, 1, 1);
        p.drawRoundedRect(bottom, 1, 1);
        p.drawPoint(QPointF(top.left() + 2.5, top.center().y()));
        p.drawPoint(QPointF(bottom.left() + 2.5, bottom.center().y()));
    } else if (key == QLatin1String("agents")) {
        QPainterPath t;
        t.moveTo(c.x(), b.top() + 1.5);
        t.lineTo(b.right() - 1, b.bottom() - 1.5);
        t.lineTo(b.left() + 1, b.bottom() - 1.5);
        t.closeSubpath();
        p.drawPath(t);
    } else if (key == QLatin1String("search")) {
        // Only 10 of the 14 px, set to the upper left, so that the handle has room at the lower
        // right. The inner ellipse, 4 px wide, is the globe's meridian.
        const QRectF globe(b.left() + 0.5, b.top() + 0.5, 10, 10);
        p.drawEllipse(globe);
        p.drawEllipse(globe.adjusted(3, 0, -3, 0));
        p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
        p.drawLine(QPointF(b.right() - 4, b.bottom() - 4), QPointF(b.right(), b.bottom()));
    } else if (key == QLatin1String("tools")) {
        const QRectF box(b.left() + 1, b.top() + 4, b.width() - 2, b.height() - 5.5);
        p.drawRoundedRect(box, 1.5, 1.5);
        p.drawRoundedRect(QRectF(c.x() - 3, b.top() + 1.5, 6, 2.5), 1, 1);
        p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
    } else if (key == QLatin1String("context")) {
        const QRectF ring = b.adjusted(1.5, 1.5, -1.5, -1.5);
        p.drawArc(ring, 90 * 16, -270 * 16);
        QPen faint = p.pen();
        QColor col = faint.color();
        col.setAlphaF(0.35f);
        faint.setColor(col);
        p.save();
        p.setPen(faint);
        p.drawArc(ring, 0, 90 * 16);
        p.restore();
    } else if (key == QLatin1String("sync")) {
        QPainterPath cloud;
        cloud.moveTo(b.left() + 3.5, b.bottom() - 3);
        // arcTo counts in whole degrees, where drawArc counts in sixteenths. Negative sweeps run
        // clockwise, and a straight line joins the end of one arc to the start of the next;
        // closing the path draws the flat base.
        cloud.arcTo(QRectF(b.left() + 0.5, b.top() + 5.5, 6, 6), 270, -180);
        cloud.arcTo(QRectF(b.left() + 3.5, b.top() + 2.5, 7, 7), 180, -150);
        cloud.arcTo(QRectF(b.right() - 6, b.top() + 5.5, 5.5, 5.5), 90, -180);
        cloud.closeSubpath();
        p.drawPath(cloud);
    }
}

// One entry of the rail: icon and title, accent-tinted while its tab is shown.
class RailEntry : public QAbstractButton {
public:
    RailEntry(QString key, const QString &title, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_key(std::move(key))
    {
        setText(title);
        // Reads m_key because the parameter key has been moved from and may be empty by now.
        setObjectName(QStringLiteral("rail_") + m_key);
        setCheckable(true);
        // Buttons with the same parent switch each other off, so showTab only has to check the new
        // entry.
        setAutoExclusive(true);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(32);
        // Makes Qt repaint the entry when the pointer enters or leaves, which the hover tint in
        // paintEvent depends on.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        // The checked state goes before hovering, so the current tab keeps its accent tint under
        // the pointer.
        if (on || underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(on ? withAlpha(c.accent, 0.14) : c.hover);
            p.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        p.setPen(QPen(on ? c.accent : c.textFaint, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The icon covers x from 10 to 24, and the text starts at 34. At the fixed height of 32
        // the icon begins 9 px down.
        drawTabIcon(p, m_key, QRectF(10, (height() - 14) / 2.0, 14, 14));
        p.setFont(kvFont(13, on ? QFont::Medium : QFont::Normal));
        p.setPen(on ? c.text : c.textMuted);
        p.drawText(rect().adjusted(34, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 7);
    }

private:
    // Works on a copy of the colour, so the theme's own accent keeps its alpha.
    static QColor withAlpha(QColor color, qreal a)
    {
        color.setAlphaF(float(a));
        return color;
    }
    QString m_key;
};

class RailBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Rounded on the left to sit inside the card's corners.
        QPainterPath shape;
        // The shape is 20 px wider than the widget, more than the radius of 15, so its right-hand
        // corners fall outside and are clipped; the edge towards the page stays straight.
        shape.addRoundedRect(QRectF(0, 0, width() + 20, height()), 15, 15);
        p.fillPath(shape, c.panel);
        // The last pixel column is the line between rail and page; it is painted after the panel
        // colour, which would otherwise cover it.
        p.fillRect(QRect(width() - 1, 0, 1, height()), c.hairline);
    }
};

// Insets the box by 2 px on each side, so a box of 12 px holds a cross of 8.
void drawCross(QPainter &p, const QRectF &box, const QColor &ink)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
    const QRectF b = box.adjusted(2, 2, -2, -2);
    p.drawLine(b.topLeft(), b.bottomRight());
    p.drawLine(b.topRight(), b.bottomLeft());
}

} // namespace

// A second registration of a key replaces the first. Keys that buildContent handles itself, such
// as "general", do not reach the table, and a key missing from tabs() cannot be shown. The
// constant result lets the call initialise a static variable.
bool registerSettingsTab(const QString &key, SettingsContentFactory factory, bool padded)
{
    registeredTabs().insert(key, Registered{std::move(factory), padded});
    return true;
}

// There is one factory for each place; registering a place again replaces the earlier one.
bool registerToolsSection(ToolsSection place, std::function<QWidget *()> factory)
{
    registeredSections()[int(place)] = std::move(factory);
    return true;
}

// Returns copies of the factories as they stand now. The Tools page gets this list when it is
// built, so sections registered later do not appear in it.
QList<std::function<QWidget *()>> toolsSections()
{
    QList<std::function<QWidget *()>> list;
    for (const auto &[place, factory] : registeredSections())
        list << factory;
    return list;
}

// Derived from tabs() once, so the accepted keys cannot drift from what the rail shows.
const QStringList &SettingsDialog::tabKeys()
{
    static const QStringList keys = [] {
        QStringList k;
        for (const TabInfo &t : tabs())
            k << t.key;
        return k;
    }();
    return keys;
}

SettingsDialog::SettingsDialog(QString initialTab, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("kvSettingsDialog"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    auto *rail = new RailBackground;
    rail->setFixedWidth(kRailWidth);
    auto *railLayout = new QVBoxLayout(rail);
    railLayout->setContentsMargins(kRailMargin, 18, kRailMargin, 16);
    railLayout->setSpacing(2);
    auto *heading = new QLabel(QStringLiteral("Settings"));
    heading->setFont(kvFont(15, QFont::DemiBold));
    themeText(heading, &KvColors::text);
    heading->setContentsMargins(10, 0, 0, 12);
    railLayout->addWidget(heading);
    for (const TabInfo &t : tabs()) {
        auto *entry = new RailEntry(t.key, t.title);
        const QString key = t.key;
        // clicked comes from the user or from click(), not from setChecked, so showTab can check
        // the entry without being called again.
        connect(entry, &QAbstractButton::clicked, this, [this, key] { showTab(key); });
        railLayout->addWidget(entry);
        m_railEntries.insert(t.key, entry);
    }
    railLayout->addStretch(1);
    auto *version = new QLabel(QStringLiteral("Korvane ") + QStringLiteral(KV_VERSION));
    version->setObjectName(QStringLiteral("footerVersion"));
    auto *serverRow = new QHBoxLayout;
    serverRow->setSpacing(0);
    m_serverLine = new QLabel;
    m_serverLine->setObjectName(QStringLiteral("footerServer"));
    m_serverState = new QLabel;
    m_serverState->setObjectName(QStringLiteral("footerState"));
    for (QLabel *l : {version, m_serverLine}) {
        l->setFont(kvFont(11));
        themeText(l, &KvColors::textFaint);
    }
    m_serverState->setFont(kvFont(11));
    // The line contains the profile's name, which is free text; plain format shows characters such
    // as < as they are instead of reading them as markup.
    m_serverLine->setTextFormat(Qt::PlainText);
    serverRow->addWidget(m_serverLine);
    // The state has a label of its own so that it can take another colour and stay whole when the
    // name beside it is shortened.
    serverRow->addWidget(m_serverState);
    serverRow->addStretch(1);
    version->setContentsMargins(kFooterIndent, 0, 0, 0);
    serverRow->setContentsMargins(kFooterIndent, 0, 0, 0);
    railLayout->addWidget(version);
    railLayout->addLayout(serverRow);
    row->addWidget(rail);

    auto *right = new QVBoxLayout;
    right->setSpacing(0);
    auto *header = new QWidget;
    header->setFixedHeight(56);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 0, 14, 0);
    headerRow->setSpacing(12);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("tabTitle"));
    m_title->setFont(kvFont(15, QFont::Medium));
    themeText(m_title, &KvColors::text);
    auto *saves = new QLabel(QStringLiteral("Changes save automatically"));
    saves->setFont(kvFont(11));
    themeText(saves, &KvColors::textFaint);
    auto *close = new IconButton;
    close->setObjectName(QStringLiteral("close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setFixedSize(28, 28);
    close->setGlyph(&drawCross, QSizeF(12, 12));
    close->setLook([] {
        IconButton::Look look = iconLook(IconLook::lifting);
        look.radius = 7;
        return look;
    });
    connect(close, &QAbstractButton::clicked, this, [this] { finish(); });
    headerRow->addWidget(m_title);
    headerRow->addWidget(saves);
    headerRow->addStretch(1);
    headerRow->addWidget(close);
    right->addWidget(header);
    auto *divider = new QFrame;
    divider->setFixedHeight(1);
    themeFill(divider, &KvColors::hairline);
    right->addWidget(divider);
    m_stack = new QStackedWidget;
    right->addWidget(m_stack, 1);
    row->addLayout(right, 1);

    // Comes after all widgets are made: followProfile writes the footer labels and may call
    // showTab, which needs the title, the rail entries and the stack.
    activeProfileProvider.listen(this, [this](const std::optional<Profile> &p) { followProfile(p); }, true);
    showTab(initialTab);
}

// Takes the parent's size less 24 px at each side, limited to the maximum: a parent of 800 x 600
// offers 752 x 552 before that limit. The final expandedTo keeps a parent smaller than 48 px from
// giving a negative size.
QSize SettingsDialog::sizeHint() const
{
    QSize room(kMaxWidth, kMaxHeight);
    if (parentWidget())
        room = parentWidget()->size() - QSize(48, 48);
    return room.boundedTo(QSize(kMaxWidth, kMaxHeight)).expandedTo(QSize(0, 0));
}

// An unknown key falls back to "general". The page is looked up in m_built first, so going back to
// a tab finds it as it was left, including text that was typed but not saved.
void SettingsDialog::showTab(const QString &requested)
{
    const QString key = tabKeys().contains(requested) ? requested : QStringLiteral("general");
    // Set before the page is built; followProfile compares it to find out whether the Models page
    // is the one on screen.
    m_tab = key;
    for (const TabInfo &t : tabs()) {
        if (t.key == key)
            m_title->setText(t.title);
    }
    if (auto *entry = qobject_cast<QAbstractButton *>(m_railEntries.value(key)))
        entry->setChecked(true);
    QWidget *content = m_built.value(key);
    if (!content) {
        content = buildContent(key);
        m_built.insert(key, content);
        m_stack->addWidget(content);
    }
    m_stack->setCurrentWidget(content);
}

// Makes a new page for the key and always returns a widget, an empty one if nothing provides the
// content. Only showTab calls it, and it stores the result in m_built and in the stack.
QWidget *SettingsDialog::buildContent(const QString &key)
{
    QWidget *content = nullptr;
    bool padded = false;
    if (key == QLatin1String("general")) {
        content = new GeneralTab;
    } else if (key == QLatin1String("connections")) {
        content = new ConnectionsTab;
    } else if (key == QLatin1String("tools")) {
        content = new ToolsTab(toolsSections());
    } else if (key == QLatin1String("context")) {
        content = new ContextTab;
    } else if (key == QLatin1String("sync")) {
        content = new SyncSettingsSection;
        // This section is made to stand inside a page, so it gets its margins and scrolling from
        // the wrapper, like registered content that asks for it.
        padded = true;
    } else if (key == QLatin1String("models") && !m_profile) {
        // This branch stands before the registry lookup, so the registered factory for models is
        // not called without a profile. followProfile removes the notice again once a profile
        // appears.
        auto *none = new QLabel(QStringLiteral("Add a connection first"));
        none->setObjectName(QStringLiteral("noConnection"));
        none->setAlignment(Qt::AlignCenter);
        none->setFont(kvFont(13));
        themeText(none, &KvColors::textFaint);
        content = none;
    } else if (const auto it = registeredTabs().constFind(key); it != registeredTabs().constEnd() && it->factory) {
        // The factory gets the profile held at this moment. Of the built pages only Models is
        // dropped when the profile's id changes, so other pages have to follow the profile
        // themselves if they need to.
        content = it->factory(SettingsTabContext{m_profile});
        padded = it->padded;
    }
    if (!content)
        content = new QWidget; // filled by its own screen when that is registered
    if (padded)
        content = settingsScrollPage(content);
    // Set after the wrapping, so the mark is on the widget that sits in the stack and not on the
    // content inside a scroll page.
    content->setProperty("settingsTab", key);
    return content;
}

// Separates a change to another profile from an edit of the same one. Only a new id rebuilds the
// Models page and moves the watch; a rename just refreshes the footer.
void SettingsDialog::followProfile(const std::optional<Profile> &profile)
{
    // Has to be worked out before m_profile is overwritten. No profile counts as an empty id, so
    // going from none to none changes nothing.
    const bool sameId = (profile ? profile->id : QString()) == (m_profile ? m_profile->id : QString());
    // Stored before the rebuild below, because showTab leads to buildContent, which reads
    // m_profile.
    m_profile = profile;
    if (!sameId) {
        // The embedded model manager belongs to one profile: make it again for the new one.
        if (QWidget *models = m_built.take(QStringLiteral("models"))) {
            const bool shown = m_tab == QLatin1String("models");
            // removeWidget only takes the page out of the stack; its deletion is left to the event
            // loop, since this call may have started in the page's own code. take has already
            // removed it from m_built, so showTab builds a new one. If the page was not on screen,
            // that waits until its tab is opened.
            m_stack->removeWidget(models);
            models->deleteLater();
            if (shown)
                showTab(QStringLiteral("models"));
        }
        // Ends the watch on the former profile's models, so that watches do not pile up with each
        // switch. Without a profile no new one is started.
        disconnect(m_modelsWatch);
        if (profile) {
            const auto models = modelsProvider(profile->id);
            (void)models.read(); // opening the dialog starts the first load
            m_modelsWatch = models.listen(this, [this](const AsyncValue<QList<ModelInfo>> &) { showModelsState(); });
        }
    }
    // Also runs for an unchanged id, because the name in the footer may be different.
    showModelsState();
}

// Rewrites the footer from m_profile and the current state of its model list. Both the watch and
// followProfile call it, so it reads the provider itself and needs no value passed in.
void SettingsDialog::showModelsState()
{
    if (!m_profile) {
        m_serverLine->setText(QStringLiteral("Server: none · "));
        m_serverState->setText(QStringLiteral("—"));
        themeText(m_serverState, &KvColors::textFaint);
        return;
    }
    const AsyncValue<QList<ModelInfo>> models = modelsProvider(m_profile->id).read();
    // Data is asked for first, so a state that holds both data and an error counts as online. With
    // neither, the first load is still running and the footer says "checking".
    if (models.hasData()) {
        m_serverState->setText(QStringLiteral("online"));
        themeText(m_serverState, &KvColors::ok);
    } else {
        m_serverState->setText(models.hasError() ? QStringLiteral("offline") : QStringLiteral("checking"));
        themeText(m_serverState, &KvColors::textFaint);
    }
    // The rail is narrow: a long profile name gives way, the state after it always shows.
    const QString head = QStringLiteral("Server: ");
    const QString tail = QStringLiteral(" · ");
    const QFontMetrics line(m_serverLine->font());
    // What is left for the name once the fixed parts are measured. The state's text has to be set
    // before this, since its width is part of the sum. With 36 px for the state, 42 for the head
    // and 10 for the tail, 178 - 2 - 36 - 42 - 10 leaves 88.
    const int room = kFooterLineWidth - kFooterSlack - QFontMetrics(m_serverState->font()).horizontalAdvance(m_serverState->text())
        - line.horizontalAdvance(head) - line.horizontalAdvance(tail);
    // The limit of 0 covers fonts so wide that the fixed parts alone fill the line; elidedText
    // then gets no negative width.
    m_serverLine->setText(head + line.elidedText(m_profile->name, Qt::ElideRight, std::max(room, 0)) + tail);
}

// Joins both labels as they are shown, so a long name appears in its shortened form. Without a
// profile this gives "Server: none · —".
QString SettingsDialog::serverLine() const
{
    return m_serverLine->text() + m_serverState->text();
}

// Completes when the dialog is closed, or at once without a context. The dialog's result is
// dropped, as the pages do their own saving. context is used only to find the host and is not
// touched after the wait.
QCoro::Task<> showSettingsDialog(QWidget *context)
{
    if (!context)
        co_return;
    DialogOptions options;
    options.veil = QColor(0, 0, 0, 140); // 55 %
    options.room = QSize(24, 24);
    (void)co_await DialogHost::of(context)->open(new SettingsDialog(QStringLiteral("general")), options);
}

} // namespace kv
