/*
 * Builds a conversation's message card and connects it to the app's state. Listeners set up in
 * watch() carry the chat state, active profile, settings and model list into the child widgets.
 * User actions go out through the callbacks in ComposerActions and through ConversationSettings.
 * Sending, reading the clipboard and choosing files run as coroutines whose results return through
 * QCoro::connect with the composer as context, so a result that arrives after its destruction is
 * dropped. Attach and send failures share one queue, m_messages, and appear one snack bar at a
 * time.
 */
#include "features/chat/composer/composer.h"

#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "core/platform/native_bridge.h"
#include "core/platform/platform_text.h"
#include "core/state/profile_providers.h"
#include "ui/chat_colors.h"
#include "engine/chat_controller.h"
#include "ui/chat_fonts.h"
#include "features/chat/composer/composer_chips.h"
#include "features/chat/composer/composer_field.h"
#include "features/chat/composer/composer_pending.h"
#include "features/chat/settings/conversation_settings.h"
#include "ui/file_dialogs.h"
#include "ui/icon_button.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace kv {

namespace {

constexpr int kColumn = 820;  // the centred column the card lies in
constexpr int kSide = 24;     // card to column edge
// The margins also hold the shadow that paintEvent draws around the card: its widest ring reaches
// 5 px above, 11 px below and 8 px to each side, so smaller margins than these would clip it.
constexpr int kAbove = 14;
constexpr int kBelow = 18;
constexpr int kRadius = 14;

const QString kKeyHint = QStringLiteral("↵ send  ·  ⇧ ↵ newline");

// Lays the card out in the centred column in one step with the widget's size, so no paint ever
// sees the card at the full width with the margins of the previous size.
class CentredColumn : public QVBoxLayout {
public:
    explicit CentredColumn(QWidget *parent) : QVBoxLayout(parent) { setContentsMargins(kSide, kAbove, kSide, kBelow); }

    void setGeometry(const QRect &rect) override
    {
        // Half of what exceeds the column on each side. At a width of 1000 this is 90, so with the
        // side margins the card runs from 114 to 886; at 820 or less it is 0 and only the margins
        // remain.
        const int outside = (rect.width() - qMin(rect.width(), kColumn)) / 2;
        QVBoxLayout::setGeometry(rect.adjusted(outside, 0, -outside, 0));
    }
};

// The composer paints the card's face and shadow from the card's geometry: wherever the card
// goes, the composer paints again.
class RepaintOnGeometry : public QObject {
public:
    // The filter is a child of the watched widget and dies with it, so the caller need not keep
    // the pointer. The painter must live at least as long, which holds for the composer as the
    // card's parent.
    RepaintOnGeometry(QWidget *watched, QWidget *painter) : QObject(watched), m_painter(painter)
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            m_painter->update();
        // False passes the event on, so the card still handles its own moves and resizes.
        return false;
    }

private:
    QWidget *m_painter;
};

// The "+" button: an outlined 30 px square, dimmed while disabled.
class SquareButton : public IconButton {
public:
    explicit SquareButton(std::function<void()> action, QWidget *parent) : IconButton(parent)
    {
        setObjectName(QStringLiteral("attachButton"));
        setFixedSize(30, 30);
        setToolTip(QStringLiteral("Attach files or images"));
        // The colours are looked up inside the function rather than captured, so each call gives
        // those current at that time.
        setLook([] {
            const ChatColors c = ChatColors::current();
            Look look;
            look.ink = c.textMuted;
            look.hoverFill = c.hover;
            look.border = c.border;
            look.radius = 8;
            look.inset = 0.5;
            look.disabledOpacity = 0.4;
            return look;
        });
        setGlyph([](QPainter &p, const QRectF &box, const QColor &ink) {
            const QPointF mid = box.center();
            p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(mid + QPointF(-6, 0), mid + QPointF(6, 0));
            p.drawLine(mid + QPointF(0, -6), mid + QPointF(0, 6));
        });
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
            if (action)
                action();
        });
    }
};

