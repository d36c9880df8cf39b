/*
 * Puts one conversation on screen: a column of agent banner, header, message area, composer and
 * terminal pane, under an overlay for dragged files. Stored rows, attachments, settings and
 * in-flight chat state arrive through provider listeners, whose handlers pass them to the
 * transcript source and apply the change it returns to the view. User actions go the other way, to
 * the chat controller or the conversation settings. Header and composer are made when the
 * conversation row first arrives; a read-only screen gets neither, nor a terminal.
 */
#include "features/chat/chat_screen.h"

#include "agents/agent_panels.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/platform/native_bridge.h"
#include "ui/attachment_files.h"
#include "ui/chat_colors.h"
#include "engine/chat_controller.h"
#include "features/chat/header/wrap_up.h"
#include "features/chat/header/chat_header.h"
#include "ui/chat_icons.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_field.h"
#include "features/chat/settings/conversation_settings.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/transcript/transcript_view.h"
#include "features/notes/notes_panel_state.h"
#include "features/terminal/terminal_glyph.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_pane_view.h"
#include "data/app_settings.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kv {

namespace {

// The tile has already confined the path (tool logs to their folder, pictures to the
// attachments); a failure to open says nothing.
QCoro::Task<> openPath(QString path, bool reveal)
{
    // The path is a by-value parameter because the coroutine can still be suspended when the
    // caller's string is gone.
    const auto bridge = nativeBridgeProvider.read();
    try {
        if (reveal)
            co_await bridge->revealInFinder(path);
        else
            co_await bridge->openPath(path);
    } catch (...) {
    }
}

ChatController &controller() { return chatControllerProvider.notifier(); }

// The strip above an agent's conversation. The back button starts hidden; ChatScreen handles its
// click and shows it once the parent conversation is known.
class AgentBanner : public QWidget {
public:
    explicit AgentBanner(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("agentBanner"));
        setFixedHeight(36);
        auto *row = new QHBoxLayout(this);
        // The 40 px on the left leave room for the robot that paintEvent draws from x = 14 to 32.
        row->setContentsMargins(40, 0, 10, 0);
        auto *label = new QLabel(QStringLiteral("Agent transcript"), this);
        label->setObjectName(QStringLiteral("agentBannerText"));
        label->setFont(kvFont(12.5, QFont::Medium));
        row->addWidget(label);
        row->addStretch(1);
        back = new QPushButton(QStringLiteral("Back to parent chat"), this);
        back->setObjectName(QStringLiteral("backToParent"));
        back->setProperty("kvButton", QStringLiteral("text"));
        back->setCursor(Qt::PointingHandCursor);
        back->setFont(kvFont(12.5, QFont::Medium));
        themeRoles(back, {{QPalette::ButtonText, &KvColors::accent}});
        back->hide();
        row->addWidget(back);
    }
    QPushButton *back = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.fillRect(rect(), withOpacity(c.accent, 0.12));
        paintChatIcon(p, ChatIcon::Robot, QRectF(14, (height() - 18) / 2.0, 18, 18), c.accent);
    }
};

// Centred in the message area of a conversation without messages.
class EmptyChat : public QWidget {
public:
    explicit EmptyChat(QWidget *parent) : QWidget(parent) { setObjectName(QStringLiteral("emptyChat")); }

    static const QString kTitle;
    static const QList<QPair<ChatIcon, QString>> &hints()
    {
        static const QList<QPair<ChatIcon, QString>> rows{
            {ChatIcon::Attachment, QStringLiteral("Drop, paste or attach images, PDFs, documents and code")},
            {ChatIcon::WebSearch, QStringLiteral("Ask it to search the web or fetch a page")},
            {ChatIcon::Robot, QStringLiteral("Ask for research \"in parallel\" to spawn agents")},
            {ChatIcon::Sliders, QStringLiteral("Model, thinking, tools and system prompt are per chat")},
        };
        return rows;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QFont titleFont = kvFont(17, QFont::Medium);
        const QFont hintFont = kvFont(13);
        const QFontMetrics tm(titleFont), hm(hintFont);
        constexpr int kRow = 28, kIcon = 16, kIconGap = 10, kTitleGap = 18;
        // The widest hint sets the width of the block, so the icons share one left edge while the
        // block as a whole is centred.
        int hintWidth = 0;
        for (const auto &[icon, text] : hints())
            hintWidth = qMax(hintWidth, kIcon + kIconGap + hm.horizontalAdvance(text));
        // Title, gap and rows are centred as one block: a 20 px title gives 20 + 18 + 4 * 28 =
        // 150, which in a 600 px high area starts at y = 225.
        const int total = tm.height() + kTitleGap + kRow * int(hints().size());
        int y = (height() - total) / 2;
        p.setFont(titleFont);
        p.setPen(c.textFaint);
        p.drawText(QRect(0, y, width(), tm.height()), Qt::AlignHCenter | Qt::AlignVCenter, kTitle);
        y += tm.height() + kTitleGap;
        const int x = (width() - hintWidth) / 2;
        p.setFont(hintFont);
        for (const auto &[icon, text] : hints()) {
            paintChatIcon(p, icon, QRectF(x, y + (kRow - kIcon) / 2.0, kIcon, kIcon), c.textFaint);
            p.setPen(c.textFaint);
            p.drawText(QRect(x + kIcon + kIconGap, y, width(), kRow), Qt::AlignVCenter | Qt::AlignLeft, text);
            y += kRow;
        }
    }
};
const QString EmptyChat::kTitle = QStringLiteral("Send a message to start");

