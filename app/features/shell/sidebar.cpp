#include "features/shell/sidebar.h"

#include "core/state/conversation_providers.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "core/client/server_types.h"
#include "features/shell/new_chat.h"
#include "features/shell/shell_widgets.h"
#include "features/settings/settings_dialog.h"
#include "ui/theme.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace kv {

namespace {

constexpr int kTopGap = 52;
constexpr int kSide = 12;
constexpr int kRowHeight = 32;
constexpr int kIdRole = Qt::UserRole;

// The card of the active profile: name over its server kind, on the container surface.
class ProfileCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(KvTheme::kv().surface);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

// One chat per row: its title on one line, the open one on the selection tint.
class ChatRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {0, kRowHeight}; }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const KvColors &c = KvTheme::kv();
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(option.rect).adjusted(0, 1, 0, -1);
        p->setPen(Qt::NoPen);
        if (option.state & QStyle::State_Selected) {
            p->setBrush(c.accentSoft);
            p->drawRoundedRect(box, 8, 8);
        } else if (option.state & QStyle::State_MouseOver) {
            p->setBrush(c.hover);
            p->drawRoundedRect(box, 8, 8);
        }
        const QFont font = kvFont(13);
        p->setFont(font);
        p->setPen(c.text);
        const QRect text = option.rect.adjusted(10, 0, -10, 0);
        p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                    QFontMetrics(font).elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        p->restore();
    }
};

} // namespace

Sidebar::Sidebar(QWidget *parent)
    : QWidget(parent)
    , m_profileName(new QLabel)
    , m_profileDetail(new QLabel)
    , m_newChat(new AddButton(QStringLiteral("New chat")))
    , m_chats(new QListWidget)
{
    setObjectName(QStringLiteral("kvSidebar"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kSide, kTopGap, kSide, kSide);
    layout->setSpacing(0);

    auto *card = new ProfileCard;
    card->setObjectName(QStringLiteral("kvProfileCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(12, 9, 12, 9);
    cardLayout->setSpacing(2);
    m_profileName->setObjectName(QStringLiteral("kvProfileName"));
    m_profileDetail->setObjectName(QStringLiteral("kvProfileDetail"));
    styleLabel(m_profileName, 13, TextRole::Main, QFont::Medium);
    styleLabel(m_profileDetail, 11, TextRole::Muted);
    cardLayout->addWidget(m_profileName);
    cardLayout->addWidget(m_profileDetail);
    layout->addWidget(card);
    layout->addSpacing(12);

    m_newChat->setObjectName(QStringLiteral("kvNewChat"));
    layout->addWidget(m_newChat);
    connect(m_newChat, &QPushButton::clicked, this, [this] {
        if (m_profile)
            (void)startNewChat(m_profile->id);
    });
    layout->addSpacing(12);

    m_chats->setObjectName(QStringLiteral("kvChatList"));
    m_chats->setFrameShape(QFrame::NoFrame);
    m_chats->setItemDelegate(new ChatRowDelegate(m_chats));
    m_chats->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chats->setMouseTracking(true);
    m_chats->setAttribute(Qt::WA_Hover);
    m_chats->viewport()->setAutoFillBackground(false);
    m_chats->setAutoFillBackground(false);
    m_chats->setSelectionMode(QAbstractItemView::SingleSelection);
    m_chats->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_chats, 1);
    auto *settings = new QPushButton(QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("kvSettingsRow"));
    settings->setProperty("kvButton", QStringLiteral("text"));
    connect(settings, &QPushButton::clicked, this, [this] { (void)showSettingsDialog(this); });
    layout->addWidget(settings);
    connect(m_chats, &QListWidget::itemClicked, this, [](QListWidgetItem *item) {
        activeConversationIdProvider.notifier().setState(item->data(kIdRole).toString());
    });

    activeProfileProvider.listen(this, [this](const std::optional<Profile> &) {
        showProfile();
        showChats();
    });
    allConversationsProvider.listen(this, [this](const AsyncValue<QList<Conversation>> &) { showChats(); });
    activeConversationIdProvider.listen(this, [this](const std::optional<QString> &) { showOpenChat(); });
    showProfile();
    showChats();
}

void Sidebar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), KvTheme::kv().panel);
}

void Sidebar::showProfile()
{
    m_profile = activeProfileProvider.read();
    if (m_profile) {
        m_profileName->setText(m_profile->name);
        m_profileDetail->setText(serverTypeLabel(effectiveServerType(*m_profile)));
    } else {
        m_profileName->setText(QStringLiteral("Choose a profile"));
        m_profileDetail->setText(QStringLiteral("No profile"));
    }
    m_newChat->setEnabled(m_profile.has_value());
}

void Sidebar::showChats()
{
    QList<Conversation> chats;
    if (m_profile) {
        for (const Conversation &c : allConversationsProvider.read().valueOr({}))
            if (c.profileId == m_profile->id)
                chats.append(c);
    }
    std::stable_sort(chats.begin(), chats.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updatedAt > b.updatedAt; });
    m_chats->clear();
    for (const Conversation &c : chats) {
        auto *item = new QListWidgetItem(c.title, m_chats);
        item->setData(kIdRole, c.id);
        item->setToolTip(c.title);
    }
    showOpenChat();
}

void Sidebar::showOpenChat()
{
    const std::optional<QString> open = activeConversationIdProvider.read();
    m_chats->clearSelection();
    for (int i = 0; i < m_chats->count(); ++i) {
        QListWidgetItem *item = m_chats->item(i);
        if (open && item->data(kIdRole).toString() == *open) {
            item->setSelected(true);
            m_chats->setCurrentItem(item);
        }
    }
}

} // namespace kv
