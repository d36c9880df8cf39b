#include "features/shell/sidebar.h"
#include "ui/after_first_frame.h"

#include "agents/agent_panels.h"
#include "core/client/model_info.h"
#include "core/client/server_types.h"
#include "core/platform/platform_text.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "engine/agents/agent_manager.h"
#include "features/conversations/menu_choice.h"
#include "features/models/model_manager.h"
#include "features/notes/notes_panel_state.h"
#include "features/profiles/profile_editor.h"
#include "features/settings/settings_dialog.h"
#include "features/shell/chat_lists.h"
#include "features/shell/connection_switch.h"
#include "features/shell/new_chat.h"
#include "features/shell/sidebar_search.h"
#include "ui/chat_icons.h"
#include "features/shell/shell_widgets.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStackedWidget>
#include <QStyleOptionMenuItem>
#include <QVBoxLayout>

namespace kv {

namespace {

constexpr int kSide = 12;
// Room for the window's title bar where it lies over the sidebar (macOS). Elsewhere the
// decorations sit outside the window and the card starts at the side inset.
constexpr int kTopGap = platform_text::kMac ? 52 : kSide;

// The profile menu's mark: a check mark on the active profile, an empty circle on the others.
QIcon profileMark(bool active)
{
    constexpr qreal dpr = 2;
    QPixmap pixmap(QSize(16, 16) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(KvTheme::kv().text, active ? 1.8 : 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (active)
        p.drawPolyline(QPolygonF{QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4.5)});
    else
        p.drawEllipse(QPointF(8, 8), 5, 5);
    return QIcon(pixmap);
}

// Its profile entries stay checkable actions; the style would draw them as check boxes (or a
// sunken panel behind an icon), so each is handed to the style as a plain entry with its mark.
class ProfileMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override
    {
        QMenu::initStyleOption(option, action);
        if (!action->isCheckable())
            return;
        option->icon = profileMark(action->isChecked());
        option->checkType = QStyleOptionMenuItem::NotCheckable;
        option->checked = false;
    }
};

} // namespace

QString shortModel(const QString &modelId)
{
    const QString last = modelId.section(QLatin1Char('/'), -1);
    return last.size() > 26 ? last.left(24) + QChar(0x2026) : last;
}

ProfileCard::ProfileCard(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kvProfileCard"));
    setFixedHeight(52);
    setCursor(Qt::PointingHandCursor);
    profilesProvider.listen(this, [this](const auto &) { showProfile(); });
    activeProfileProvider.listen(this, [this](const auto &) { showProfile(); });
    showProfile();
    afterFirstFrame(this, [this] {
        m_modelsWanted = true;
        followModels();
        showModels();
    });
}

void ProfileCard::showProfile()
{
    m_profiles = profilesProvider.read().valueOr({});
    const std::optional<Profile> next = activeProfileProvider.read();
    const bool other = !next || !m_profile || next->id != m_profile->id;
    m_profile = next;
    if (other)
        followModels();
    showModels();
}

void ProfileCard::followModels()
{
    disconnect(m_modelsConnection);
    m_modelsConnection = {};
    if (m_profile && m_modelsWanted)
        m_modelsConnection = modelsProvider(m_profile->id).listen(this, [this](const auto &) { showModels(); });
}

void ProfileCard::showModels()
{
    m_status = Status::muted;
    m_model.reset();
    if (m_profile) {
        const AsyncValue<QList<ModelInfo>> models =
            m_modelsWanted ? modelsProvider(m_profile->id).read() : AsyncValue<QList<ModelInfo>>::loading();
        if (models.hasError())
            m_status = Status::failed;
        else if (models.hasData())
            m_status = Status::ok;
        if (m_profile->defaultModel && !m_profile->defaultModel->isEmpty())
            m_model = *m_profile->defaultModel;
        else if (models.hasValue() && !models.valueOrNull()->isEmpty())
            m_model = models.valueOrNull()->constFirst().id;
    }
    update();
}

QString ProfileCard::title() const
{
    return m_profile ? m_profile->name : QStringLiteral("Choose a profile");
}

QString ProfileCard::subtitle() const
{
    if (!m_profile)
        return QStringLiteral("No profile");
    QString text = serverTypeLabel(effectiveServerType(*m_profile));
    if (m_model)
        text += QStringLiteral(" · ") + shortModel(*m_model);
    return text;
}

void ProfileCard::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRoundedBox(p, QRectF(rect()), 9, c.surface, c.hairline);

    const QPointF dot(16, height() / 2.0);
    p.setPen(Qt::NoPen);
    if (m_status == Status::ok) {
        QColor ring = c.ok;
        ring.setAlphaF(0.18);
        p.setBrush(ring);
        p.drawEllipse(dot, 7, 7);
    }
    p.setBrush(m_status == Status::ok ? c.ok : m_status == Status::failed ? c.danger : textColor(TextRole::Muted));
    p.drawEllipse(dot, 4, 4);