// Over the whole screen while files are dragged onto it; lets every pointer event through.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("dropOverlay"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    static const QString kText;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), withOpacity(c.accent, 0.08));
        const QFont font = kvFont(14, QFont::Medium);
        const QFontMetrics fm(font);
        // At least 240 px wide, and wider when the text with 32 px on either side needs it.
        const QSize box(qMax(240, fm.horizontalAdvance(kText) + 64), 120);
        const QRectF r(QPointF((width() - box.width()) / 2.0, (height() - box.height()) / 2.0), box);
        p.setPen(QPen(c.accent, 1.5));
        p.setBrush(c.raised);
        // Half of the 1.5 px pen falls outside the path, so the inset of 0.75 keeps the stroke
        // within the box.
        p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);
        paintChatIcon(p, ChatIcon::Upload, QRectF(r.center().x() - 16, r.top() + 22, 32, 32), c.accent);
        p.setFont(font);
        p.setPen(c.text);
        p.drawText(QRectF(r.left(), r.top() + 64, r.width(), fm.height() + 8), Qt::AlignCenter, kText);
    }
};
const QString DropOverlay::kText = QStringLiteral("Drop files to attach");

} // namespace

namespace {

// Counts the focus moves the user makes (a click, a shortcut); Qt's own moves (a focused widget
// hidden) and programmatic ones do not count.
class FocusMoves : public QObject {
public:
    // Created on first use, which needs the application object to exist, and kept until the
    // process ends. Counting starts then; that is enough, because callers only compare a count
    // with an earlier one.
    static FocusMoves *instance()
    {
        static auto *moves = [] {
            auto *m = new FocusMoves;
            QCoreApplication::instance()->installEventFilter(m);
            return m;
        }();
        return moves;
    }
    [[nodiscard]] quint64 count() const { return m_count; }
    // The count when a chat that opens later was asked for.
    std::optional<quint64> request;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason)
                ++m_count;
        }
        // The filter only watches; false lets the event go on to its receiver.
        return false;
    }

private:
    quint64 m_count = 0;
};

} // namespace

