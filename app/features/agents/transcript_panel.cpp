/*
 * Shows one agent conversation in a rail beside the workspace, with a header above an embedded
 * ChatScreen. transcriptStateProvider holds the id of the open transcript and drives everything:
 * the slot listens to it and creates, keeps or replaces the rail. The rail's close button only
 * changes that state, and the slot then removes the rail in response. A rail is bound to one
 * conversation for its whole life, so another id means a new rail.
 */
#include "features/agents/transcript_panel.h"

#include "core/state/conversation_providers.h"
#include "features/agents/agent_widgets.h"
#include "features/chat/chat_screen.h"
#include "ui/chat_icons.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace kv {

namespace {

class RobotMark : public QWidget {
public:
    // The extra 2 px leave a 1 px margin around the 16 px icon.
    explicit RobotMark(QWidget *parent) : QWidget(parent) { setFixedSize(18, 18); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paintChatIcon(p, ChatIcon::Robot, QRectF(1, 1, 16, 16), KvTheme::kv().accent);
    }
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), KvTheme::kv().hairline); }
};

} // namespace

TranscriptRail::TranscriptRail(QString conversationId, QWidget *parent)
    : QWidget(parent), m_conversationId(std::move(conversationId))
{
    setObjectName(QStringLiteral("transcriptRail"));
    setMinimumWidth(kMinWidth);
    setMaximumWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("transcriptHeader"));
    header->setFixedHeight(44);
    themeFill(header, &KvColors::panel);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(8);
    row->addWidget(new RobotMark(header));
    m_title = new ElidedLabel(header);
    m_title->setObjectName(QStringLiteral("transcriptTitle"));
    m_title->setFont(kvFont(13, QFont::Medium));
    m_title->setFullText(QStringLiteral("Agent transcript"));
    row->addWidget(m_title, 1);
    m_close = agentGlyphButton(AgentGlyph::Close, QStringLiteral("Close transcript"), header);
    m_close->setObjectName(QStringLiteral("closeTranscript"));
    row->addWidget(m_close);
    column->addWidget(header);

    m_screen = new ChatScreen(m_conversationId, true, this);
    m_screen->setObjectName(QStringLiteral("transcript-") + m_conversationId);
    column->addWidget(m_screen, 1);

    connect(m_close, &QAbstractButton::clicked, this, [] { transcriptStateProvider.notifier().close(); });
    conversationProvider(m_conversationId)
        .listen(
            this,
            [this](const AsyncValue<std::optional<Conversation>> &value) {
                // Two levels of optional: the outer is empty while no value is available, the
                // inner when the provider has answered without a conversation. Both must hold
                // before the title is read; otherwise the generic heading stays. The listener also
                // keeps the heading current when the conversation is renamed.
                const auto &conversation = value.valueOrNull();
                m_title->setFullText(conversation && *conversation ? QStringLiteral("Agent · ") + (*conversation)->title
                                                                   : QStringLiteral("Agent transcript"));
            },
            true);
}

QString TranscriptRail::title() const
{
    return m_title->fullText();
}

TranscriptRailSlot::TranscriptRailSlot(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("transcriptRailSlot"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The divider goes in first so that rails added later sit to its right. The layout must exist
    // before the listener is registered, because follow() adds to it.
    row->addWidget(new Divider(this));
    transcriptStateProvider.listen(this, [this](const std::optional<QString> &id) { follow(id); }, true);
}

void TranscriptRailSlot::follow(const std::optional<QString> &conversationId)
{
    // The same id again keeps the existing rail, so its ChatScreen is not rebuilt.
    if (m_rail && conversationId && m_rail->conversationId() == *conversationId) {
        setVisible(true);
        return;
    }
    if (m_rail) {
        // Deletion waits for the event loop, so the old rail is hidden at once; otherwise it could
        // briefly share the row with its successor. Clearing m_rail keeps later calls from
        // touching a rail that is due for deletion.
        m_rail->hide();
        m_rail->deleteLater(); // its close button may be the sender
        m_rail = nullptr;
    }
    if (conversationId) {
        m_rail = new TranscriptRail(*conversationId, this);
        layout()->addWidget(m_rail);
    }
    // Without an id the whole slot hides, divider included, and takes no room in its parent's
    // layout.
    setVisible(bool(conversationId));
}

} // namespace kv