    const int left = 32;
    const int right = width() - 30;
    const QFont name = kvFont(13, QFont::Medium);
    const QFont detail = kvFont(11);
    p.setFont(name);
    p.setPen(c.text);
    p.drawText(QRect(left, 8, right - left, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(name).elidedText(title(), Qt::ElideRight, right - left));
    p.setFont(detail);
    p.setPen(textColor(TextRole::Muted));
    p.drawText(QRect(left, 27, right - left, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(detail).elidedText(subtitle(), Qt::ElideRight, right - left));
    // The chevron.
    p.setPen(QPen(textColor(TextRole::Muted), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF mid(width() - 16, height() / 2.0);
    p.drawPolyline(QPolygonF{mid + QPointF(-4, -2), mid + QPointF(0, 2), mid + QPointF(4, -2)});
}

void ProfileCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_menu)
        return;
    auto *menu = new ProfileMenu(this);
    menu->setObjectName(QStringLiteral("profileMenu"));
    menu->setMinimumWidth(width());
    const QString activeId = m_profile ? m_profile->id : QString();
    for (const Profile &profile : m_profiles) {
        QAction *a = menu->addAction(QFontMetrics(menu->font()).elidedText(profile.name, Qt::ElideRight, 320));
        a->setCheckable(true);
        a->setChecked(profile.id == activeId);
        a->setData(QStringLiteral("profile:") + profile.id);
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Models…    ") + platform_text::modelsKeys())->setData(QStringLiteral("models"));
    menu->addAction(QStringLiteral("Edit profile…"))->setData(QStringLiteral("edit"));
    menu->addAction(QStringLiteral("Add profile…"))->setData(QStringLiteral("add"));
    m_menu = menu;
    QCoro::connect(popupChoice(menu, mapToGlobal(QPoint(0, height() + 4))), this, [this](const QString &choice) {
        m_menu = nullptr;
        if (!choice.isEmpty())
            choose(choice);
    });
}

void ProfileCard::choose(const QString &value)
{
    if (value.startsWith(QLatin1String("profile:"))) {
        (void)connectionSwitchProvider.read()->select(value.mid(8));
    } else if (value == QLatin1String("models")) {
        if (m_profile)
            (void)showModelManager(this, *m_profile);
    } else if (value == QLatin1String("edit")) {
        if (m_profile)
            (void)showProfileEditor(this, *m_profile);
    } else if (value == QLatin1String("add")) {
        (void)showProfileEditor(this);
    }
}

PrimaryButton::PrimaryButton(const QString &label, const QString &keyHint, QWidget *parent)
    : QPushButton(label, parent)
    , m_keyHint(keyHint)
{
    setFixedHeight(36);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isEnabled();
    QColor fill = on ? c.accent : c.surface;
    if (on && isDown())
        fill = fill.darker(110);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 9, 9);
    const QColor ink = on ? c.onAccent : textColor(TextRole::Muted);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    const QPointF plus(20, height() / 2.0);
    p.drawLine(plus - QPointF(5, 0), plus + QPointF(5, 0));
    p.drawLine(plus - QPointF(0, 5), plus + QPointF(0, 5));
    p.setFont(kvFont(13, QFont::Medium));
    p.drawText(rect().adjusted(34, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    const KvTextStyle hint = kvKeyHint(ink);
    p.setFont(hint.font);
    p.setOpacity(0.6);
    p.drawText(rect().adjusted(0, 0, -12, 0), Qt::AlignRight | Qt::AlignVCenter, m_keyHint);
}

NavRow::NavRow(Icon icon, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
{
    setText(label);
    setFixedHeight(32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void NavRow::setTrailing(const QString &text)
{
    m_trailing = text;
    update();
}

void NavRow::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

void NavRow::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NavRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void NavRow::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected || m_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_selected ? c.accentSoft : c.hover);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QRectF icon(10, height() / 2.0 - 7.5, 15, 15);
    if (m_icon == Icon::robot) {
        paintChatIcon(p, ChatIcon::Robot, icon, textColor(TextRole::Muted));
    } else if (m_icon == Icon::notes) {
        p.setPen(QPen(textColor(TextRole::Muted), 1.3));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(icon.adjusted(2, 1, -2, -1), 2, 2);
        for (qreal y : {5.0, 8.0, 11.0})
            p.drawLine(QPointF(icon.left() + 5, icon.top() + y), QPointF(icon.right() - 5, icon.top() + y));
    } else {
        p.setPen(QPen(textColor(TextRole::Muted), 1.3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon.center(), 2.6, 2.6);
        p.drawEllipse(icon.center(), 6, 6);
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(icon.center());
            p.rotate(i * 45);
            p.drawLine(QPointF(0, -6), QPointF(0, -7.5));
            p.restore();
        }
    }
    int right = width() - 10;
    if (!m_trailing.isEmpty()) {
        QFont mono = kvMono().font;
        mono.setPointSizeF(kvFont(10.5).pointSizeF());
        p.setFont(mono);
        p.setPen(c.ok);
        const int w = QFontMetrics(mono).horizontalAdvance(m_trailing);
        p.drawText(QRect(right - w, 0, w, height()), Qt::AlignVCenter, m_trailing);
        right -= w + 8;
    }
    const QFont f = kvFont(13);
    p.setFont(f);
    p.setPen(m_selected ? c.text : textColor(TextRole::Secondary));
    const int left = 10 + 15 + 10;
    p.drawText(QRect(left, 0, right - left, height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(f).elidedText(text(), Qt::ElideRight, right - left));
}

Sidebar::Sidebar(QWidget *parent)
    : QWidget(parent)
    , m_card(new ProfileCard)
    , m_newChat(new PrimaryButton(QStringLiteral("New chat"), platform_text::newChatKeys()))
    , m_search(new SearchField)
    , m_body(new QStackedWidget)
    , m_nothing(new QWidget)
    , m_lists(new ChatLists)
    , m_results(new SearchResults)
    , m_agents(new NavRow(NavRow::Icon::robot, QStringLiteral("Agents")))
    , m_notes(new NavRow(NavRow::Icon::notes, QStringLiteral("Notes")))
    , m_settings(new NavRow(NavRow::Icon::gear, QStringLiteral("Settings")))
    , m_footerLine(new QWidget)
{
    setObjectName(QStringLiteral("kvSidebar"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, kTopGap, 0, 0);
    layout->setSpacing(0);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(kSide, 0, kSide, 0);
    top->setSpacing(12);
    top->addWidget(m_card);
    m_newChat->setObjectName(QStringLiteral("kvNewChat"));
    top->addWidget(m_newChat);
    top->addWidget(m_search);
    layout->addLayout(top);
    layout->addSpacing(8);

    m_body->setObjectName(QStringLiteral("kvSidebarBody"));
    m_body->addWidget(m_nothing);
    m_body->addWidget(m_lists);
    m_body->addWidget(m_results);
    m_body->setContentsMargins(8, 0, 8, 0);
    layout->addWidget(m_body, 1);
    // Down in the field walks into the results; Up on the first hit or Escape walks back.
    connect(m_search, &SearchField::downPressed, this, [this] {
        if (m_body->currentWidget() == m_results)
            m_results->enterFromField();
    });
    connect(m_results, &SearchResults::leftUp, this, [this] { m_search->lineEdit()->setFocus(Qt::TabFocusReason); });

    auto *footer = new QVBoxLayout;
    footer->setContentsMargins(kSide, 0, kSide, 14);
    footer->setSpacing(0);
    m_footerLine->setFixedHeight(1);
    themeFill(m_footerLine, &KvColors::hairline);
    footer->addWidget(m_footerLine);
    footer->addSpacing(10);
    m_agents->setObjectName(QStringLiteral("kvAgentsRow"));
    m_notes->setObjectName(QStringLiteral("kvNotesRow"));
    m_settings->setObjectName(QStringLiteral("kvSettingsRow"));
    footer->addWidget(m_agents);
    footer->addWidget(m_notes);
    footer->addWidget(m_settings);
    layout->addLayout(footer);

    connect(m_newChat, &QPushButton::clicked, this, [this] {
        if (m_profile)
            (void)startNewChat(m_profile->id);
    });
    connect(m_agents, &QAbstractButton::clicked, this, [] { agentsPanelOpenProvider.notifier().toggle(); });
    connect(m_notes, &QAbstractButton::clicked, this, [] { notesPanelOpenProvider.notifier().toggle(); });
    connect(m_settings, &QAbstractButton::clicked, this, [this] { (void)showSettingsDialog(this); });

    activeProfileProvider.listen(this, [this](const auto &) { showProfile(); });
    sidebarSearchProvider.listen(this, [this](const auto &) { showBody(); });
    // Rebuilt only when the number of active runs changes; no run is active before the first frame.
    afterFirstFrame(this, [this] {
        agentManagerProvider.listen(
            this, [](const AgentsState &s) { return s.activeCount(); },
            [this](int n) { m_agents->setTrailing(n >= 1 ? QString::number(n) + QStringLiteral(" running") : QString()); },
            true);
    });
    agentsPanelOpenProvider.listen(this, [this](bool open) { m_agents->setSelected(open); }, true);
    notesPanelOpenProvider.listen(this, [this](bool open) { m_notes->setSelected(open); }, true);
    showProfile();
}

void Sidebar::showProfile()
{
    m_profile = activeProfileProvider.read();
    m_newChat->setEnabled(m_profile.has_value());
    if (m_profile)
        m_lists->setProfileId(m_profile->id);
    showBody();
}

void Sidebar::showBody()
{
    if (!sidebarSearchProvider.read().trimmed().isEmpty())
        m_body->setCurrentWidget(m_results);
    else if (!m_profile)
        m_body->setCurrentWidget(m_nothing);
    else
        m_body->setCurrentWidget(m_lists);
}

QWidget *Sidebar::body() const
{
    return m_body->currentWidget() == m_nothing ? nullptr : m_body->currentWidget();
}

void Sidebar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), KvTheme::kv().panel);
}

} // namespace kv