ChatScreen::ChatScreen(QString conversationId, bool readOnly, QWidget *parent)
    : QWidget(parent), m_conversationId(std::move(conversationId)), m_readOnly(readOnly)
{
    setObjectName(QStringLiteral("chatScreen"));
    auto *moves = FocusMoves::instance();
    // A count noted by noteOpenRequest wins over the present one, so a click between the request
    // and this constructor still tells against taking the focus: noted at 7, clicked to 8, and
    // claimFocus sees a difference. The request is used up here, or a later screen would compare
    // with a stale count.
    m_focusMovesAtOpen = moves->request.value_or(moves->count());
    moves->request.reset();
    // An agent's transcript takes no files: it has no composer to attach them to.
    setAcceptDrops(!m_readOnly);
    setAutoFillBackground(true);

    const QString id = m_conversationId;
    ChatTranscriptSource::Actions actions;
    // The source dies with this screen, so its actions may use it. A read-only transcript belongs to an agent run; only its runner writes its rows and asks its model.
    actions.readOnly = m_readOnly;
    if (!m_readOnly) {
        actions.message.editAndResend = [this](const MessageTileData &message, const QString &text) {
            // The tile carries display data while the controller wants the stored row, so it is
            // looked up by id; if the row has gone, nothing is sent.
            if (const auto row = m_source->row(message.id))
                (void)controller().editAndResend(message.conversationId, *row, text);
        };
        actions.message.regenerate = [](const QString &conversation) { (void)controller().regenerate(conversation); };
        actions.message.send = [](const QString &conversation, const QString &text) {
            (void)controller().send(conversation, text);
        };
        actions.call.cancel = [](const QString &callId) { controller().cancelTool(callId); };
        actions.undoCompaction = [this](const QString &summaryId) {
            (void)ConversationSettings(this).undoCompaction(summaryId);
        };
    }
    // Opening files and other transcripts stays possible in a read-only transcript too.
    actions.call.openPath = [](const QString &path) { (void)openPath(path, false); };
    actions.call.revealPath = [](const QString &path) { (void)openPath(path, true); };
    actions.call.database = databaseProvider.read();
    actions.call.openTranscript = [](const QString &conversation) { transcriptStateProvider.notifier().show(conversation); };
    actions.call.files = AttachmentFiles::fromProviders();
    m_source = std::make_unique<ChatTranscriptSource>(ChatColors::current(), std::move(actions));

    // The column is in no layout of the screen, so that the overlay can cover the same area;
    // resizeEvent gives both the full rect.
    m_column = new QWidget(this);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *banner = new AgentBanner(m_column);
    m_banner = banner;
    m_backButton = banner->back;
    connect(m_backButton, &QPushButton::clicked, this, [this] {
        // The parent arrives later, through watchAgent, so it is read at the click and not
        // captured here.
        if (m_parentId)
            activeConversationIdProvider.notifier().setState(*m_parentId);
    });
    m_banner->hide();
    column->addWidget(m_banner);
    // The header comes with the conversation row (it is made from it).

    m_stack = new QStackedWidget(m_column);
    // This page must stay at index 0: showArea picks it by number and the others by pointer.
    m_stack->addWidget(new QWidget(m_stack)); // while the messages load
    m_error = new QLabel(m_stack);
    m_error->setObjectName(QStringLiteral("messagesError"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    m_stack->addWidget(m_error);
    m_empty = new EmptyChat(m_stack);
    m_stack->addWidget(m_empty);
    m_view = new TranscriptView(m_stack);
    m_view->viewport()->setAutoFillBackground(true);
    m_stack->addWidget(m_view);
    column->addWidget(m_stack, 1);

    m_composerSlot = new QWidget(m_column);
    m_composerSlot->setObjectName(QStringLiteral("composerSlot"));
    auto *slotLayout = new QVBoxLayout(m_composerSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_composerSlot->setVisible(!m_readOnly);
    column->addWidget(m_composerSlot);
    if (!m_readOnly) {
        // Stop from anywhere in the screen while a reply streams.
        auto *stopKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period), this);
        // Works while the focus is on the screen or any widget inside it, the composer field
        // included, and not elsewhere in the window.
        stopKey->setContext(Qt::WidgetWithChildrenShortcut);
        connect(stopKey, &QShortcut::activated, this, [this] {
            // A conversation is busy from the send itself, before a stream is open, so the key
            // works in that gap too.
            if (controller().state().isStreaming(m_conversationId) || controller().isBusy(m_conversationId))
                stop();
        });
    }

    m_overlay = new DropOverlay(this);
    // Stays hidden until conversationChanged finds the row.
    m_column->hide();

    // A new screen settles at the end of its conversation.
    m_view->setSource(m_source.get());
    // Backgrounds and tiles take the theme's colours; a switch repaints them at once.
    followTheme(this, [this] {
        // The viewport fills its own background, so it needs the colour as well as the screen.
        for (QWidget *w : {static_cast<QWidget *>(this), m_view->viewport()}) {
            QPalette pal = w->palette();
            pal.setColor(QPalette::Window, KvTheme::kv().bg);
            w->setPalette(pal);
        }
        m_source->setColors(ChatColors::current());
        for (int i = 0; i < m_source->count(); ++i)
            m_view->itemChanged(i);
    });

    // The handlers ignore the delivered value and read the current one themselves, which lets the
    // constructor call them directly below for what is already loaded.
    conversationProvider(id).listen(this, [this](const auto &) { conversationChanged(); });
    messagesProvider(id).listen(this, [this](const auto &) { messagesChanged(); });
    conversationAttachmentsProvider(id).listen(this, [this](const auto &) { attachmentsChanged(); });
    settingsMapProvider.listen(this, [this](const auto &) { effortChanged(); });
    // The first function narrows the state to this conversation's rows and calls; the second acts
    // on that selection.
    chatControllerProvider.listen(
        this, [this](const ChatState &state) { return shownActivity(state); }, [this](const auto &) { chatStateChanged(); });
    if (!m_readOnly) {
        terminalPaneProvider.listen(this, [id](const auto &panes) { return panes.value(id); },
                                    [this](const TerminalPaneState &) { terminalPaneChanged(); });
    }
    // The conversation goes first because it makes the header that messagesChanged fills.
    // Attachments go before the messages, so the source already has those that are loaded when the
    // rows come in.
    conversationChanged();
    attachmentsChanged();
    messagesChanged();
}

// C++ destroys the members, m_source among them, before QWidget's destructor deletes the child
// widgets, so the view has to be deleted by hand here.
ChatScreen::~ChatScreen()
{
    // The view must not outlive the source it reads.
    delete m_view;
    m_view = nullptr;
}

bool ChatScreen::showsConversation() const { return m_conversation.has_value(); }

// The toggle may come before there is a header. It then waits as a hidden child of the screen,
// which also frees it if no header is ever made, until conversationChanged hands it over.
void ChatScreen::setSidebarToggle(QWidget *toggle)
{
    if (m_header) {
        m_header->setSidebarToggle(toggle);
        return;
    }
    delete m_sidebarToggle;
    m_sidebarToggle = toggle;
    if (toggle) {
        toggle->setParent(this);
        toggle->hide();
    }
}

QCoro::Task<> ChatScreen::send(QString text)
{
    // Copied into the coroutine's frame, so nothing here reads the screen once the wait has begun.
    const QString id = m_conversationId;
    co_await controller().send(id, text);
}

void ChatScreen::stop() { controller().stop(m_conversationId); }

void ChatScreen::conversationChanged()
{
    const auto value = conversationProvider(m_conversationId).read();
    std::optional<Conversation> conversation;
    // Two levels can be empty: the provider has no value while it loads, and the value holds no
    // conversation when the row is gone.
    if (value.hasValue() && value.valueOrNull()->has_value())
        conversation = **value.valueOrNull();
    m_conversation = conversation;
    // Nothing at all while the row loads or when it is gone.
    m_column->setVisible(m_conversation.has_value());
    if (!m_conversation)
        return;
    if (!m_readOnly) {
        // Header and composer are each made once, from the first row, and updated in place after
        // that, so a changed row does not disturb what they hold.
        if (!m_header) {
            m_header = new ChatHeader(*m_conversation, m_column);
            // Index 1 is right below the banner, which keeps its place in the layout even while
            // hidden.
            static_cast<QVBoxLayout *>(m_column->layout())->insertWidget(1, m_header);
            m_header->show(); // with the row, not a turn of the event loop later
            // The messages may have loaded before the row; the header gets what the source holds
            // now and later lists through messagesChanged.
            m_header->setMessages(m_source->rows());
            m_header->onWrapUp = [this] { wrapUp(); };
            m_header->setTerminalToggle(new TerminalToggleButton(m_conversationId));
            if (m_sidebarToggle) {
                m_header->setSidebarToggle(m_sidebarToggle);
                m_sidebarToggle.clear();
            }
        } else {
            m_header->setConversation(*m_conversation);
        }
        if (!m_composer) {
            ComposerActions actions;
            actions.onSend = [this](QString text) { return send(std::move(text)); };
            actions.onStop = [this] { stop(); };
            m_composer = new Composer(*m_conversation, std::move(actions), m_composerSlot);
            m_composerSlot->layout()->addWidget(m_composer);
            m_composer->show();
            // If the screen was shown before the composer existed, the attempt in showEvent did
            // nothing and this one counts.
            claimFocus();
        } else {
            m_composer->setConversation(*m_conversation);
        }
    }
    // Not limited to the full screen: a read-only transcript also needs the run watch, to mark its
    // running calls.
    if (m_conversation->kind == ConversationKind::Agent)
        watchAgent();
    updateBanner();
    // The effort comes from fields of the row together with the settings, so a changed row means
    // working it out again.
    effortChanged();
    if (!m_readOnly)
        terminalPaneChanged();
}

void ChatScreen::wrapUp()
{
    // With this as the context, the function is not called if the screen is destroyed before the
    // wrap-up ends.
    QCoro::connect(runWrapUp(this, controller(), m_conversationId), this, [this](const QStringList &saved) {
        // Notes were written: show them, while this chat is still on screen.
        if (isVisible() && !saved.isEmpty())
            notesPanelOpenProvider.notifier().setState(true);
    });
}

void ChatScreen::terminalPaneChanged()
{
    // The listener can fire before the row is there; conversationChanged calls this again once it
    // is, so no state is lost.
    if (!m_conversation)
        return;
    const TerminalPaneState state = terminalPaneProvider.notifier().of(m_conversationId);
    auto *column = static_cast<QVBoxLayout *>(m_column->layout());
    if (!state.visible) {
        // The pane goes; its session stays in the registry.
        delete m_terminalPane;
        m_terminalPane = nullptr;
    } else if (!m_terminalPane) {
        m_terminalPane = new TerminalPaneView(m_conversationId, m_column);
        column->addWidget(m_terminalPane);
    }
    // A maximized pane takes the whole stretch while the message area and composer are hidden.
    // Otherwise its stretch is 0 and the message area, at 1, gets the spare height.
    const bool maximized = state.visible && state.maximized;
    m_stack->setVisible(!maximized);
    m_composerSlot->setVisible(!maximized && !m_readOnly);
    if (m_terminalPane) {
        m_terminalPane->setMaximized(maximized);
        column->setStretchFactor(m_terminalPane, maximized ? 1 : 0);
        m_terminalPane->show();
    }
}

void ChatScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    claimFocus();
}