// Send (an upward arrow on the accent) or, while a reply streams, Stop (a square on the raised surface).
class SendButton : public IconButton {
public:
    SendButton(std::function<void()> send, std::function<void()> stop, QWidget *parent)
        : IconButton(parent), m_send(std::move(send)), m_stop(std::move(stop))
    {
        setObjectName(QStringLiteral("sendButton"));
        setFixedSize(34, 30);
        setToolTip(QStringLiteral("Send"));
        // Look and glyph both read m_stopping when they are called, so setStopping only has to
        // flip the flag and ask for a repaint.
        setLook([this] {
            const ChatColors c = ChatColors::current();
            Look look;
            look.fill = m_stopping ? c.raisedHigh : c.accent;
            look.ink = m_stopping ? c.text : c.onAccent;
            look.radius = 8;
            return look;
        });
        setGlyph([this](QPainter &p, const QRectF &box, const QColor &ink) {
            const QPointF mid = box.center();
            if (m_stopping) {
                QPainterPath square;
                square.addRoundedRect(QRectF(mid.x() - 5.5, mid.y() - 5.5, 11, 11), 2, 2);
                p.fillPath(square, ink);
                return;
            }
            // Upward arrow, 18 px box.
            p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawLine(mid + QPointF(0, 6.5), mid + QPointF(0, -6.5));
            // Each wing drops 5.5 px while it spreads 5.5 px, which makes the head a right angle
            // with its tip on the end of the shaft.
            const QPointF head[] = {mid + QPointF(-5.5, -1), mid + QPointF(0, -6.5), mid + QPointF(5.5, -1)};
            p.drawPolyline(head, 3);
        });
        connect(this, &QAbstractButton::clicked, this, [this] {
            // Chosen at the click by the flag that also picks the glyph, so the button does what
            // it shows.
            const auto &action = m_stopping ? m_stop : m_send;
            if (action)
                action();
        });
    }
    void setStopping(bool stopping)
    {
        // showChatView comes through here on every update, mostly with the same value; those calls
        // cost no repaint.
        if (stopping == m_stopping)
            return;
        m_stopping = stopping;
        setToolTip(stopping ? QStringLiteral("Stop  ") + platform_text::commandKey() + QStringLiteral(".")
                            : QStringLiteral("Send"));
        update();
    }

private:
    std::function<void()> m_send;
    std::function<void()> m_stop;
    bool m_stopping = false;
};

// The key hint, right-aligned; where the row is too narrow it starts at the left and fades out.
class KeyHint : public QWidget {
public:
    explicit KeyHint(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("keyHint"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(30);
        setMinimumWidth(0);
    }
    // Measuring and painting must use this same font, or the test for a hint that fits would
    // compare the wrong width.
    [[nodiscard]] static QFont hintFont()
    {
        QFont f = chatMonoFont(11);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        return f;
    }
    [[nodiscard]] QSize sizeHint() const override { return {QFontMetrics(hintFont()).horizontalAdvance(kKeyHint), 30}; }
    // A minimum of zero lets the row squeeze the hint down to nothing before the card has to
    // widen; paintEvent copes with whatever width is left.
    [[nodiscard]] QSize minimumSizeHint() const override { return {0, 30}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ChatColors c = ChatColors::current();
        const QFontMetrics fm(hintFont());
        const int natural = fm.horizontalAdvance(kKeyHint);
        // Without a width the layer below would be a null image, which cannot be painted on.
        if (width() <= 0)
            return;
        QPainter p(this);
        p.setFont(hintFont());
        p.setPen(c.textDim);
        if (natural <= width()) {
            p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, kKeyHint);
            return;
        }
        // Too narrow: draw on a layer and fade its right end out.
        const qreal dpr = devicePixelRatioF();
        // The layer is sized in device pixels and then told its ratio, so the drawing below stays
        // in widget coordinates: 100 × 30 at a ratio of 2 gives a sharp 200 × 60 image.
        QImage layer(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(dpr);
        // A new QImage holds uninitialised memory, which would show around the letters.
        layer.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the layer itself is drawn.
            QPainter lp(&layer);
            lp.setFont(hintFont());
            lp.setPen(c.textDim);
            lp.drawText(QRect(0, 0, natural, height()), Qt::AlignLeft | Qt::AlignVCenter, kKeyHint);
            // DestinationIn keeps what is already drawn, multiplied by the alpha of what is
            // painted over it. Only the gradient's alpha counts, not its black.
            lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            // At a width of 100 the text is opaque up to 76 and gone at 100. Below 24 the fade
            // starts at the left edge.
            QLinearGradient fade(qMax(0, width() - 24), 0, width(), 0);
            fade.setColorAt(0, QColor(0, 0, 0, 255));
            fade.setColorAt(1, QColor(0, 0, 0, 0));
            lp.fillRect(rect(), fade);
        }
        p.drawImage(0, 0, layer);
    }
};