// Gives the composer field the focus at most once in the life of a screen. It is tried when the
// screen shows and when the composer is made; whichever comes second finds both conditions met.
void ChatScreen::claimFocus()
{
    if (!m_claimFocus || !m_composer || !isVisible())
        return;
    // Used up even if a check below refuses, so hiding the chat and showing it again does not take
    // the focus later.
    m_claimFocus = false;
    // A different count means the user clicked or used a shortcut since the chat was asked for,
    // and the focus they chose stands.
    if (FocusMoves::instance()->count() != m_focusMovesAtOpen)
        return;
    // A dialog opened before the chat keeps the focus; closing it gives the focus back as it was.
    if (DialogHost::of(this)->openCount() > 0)
        return;
    // FocusMoves does not count this reason, so the claim is not mistaken for a move by the user.
    m_composer->field()->setFocus(Qt::OtherFocusReason);
}

// Call it when a chat is asked for, before its screen is constructed: the next ChatScreen made
// takes the noted count, whichever conversation it shows.
void ChatScreen::noteOpenRequest()
{
    auto *moves = FocusMoves::instance();
    moves->request = moves->count();
}

void ChatScreen::updateBanner()
{
    const bool agent = m_conversation && m_conversation->kind == ConversationKind::Agent;
    m_banner->setVisible(agent && !m_readOnly);
    // Needs its own test, because the banner can show while the parent is still being looked up or
    // when no run names one.
    m_backButton->setVisible(m_parentId.has_value());
}

void ChatScreen::watchAgent()
{
    if (m_agentWatched)
        return;
    // conversationChanged runs again for each change of the row; without this flag every run would
    // add another listener and another watch.
    m_agentWatched = true;
    const auto parent = parentConversationProvider(m_conversationId);
    parent.listen(
        this,
        [this](const AsyncValue<std::optional<QString>> &value) {
            // A lookup without data and one that found no parent both end as nullopt, which keeps
            // the back button hidden.
            m_parentId = value.dataOrNull().value_or(std::nullopt);
            updateBanner();
        },
        true);
    m_agentRuns = new AgentRunWatch(m_conversationId, this);
    connect(m_agentRuns, &AgentRunWatch::updated, this, &ChatScreen::agentRunsChanged);
}

void ChatScreen::agentRunsChanged()
{
    m_agentRunning = m_agentRuns->running();
    chatStateChanged();
}

void ChatScreen::effortChanged()
{
    std::optional<QString> effort;
    if (m_conversation) {
        // Settings that have no value yet count as an empty map; the settings listener calls this
        // again when they arrive.
        const auto settings = settingsMapProvider.read();
        effort = effectiveEffort(m_conversation->reasoningEffort, m_conversation->thinkingEnabled,
                                 settings.valueOr(SettingsMap()));
    }
    m_source->setEffort(effort).applyTo(m_view);
}