Composer::ChatView chatViewOf(const ChatState &state, const QString &conversationId)
{
    // Both the listener in watch() and refreshState() come through here, so showChatView gets the
    // same kind of view from either. Of the attach error only its presence is kept; the text
    // arrives by signal.
    return {state.pendingFor(conversationId), state.isBusy(conversationId), state.attachError.has_value()};
}

QCoro::Task<QStringList> systemFileChooser(QWidget *parent)
{
    auto *dialog = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Attach files"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // The parent is used only before this suspension, since the composer may be gone when the
    // answer comes.
    const FileDialogAnswer answer = co_await fileDialogAnswer(dialog);
    QStringList paths;
    for (const QUrl &url : answer.urls) {
        // Attaching works with file system paths, so a URL that is not a local file is left out.
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    co_return paths;
}

// The clipboard as the host reads it; a host that cannot read it leaves the plain text.
QCoro::Task<PasteboardContent> readPasteboard()
{
    try {
        auto bridge = nativeBridgeProvider.read();
        co_return co_await bridge->readPasteboard();
    } catch (const std::exception &) {
        // With neither files nor an image, paste() falls through to its text branch.
        co_return PasteboardContent{};
    }
}

// Why a send failed, once it is over; absent when it went out.
QCoro::Task<std::optional<QString>> sendFailure(std::function<QCoro::Task<>(QString)> send, QString text)
{
    // Function and text are taken by value and so live in the coroutine's frame until the send is
    // over, even without the composer. The try spans the call as well as the await, so an error
    // thrown before the first suspension is reported in the same way.
    try {
        auto sending = send(text);
        co_await std::move(sending);
    } catch (...) {
        co_return exceptionMessage(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace

Composer::Composer(Conversation conversation, ComposerActions actions, QWidget *parent)
    : QWidget(parent)
    , m_conversation(std::move(conversation))
    , m_actions(std::move(actions))
    , m_chooseFiles(systemFileChooser)
{
    setObjectName(QStringLiteral("composer"));
    // Maximum keeps the composer from growing taller than its content asks for, so spare height
    // goes to its neighbours.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("composerCard"));
    auto *outer = new CentredColumn(this);
    outer->addWidget(m_card);
    new RepaintOnGeometry(m_card, this);

    // The rows and buttons are children of the card: their callbacks never outlive the composer.
    m_pending = new PendingChipsRow(
        [this](QString attachmentId) {
            (void)ConversationSettings(this).removePending(m_conversation.id, attachmentId);
        },
        m_card);
    m_field = new ComposerField(m_card);
    m_attachButton = new SquareButton([this] { pickFiles(); }, m_card);
    m_chips = new ComposerChips(m_card);
    m_keyHint = new KeyHint(m_card);
    // Goes through send() rather than straight to onSend, so a click and the field's own send
    // request pass the same checks.
    m_sendButton = new SendButton([this] { send(); },
                                  [this] {
                                      if (m_actions.onStop)
                                          m_actions.onStop();
                                  },
                                  m_card);

    auto *column = new QVBoxLayout(m_card);
    column->setContentsMargins(12, 12, 12, 10);
    column->setSpacing(8);
    column->addWidget(m_pending);
    column->addWidget(m_field);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(m_attachButton);
    row->addWidget(m_chips);
    // The stretch gives the hint all spare width, which keeps Send at the right edge.
    row->addWidget(m_keyHint, 1);
    row->addSpacing(2); // 8 before Send with the row's 6
    row->addWidget(m_sendButton);
    column->addLayout(row);

    connect(m_field, &ComposerField::sendRequested, this, &Composer::send);
    connect(m_field, &ComposerField::pasteRequested, this, [this] { paste(); });
    m_field->installEventFilter(this);

    m_chips->setConversation(m_conversation);
    // Comes last because watching writes into the chips, field and buttons straight away, so they
    // must exist.
    watch();
}

Composer::~Composer() = default;

void Composer::watch()
{
    // The id is read on each change instead of being captured, so this one listener keeps serving
    // after setConversation.
    chatControllerProvider.listen(
        this, [this](const ChatState &state) { return chatViewOf(state, m_conversation.id); },
        [this](const ChatView &view) { showChatView(view); });
    auto &controller = chatControllerProvider.notifier();
    // The signal carries failures of any conversation; those of others are not shown here.
    connect(&controller, &ChatController::attachFailed, this,
            [this](const QString &conversationId, const QString &message) {
                if (conversationId == m_conversation.id)
                    queueMessage(message);
            });
    activeProfileProvider.listen(this, [this](const std::optional<Profile> &) { refreshHint(); });
    settingsMapProvider.listen(
        this, [this](const AsyncValue<SettingsMap> &settings) { m_chips->setSettings(settings.valueOr({})); }, true);
    watchModels();
    refreshState();
    refreshHint();
}

void Composer::watchModels()
{
    // The list belongs to a profile, not a conversation, so moving between conversations of one
    // profile keeps the running subscription.
    if (m_modelsConnection && m_modelsProfile == m_conversation.profileId)
        return;
    // Without this the former profile's list would go on overwriting the chips. On the first call
    // there is no connection yet and nothing happens.
    disconnect(m_modelsConnection);
    m_modelsProfile = m_conversation.profileId;
    // While the list loads, or after it failed, the chips offer no server models.
    m_modelsConnection = modelsProvider(m_modelsProfile)
                             .listen(
                                 this,
                                 [this](const AsyncValue<QList<ModelInfo>> &models) {
                                     m_chips->setModels(models.hasError() ? QList<ModelInfo>() : models.valueOr({}));
                                 },
                                 true);
}

// For a switch of conversation, where the view must change although the chat state itself did not.
void Composer::refreshState() { showChatView(chatViewOf(chatControllerProvider.read(), m_conversation.id)); }

void Composer::showChatView(const ChatView &view)
{
    m_pending->setAttachments(view.pending);
    // Failures arrive one by one through attachFailed; the single latest one is not kept.
    if (view.attachError) {
        // Put off to the next turn of the event loop, because this may run inside the controller's
        // own notification and clearing changes that state again. The error is checked once more
        // since several views can queue this before the first one clears it.
        QTimer::singleShot(0, this, [] {
            if (chatControllerProvider.read().attachError)
                (void)chatControllerProvider.notifier().clearAttachError();
        });
    }
    // Must be set before refreshBusy(), which reads it through blocked().
    m_busy = view.busy;
    refreshBusy();
    // Emitted last, so receivers find the chips and buttons already up to date.
    Q_EMIT chatViewChanged();
}

void Composer::refreshHint()
{
    m_field->setPlaceholderText(hintText());
}

QString Composer::hintText() const
{
    const std::optional<Profile> profile = activeProfileProvider.read();
    // A profile named Work gives "Message Work…  drop or paste files"; without an active profile
    // it reads "Message the model…".
    return QStringLiteral("Message ") + (profile ? profile->name : QStringLiteral("the model"))
           + QStringLiteral("…  drop or paste files");
}

bool Composer::blocked() const { return m_busy; }

void Composer::refreshBusy()
{
    const bool stopping = blocked();
    // The member is held under a more general type because SendButton exists only in this file.
    // The cast is valid as long as the constructor creates it as a SendButton.
    static_cast<SendButton *>(m_sendButton)->setStopping(stopping);
    m_attachButton->setEnabled(!stopping);
}

void Composer::setConversation(Conversation conversation)
{
    // Compared before the move below overwrites the old id.
    const bool otherChat = conversation.id != m_conversation.id;
    m_conversation = std::move(conversation);
    m_chips->setConversation(m_conversation);
    // Called even when the id is unchanged, since the same conversation may have come back with
    // another profile.
    watchModels();
    if (otherChat)
        refreshState();
}

void Composer::send()
{
    const QString text = m_field->text();
    // Blank text stops the send only when no attachment is pending; attachments alone go out with
    // the text as it is.
    if (text.trimmed().isEmpty() && chatControllerProvider.read().pendingFor(m_conversation.id).isEmpty())
        return;
    // While a reply is running the text stays in the field, because clearing comes after this
    // check.
    if (blocked() || !m_actions.onSend)
        return;
    // Cleared before the outcome is known, so the user can type on at once; handOver brings the
    // text back if the send fails.
    m_field->clearText();
    m_field->setFocus();
    handOver(text);
}

// The text goes out untrimmed (the controller trims it). When sending fails, the text comes back
// into an empty field and the reason shows in a snack bar.
void Composer::handOver(const QString &text)
{
    // The lambda holds its own copy of the text, as the reference ends with this call. Whatever
    // was typed in the meantime wins: the failed text is then not restored and only the reason is
    // shown.
    QCoro::connect(sendFailure(m_actions.onSend, text), this, [this, text](const std::optional<QString> &failure) {
        if (!failure)
            return;
        if (m_field->text().isEmpty())
            m_field->setText(text);
        queueMessage(*failure);
    });
}

QString Composer::pastedImageName(const QDateTime &now)
{
    // Hyphens stand in for the colons of the time, which some file systems refuse in names:
    // 14:05:09 becomes 14-05-09. The quotes mark the T as literal text.
    return QStringLiteral("Pasted image ") + now.toString(QStringLiteral("yyyy-MM-dd'T'HH-mm-ss"))
           + QStringLiteral(".png");
}

void Composer::paste()
{
    // Fixed before the clipboard is read: if the user switches conversation meanwhile, the
    // attachment still goes to the one where the paste began.
    const QString conversationId = m_conversation.id;
    QCoro::connect(readPasteboard(), this, [this, conversationId](const PasteboardContent &content) {
        // Only the first kind found is taken, in the order files, image, text, so a clipboard that
        // offers several gives one result.
        if (!content.files.isEmpty()) {
            (void)ConversationSettings(this).attachPaths(conversationId, content.files);
            return;
        }
        if (content.image) {
            const QString name = pastedImageName(QDateTime::currentDateTime());
            (void)ConversationSettings(this).attachBytes(conversationId, *content.image, name);
            return;
        }
        // Text is asked of Qt and not of the host's answer, so it still pastes when the host could
        // not be read.
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        if (!text.isEmpty())
            m_field->insertText(text);
    });
}

void Composer::pickFiles()
{
    if (blocked() || !m_chooseFiles)
        return;
    // Kept for the same reason as in paste(): the dialog can stay open across a switch of
    // conversation.
    const QString conversationId = m_conversation.id;
    QCoro::connect(m_chooseFiles(this), this, [this, conversationId](const QStringList &paths) {
        if (!paths.isEmpty())
            (void)ConversationSettings(this).attachPaths(conversationId, paths);
    });
}

void Composer::queueMessage(const QString &message)
{
    m_messages << message;
    // After the current frame, and only while the composer is still there.
    QTimer::singleShot(0, this, &Composer::showNextMessage);
}

void Composer::showNextMessage()
{
    // Every queued message starts its own timer, but only one bar may be up. Of three messages
    // queued together, the first timer shows one and the other two return here; the rest follow as
    // each bar goes. This relies on m_snackBar testing null once its bar is destroyed.
    if (m_snackBar || m_messages.isEmpty())
        return;
    showSnackBar(this, m_messages.takeFirst());
    QWidget *bar = currentSnackBar(this);
    // With no bar there is no destroyed signal to bring up the next message, so the whole queue is
    // dropped instead of waiting for one.
    if (!bar) {
        m_messages.clear();
        return;
    }
    m_snackBar = bar;
    // The timer lets the old bar finish its destruction before a new one is made.
    connect(bar, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &Composer::showNextMessage); });
}

// The card is a direct child, so its geometry is already in the coordinates paintEvent draws in.
QRect Composer::cardRect() const { return m_card->geometry(); }

bool Composer::eventFilter(QObject *watched, QEvent *event)
{
    // The field is focused whenever the chat is; the card shows the ring only when Tab brought it there.
    if (watched == m_field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        // A click or a programmatic setFocus() gives another reason and so no ring, and losing
        // focus always clears the flag.
        m_keyFocus = event->type() == QEvent::FocusIn
            && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void Composer::paintEvent(QPaintEvent *)
{
    const ChatColors c = ChatColors::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(cardRect());
    // A soft drop shadow: a few widening rings, darkest close to the card.
    for (int i = 8; i >= 1; --i) {
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-i, -i + 3, i, i + 3), kRadius + i, kRadius + i);
        p.fillPath(ring, QColor(0, 0, 0, c.dark ? 9 : 4));
    }
    QPainterPath path;
    // The half pixel puts the 1 px border on whole pixels; on the edge itself it would blur across
    // two.
    path.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    p.fillPath(path, c.raised);
    p.setPen(QPen(c.border, 1));
    p.drawPath(path);
    // Painted last so that the ring lies over the border.
    if (m_keyFocus && m_field->hasFocus())
        paintFocusRing(p, card, kRadius);
}

} // namespace kv