// Serves both as the listener's selector and as the base of activity(). The result depends on the
// rows in the source as well as on the state, so it must be worked out again after new rows: a
// live piece dropped here for want of its row may have one by then.
ConversationActivity ChatScreen::shownActivity(const ChatState &state) const
{
    ConversationActivity a = ConversationActivity::of(state, m_conversationId, state.isBusy(m_conversationId));
    // Other conversations' pieces and calls would only make the transcript look for rows it has not.
    for (auto it = a.live.begin(); it != a.live.end();) {
        // erase returns the next position, so only the branch that keeps an entry advances.
        if (m_source->hasRow(it.key()))
            ++it;
        else
            it = a.live.erase(it);
    }
    for (auto it = a.runningTools.begin(); it != a.runningTools.end();) {
        if (m_source->hasCall(*it))
            ++it;
        else
            it = a.runningTools.erase(it);
    }
    return a;
}

ConversationActivity ChatScreen::activity() const
{
    ConversationActivity a = shownActivity(controller().state());
    if (m_agentRunning && !a.activeReply) {
        // The latest reply of a running agent is the one whose calls run.
        const QList<Message> &rows = m_source->rows();
        // Goes from the last row back: with user, assistant, tool it passes the tool row and picks
        // the assistant one. Without an assistant row, activeReply stays unset.
        for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
            if (it->role == MessageRole::Assistant) {
                a.activeReply = it->id;
                break;
            }
        }
    }
    return a;
}

void ChatScreen::chatStateChanged()
{
    m_source->setActivity(activity()).applyTo(m_view);
    Q_EMIT activityChanged();
}

void ChatScreen::messagesChanged()
{
    const auto value = messagesProvider(m_conversationId).read();
    // Tested before the value, so an error wins even if an older list is still held.
    if (value.hasError()) {
        showArea(Area::Error, value.errorMessage());
        return;
    }
    if (!value.hasValue()) {
        // A blank page while loading, so the hints for an empty chat do not flash up in a
        // conversation that has messages.
        showArea(Area::Nothing);
        return;
    }
    const QList<Message> &rows = *value.valueOrNull();
    if (m_header)
        m_header->setMessages(rows);
    // The area first, so the transcript lays out at its real size.
    showArea(rows.isEmpty() ? Area::Empty : Area::Transcript);
    // The rows go in before activity() is called, because shownActivity asks the source which rows
    // and calls it has. Merging the two changes updates the view once.
    TranscriptChange change = m_source->setMessages(rows);
    // The flags may depend on the rows (an agent's latest reply).
    change.merge(m_source->setActivity(activity()));
    change.applyTo(m_view);
}

void ChatScreen::attachmentsChanged()
{
    const auto value = conversationAttachmentsProvider(m_conversationId).read();
    // Without a value the source keeps the attachments it has.
    if (!value.hasValue())
        return;
    m_source->setAttachments(*value.valueOrNull()).applyTo(m_view);
}

void ChatScreen::showArea(Area area, const QString &error)
{
    // An error goes through even when one is already shown, since its text may be another.
    if (m_area == area && area != Area::Error)
        return;
    m_area = area;
    // Give the page its size before it shows, or it first lays out at a stale one.
    for (int i = 0; i < m_stack->count(); ++i)
        m_stack->widget(i)->setGeometry(m_stack->contentsRect());
    switch (area) {
    case Area::Nothing: m_stack->setCurrentIndex(0); break;
    case Area::Error:
        m_error->setText(error);
        m_stack->setCurrentWidget(m_error);
        break;
    case Area::Empty: m_stack->setCurrentWidget(m_empty); break;
    case Area::Transcript: m_stack->setCurrentWidget(m_view); break;
    }
}

void ChatScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_column->setGeometry(rect());
    m_overlay->setGeometry(rect());
}

void ChatScreen::setDragging(bool dragging)
{
    if (m_dragging == dragging)
        return;
    m_dragging = dragging;
    m_overlay->setGeometry(rect());
    m_overlay->setVisible(dragging);
    // Children given to the screen after the overlay was made, such as a waiting sidebar toggle,
    // stack above it, so it is raised whenever it shows.
    if (dragging)
        m_overlay->raise();
}

void ChatScreen::dragEnterEvent(QDragEnterEvent *event)
{
    // Any URL gets the drag accepted here; dropEvent sorts out which of them are local files.
    if (m_readOnly || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDragging(true);
}

void ChatScreen::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ChatScreen::dragLeaveEvent(QDragLeaveEvent *event)
{
    setDragging(false);
    event->accept();
}

void ChatScreen::dropEvent(QDropEvent *event)
{
    // Qt sends no leave event after a drop, so the overlay has to be taken down here as well.
    setDragging(false);
    if (m_readOnly) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    event->acceptProposedAction();
    if (!paths.isEmpty())
        (void)ConversationSettings(this).attachPaths(m_conversationId, paths);
}

} // namespace kv
