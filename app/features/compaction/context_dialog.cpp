/*
 * Shows how full a chat's context window is and edits the settings that govern compaction. The
 * constructor builds the controls and listens to the providers; their changes are merged into one
 * queued refresh, which reads the current values again and hides the content while the
 * conversation or its usage is missing. The number fields are filled once and written on Enter,
 * whereas the slider writes at every move and holds back stored values until its own write has
 * arrived. Compaction runs as a coroutine, and its progress comes back through the chat state,
 * which drives the button and the spinner.
 */
#include "features/compaction/context_dialog.h"

#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/platform/platform_text.h"
#include "features/chat/settings/conversation_settings.h"
#include "engine/state/reply_compaction.h"
#include "features/compaction/context_actions.h"
#include "engine/compaction/compaction_providers.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>
#include <cmath>

namespace kv {

namespace {

constexpr int kContentWidth = 520;
// The share at slider index 0; each index above it adds 0.05.
constexpr double kThresholdMin = 0.30;

// The same key is used to write the slider's value and to recognise in the settings map that the
// write has arrived.
const QString kThresholdKey = QStringLiteral("compaction.threshold");
const QString kKeepTurnsKey = QStringLiteral("compaction.keepTurns");

// Rounded to the nearest integer, halves away from zero.
qint64 percentOf(double share) { return qint64(std::round(share * 100.0)); }

// A whole decimal number, nothing else around it but white space.
std::optional<qint64> wholeNumber(const QString &text)
{
    // Empty text, fractions and values outside 64 bits give no number: " 42 " is 42, "4.5" is
    // nothing. A minus sign is accepted, so callers check the range themselves.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QLineEdit *numberField(const char *name, int width, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setFixedWidth(width);
    // The hint only steers input methods such as on-screen keyboards; other characters can still
    // be typed, so the text has to be checked on submit.
    field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    field->setAcceptDrops(false);
    return field;
}

// A thin line across the content in the middle of a 24 px band.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRect(0, height() / 2, width(), 1), KvTheme::kv().hairline);
    }
};

// The compress icon (two arrows meeting at a line) or a 14 px spinner, as button icons.
QIcon compressIcon(const QColor &color)
{
    // The pixmap has 36 by 36 device pixels, and with a ratio of 2 the drawing coordinates stay
    // within an 18 by 18 box.
    QPixmap pix(QSize(18, 18) * 2);
    pix.setDevicePixelRatio(2);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(3, 8), QPointF(15, 8));
    p.drawLine(QPointF(3, 10.5), QPointF(15, 10.5));
    p.drawLine(QPointF(9, 1.5), QPointF(9, 5.5));
    p.drawPolyline(QPolygonF({QPointF(6.5, 3.5), QPointF(9, 6), QPointF(11.5, 3.5)}));
    p.drawLine(QPointF(9, 13), QPointF(9, 16.5));
    p.drawPolyline(QPolygonF({QPointF(6.5, 15), QPointF(9, 12.5), QPointF(11.5, 15)}));
    return QIcon(pix);
}

// Drawn in an 18 px box, the compress icon's, so the button keeps its width.
QIcon spinnerIcon(int angle, const QColor &color)
{
    QPixmap pix(QSize(18, 18) * 2);
    pix.setDevicePixelRatio(2);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise. The negated start makes a
    // growing angle turn clockwise, and the 270 degree span leaves a quarter open so that the
    // turning shows.
    p.drawArc(QRectF(3, 3, 12, 12), -angle * 16, 270 * 16);
    QIcon icon;
    icon.addPixmap(pix, QIcon::Normal);
    // The button is disabled while it spins; without its own pixmap for that state, Qt would
    // derive a greyed one.
    icon.addPixmap(pix, QIcon::Disabled);
    return icon;
}

} // namespace

// The fill of the context window: a rounded track, the used share in the accent colour.
class ContextDialog::UsageBar : public QWidget {
public:
    explicit UsageBar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("usageBar"));
        setFixedHeight(8);
    }
    void setShare(double share)
    {
        // Each refresh sets the share again, so an unchanged value must not cause a repaint.
        if (share == m_share)
            return;
        m_share = share;
        update();
    }
    [[nodiscard]] double share() const { return m_share; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 4, 4);
        p.fillPath(track, c.hairline);
        if (m_share > 0) {
            // Clipping to the track keeps a very short fill inside the rounded left end: on a 520
            // px bar a share of 0.01 is only 5.2 px wide.
            p.setClipPath(track);
            QPainterPath fill;
            fill.addRoundedRect(QRectF(0, 0, width() * m_share, height()), 4, 4);
            p.fillPath(fill, c.accent);
        }
    }

private:
    double m_share = 0;
};

// One line of text cut with an ellipsis when it does not fit.
class ContextDialog::ElidedLabel : public QWidget {
public:
    explicit ElidedLabel(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        // The tooltip carries the full text, since the painted one may be cut.
        setToolTip(text);
        update();
    }
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()}; }
    // The small minimum lets a long text be cut instead of widening its row.
    [[nodiscard]] QSize minimumSizeHint() const override { return {20, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(KvTheme::kv().text);
        // Cut at paint time, so the ellipsis follows the current width.
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
    }

private:
    QString m_text;
};

// ---- texts ----

QString ContextDialog::headline(const ContextUsage &usage)
{
    // With 3000 tokens and a limit of 8000 this gives "3000 of 8000 tokens in use (38%)", as 37.5
    // rounds up. An unknown limit shows as "?".
    QString text = QString::number(usage.tokens) + QStringLiteral(" of ")
        + (usage.limit ? QString::number(*usage.limit) : QStringLiteral("?")) + QStringLiteral(" tokens in use");
    // A limit of 0 gets no percentage, which avoids the division. The figure is not capped as the
    // bar is: 9000 of 8000 shows 113%.
    if (usage.limit && *usage.limit != 0)
        text += QStringLiteral(" (") + QString::number(percentOf(double(usage.tokens) / double(*usage.limit)))
            + QStringLiteral("%)");
    return text;
}

QString ContextDialog::explanation(const ContextUsage &usage, const QList<Message> &messages)
{
    QString text = QStringLiteral("Usage is ");
    text += usage.source == UsageSource::reported ? QStringLiteral("reported by the server for the last reply")
                                                  : QStringLiteral("estimated at four characters per token");
    text += QStringLiteral("; ");
    // A usage without a source reads as "the limit comes from the default."
    const QString source = usage.limitSource.value_or(QStringLiteral("default"));
    if (source == QLatin1String("capped")) {
        text += QStringLiteral("the limit is the automatic cap from Settings \u2192 Context & memory (the model "
                               "advertises more than ")
            + platform_text::thisMachine() + QStringLiteral(" can hold).");
    } else {
        text += QStringLiteral("the limit comes from the ") + source + QStringLiteral(".");
    }
    // A summary that was itself compacted counts among the compacted messages and not as a
    // summary, so only summaries still standing are named. Twelve compacted messages and one such
    // summary give "12 earlier messages are compacted into 1 summary."
    qint64 compacted = 0;
    qint64 summaries = 0;
    for (const Message &m : messages) {
        if (m.compacted)
            ++compacted;
        else if (m.role == MessageRole::Summary)
            ++summaries;
    }
    if (compacted > 0)
        text += QStringLiteral(" ") + QString::number(compacted) + QStringLiteral(" earlier messages are compacted into ")
            + QString::number(summaries) + QStringLiteral(" summar") + (summaries == 1 ? QStringLiteral("y") : QStringLiteral("ies"))
            + QStringLiteral(".");
    return text;
}

int ContextDialog::thresholdIndex(double threshold)
{
    // Rounding picks the nearest step and absorbs floating point error: 0.62 is 6.4 steps above
    // the minimum and gives index 6, the position for 60%. Values outside the range land on the
    // nearest end.
    const double steps = std::round((threshold - kThresholdMin) / 0.05);
    return int(std::clamp(steps, 0.0, double(kThresholdSteps)));
}

QString ContextDialog::thresholdText(int index)
{
    // Written from the integer, never from a float: 0.30 + 0.05 · 13 is 0.9500000000000001.
    return QStringLiteral("0.") + QString::number(30 + 5 * std::clamp(index, 0, kThresholdSteps));
}

// ---- the dialog ----

ContextDialog::ContextDialog(QString conversationId, QWidget *parent) : DialogCard(parent), m_id(std::move(conversationId))
{
    setObjectName(QStringLiteral("contextDialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 22, 24, 18);
    outer->setSpacing(0);

    // All controls sit in one inner widget, so refresh can hide or show them with a single call.
    m_content = new QWidget(this);
    m_content->setFixedWidth(kContentWidth);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    outer->addWidget(m_content);

    auto *title = kvLabel(QStringLiteral("Context window"), 18, &KvColors::text, m_content, QFont::Medium);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    layout->addSpacing(16);

    m_headline = kvLabel({}, 16, &KvColors::text, m_content, QFont::Medium);
    m_headline->setObjectName(QStringLiteral("headline"));
    layout->addWidget(m_headline);
    layout->addSpacing(4);
    m_explanation = kvLabel({}, 12, &KvColors::textFaint, m_content);
    m_explanation->setObjectName(QStringLiteral("explanation"));
    m_explanation->setWordWrap(true);
    layout->addWidget(m_explanation);
    layout->addSpacing(8);
    m_bar = new UsageBar(m_content);
    layout->addWidget(m_bar);

    m_error = kvLabel({}, 12, &KvColors::danger, m_content);
    m_error->setObjectName(QStringLiteral("compactionError"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(0, 8, 0, 0);
    m_error->hide();
    layout->addWidget(m_error);

    layout->addWidget(new Divider(m_content));
    layout->addWidget(kvLabel(QStringLiteral("Automatic compaction"), 14, &KvColors::text, m_content, QFont::Medium));
    layout->addSpacing(6);

    auto *sliderRow = new QHBoxLayout;
    sliderRow->setSpacing(8);
    m_threshold = new QSlider(Qt::Horizontal, m_content);
    m_threshold->setObjectName(QStringLiteral("threshold"));
    // The slider works in whole steps; thresholdIndex and thresholdText convert between these and
    // the stored share.
    m_threshold->setRange(0, kThresholdSteps);
    m_threshold->setSingleStep(1);
    m_threshold->setPageStep(1);
    sliderRow->addWidget(m_threshold, 1);
    m_thresholdLabel = kvLabel({}, 13, &KvColors::text, m_content);
    m_thresholdLabel->setObjectName(QStringLiteral("thresholdLabel"));
    m_thresholdLabel->setFixedWidth(56);
    m_thresholdLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sliderRow->addWidget(m_thresholdLabel);
    layout->addLayout(sliderRow);
    layout->addSpacing(6);

    auto *keepRow = new QHBoxLayout;
    keepRow->setSpacing(12);
    keepRow->addWidget(kvLabel(QStringLiteral("Keep the last N turns verbatim"), 13.5, &KvColors::textBody, m_content),
                       1);
    m_keepTurns = numberField("keepTurns", 80, m_content);
    keepRow->addWidget(m_keepTurns);
    layout->addLayout(keepRow);

    layout->addWidget(new Divider(m_content));
    layout->addWidget(
        kvLabel(QStringLiteral("Context limit overrides (tokens)"), 14, &KvColors::text, m_content, QFont::Medium));
    layout->addSpacing(8);

    auto *chatRow = new QHBoxLayout;
    chatRow->setSpacing(12);
    chatRow->addWidget(kvLabel(QStringLiteral("This chat"), 13.5, &KvColors::textBody, m_content), 1);
    m_chatLimit = numberField("chatLimit", 120, m_content);
    m_chatLimit->setPlaceholderText(QStringLiteral("auto"));
    chatRow->addWidget(m_chatLimit);
    layout->addLayout(chatRow);

    // The row is a widget, not a bare layout, so that it disappears together with its top margin
    // when the chat has no model.
    m_modelRow = new QWidget(m_content);
    auto *modelRow = new QHBoxLayout(m_modelRow);
    modelRow->setContentsMargins(0, 8, 0, 0);
    modelRow->setSpacing(12);
    m_modelLabel = new ElidedLabel(m_modelRow);
    m_modelLabel->setObjectName(QStringLiteral("modelLabel"));
    m_modelLabel->setFont(kvFont(13.5));
    modelRow->addWidget(m_modelLabel, 1);
    m_modelLimit = numberField("modelLimit", 120, m_modelRow);
    m_modelLimit->setPlaceholderText(QStringLiteral("auto"));
    modelRow->addWidget(m_modelLimit);
    m_modelRow->hide();
    layout->addWidget(m_modelRow);
    layout->addSpacing(4);
    auto *hint = kvLabel(QStringLiteral("Press Enter in a field to apply it."), 12, &KvColors::textFaint, m_content);
    layout->addWidget(hint);
    layout->addSpacing(20);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), m_content);
    close->setObjectName(QStringLiteral("close"));
    close->setProperty("kvButton", QStringLiteral("text"));
    // An auto-default button in a dialog can react to Enter, which here belongs to the field being
    // edited.
    close->setAutoDefault(false);
    buttons->addWidget(close);
    m_compact = new QPushButton(QStringLiteral("Compact now"), m_content);
    m_compact->setObjectName(QStringLiteral("compactNow"));
    m_compact->setProperty("kvButton", QStringLiteral("filled"));
    m_compact->setAutoDefault(false);
    m_compact->setIconSize(QSize(18, 18));
    buttons->addWidget(m_compact);
    layout->addLayout(buttons);

    m_spin = new QTimer(this);
    m_spin->setInterval(40);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // Twenty steps of 18 degrees make a turn, so one takes 800 ms at 40 ms per step.
        m_spinAngle = (m_spinAngle + 18) % 360;
        m_compact->setIcon(spinnerIcon(m_spinAngle, KvTheme::kv().textDim));
    });
    followTheme(m_compact, [this] {
        // A running spinner picks up the new theme colour on its next tick, and replacing its icon
        // here would interrupt it.
        if (!m_spin->isActive())
            m_compact->setIcon(compressIcon(KvTheme::kv().onAccent));
    });

    connect(close, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_compact, &QPushButton::clicked, this, &ContextDialog::compactPressed);
    connect(m_threshold, &QSlider::valueChanged, this, &ContextDialog::thresholdMoved);
    connect(m_threshold, &QSlider::sliderPressed, this, &ContextDialog::showThresholdTip);
    connect(m_threshold, &QSlider::sliderReleased, this, [this] {
        QToolTip::hideText();
        // While the handle is held, refresh leaves the slider alone, so anything that changed
        // meanwhile is caught up on after the release.
        scheduleRefresh();
    });
    connect(m_keepTurns, &QLineEdit::returnPressed, this, &ContextDialog::submitKeepTurns);
    connect(m_chatLimit, &QLineEdit::returnPressed, this, &ContextDialog::submitChatLimit);
    connect(m_modelLimit, &QLineEdit::returnPressed, this, &ContextDialog::submitModelLimit);

    // The generic parameter lets one handler serve providers of different value types. The value
    // itself is ignored because refresh reads everything again.
    const auto changed = [this](const auto &) { scheduleRefresh(); };
    conversationProvider(m_id).listen(this, changed);
    messagesProvider(m_id).listen(this, changed);
    contextUsageProvider(m_id).listen(this, changed);
    compactionSettingsProvider.listen(this, changed);
    settingsMapProvider.listen(this, changed);
    // Of the chat state only what it shows: the compaction error, and whether this chat compacts or streams.
    chatStateProvider.listen(
        this,
        [this](const ChatState &state) {
            return std::tuple(state.compactionError, state.compacting.contains(m_id), state.isStreaming(m_id));
        },
        changed);
    // The first fill is direct, since the listeners only queue one for later.
    refresh();
}

void ContextDialog::paintEvent(QPaintEvent *event)
{
    // Until the conversation and its usage are there, only the veil shows.
    if (m_ready)
        DialogCard::paintEvent(event);
}

void ContextDialog::scheduleRefresh()
{
    // Several providers can change in the same turn of the event loop; the flag merges them into
    // one refresh.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so that a change reported during the refresh queues another
        // one.
        m_refreshQueued = false;
        refresh();
    });
}

// Safe to repeat at any time: everything shown is derived again from the providers, except the
// number fields, which are filled only once.
void ContextDialog::refresh()
{
    // A value that is not available and a conversation that does not exist both collapse into an
    // empty optional here.
    const std::optional<Conversation> conversation =
        conversationProvider(m_id).read().valueOrNull().value_or(std::nullopt);
    const std::optional<ContextUsage> usage = contextUsageProvider(m_id).read();
    if (!conversation || !usage) {
        m_ready = false;
        m_content->hide();
        update();
        return;
    }
    // Done only on the first complete refresh; filling the fields again would overwrite what the
    // user is typing.
    if (!m_initialised)
        initialise(*conversation);

    // Without loaded messages the list is empty, and the explanation merely lacks its sentence on
    // compacted messages.
    const QList<Message> messages = messagesProvider(m_id).read().valueOrNull().value_or(QList<Message>());
    m_headline->setText(headline(*usage));
    m_explanation->setText(explanation(*usage, messages));
    const bool hasLimit = usage->limit && *usage->limit != 0;
    // Usage beyond the limit fills the bar completely, and a missing or zero limit leaves it
    // empty.
    m_bar->setShare(hasLimit ? std::clamp(double(usage->tokens) / double(*usage->limit), 0.0, 1.0) : 0.0);

    const ChatState state = chatStateProvider.read();
    m_error->setVisible(state.compactionError.has_value());
    m_error->setText(state.compactionError.value_or(QString()));

    // The store's threshold, unless the user is on the slider or a move of theirs is not stored yet.
    const SettingsMap settings = settingsMapProvider.read().valueOrNull().value_or(SettingsMap());
    // The move counts as stored once the settings map holds exactly the text that was written;
    // from then on the store decides again.
    if (m_pendingThreshold && settings.value(kThresholdKey) == *m_pendingThreshold)
        m_pendingThreshold.reset();
    if (!m_threshold->isSliderDown() && !m_pendingThreshold) {
        const double threshold = compactionSettingsProvider.read().threshold;
        // Without the blocker, setValue would run thresholdMoved and write the rounded step back:
        // a stored 0.62 would become 0.60 just by opening the dialog.
        const QSignalBlocker blocker(m_threshold);
        m_threshold->setValue(thresholdIndex(threshold));
        // The label shows the stored share itself, so 0.62 reads 62% although the handle stands at
        // the 60% step.
        m_thresholdLabel->setText(QString::number(percentOf(threshold)) + QStringLiteral("%"));
    }

    // Kept as a member because submitModelLimit needs it to form the settings key.
    m_model = conversation->model;
    m_modelRow->setVisible(m_model.has_value());
    m_modelLabel->setText(QStringLiteral("Model ") + m_model.value_or(QString()));

    const bool compacting = state.compacting.contains(m_id);
    m_compact->setEnabled(!compacting && !state.isStreaming(m_id));
    // Called on every refresh; it acts only when the spinner's state differs.
    setCompacting(compacting);

    m_ready = true;
    m_content->show();
    update();
    Q_EMIT refreshed();
}

void ContextDialog::initialise(const Conversation &conversation)
{
    m_initialised = true;
    // An empty field shows its "auto" placeholder, which stands for no override.
    m_chatLimit->setText(conversation.contextLimit ? QString::number(*conversation.contextLimit) : QString());
    m_keepTurns->setText(QString::number(compactionSettingsProvider.read().keepTurns));
    if (conversation.model)
        QCoro::connect(ContextActions::modelLimit(*conversation.model), this, [this](const std::optional<QString> &value) {
            // The stored limit arrives later, when the dialog may already be finished. Without a
            // stored value the field stays empty.
            if (!isFinished() && value)
                m_modelLimit->setText(*value);
        });
}

// Runs for every change of the slider's value, whether by drag, keyboard or wheel, and writes each
// one. Refresh blocks the signal when it moves the slider itself.
void ContextDialog::thresholdMoved(int index)
{
    m_thresholdLabel->setText(QString::number(30 + 5 * index) + QStringLiteral("%"));
    if (m_threshold->isSliderDown())
        showThresholdTip();
    const QString value = thresholdText(index);
    // Set before the write starts, so a refresh in between does not pull the slider back to the
    // old stored value.
    m_pendingThreshold = value;
    QCoro::connect(ConversationSettings(this).setSetting(kThresholdKey, value), this, [this, value](bool written) {
        if (!written)
            thresholdWriteFailed(value);
    });
}

void ContextDialog::thresholdWriteFailed(const QString &value)
{
    // The slider goes back to what is stored.
    if (m_pendingThreshold == value) {
        m_pendingThreshold.reset();
        scheduleRefresh();
    }
}

void ContextDialog::showThresholdTip()
{
    // The value over the handle while dragging.
    QStyleOptionSlider option;
    // QSlider's own initStyleOption is protected, so the fields the style needs to locate the
    // handle are filled in by hand.
    option.initFrom(m_threshold);
    option.orientation = Qt::Horizontal;
    option.minimum = m_threshold->minimum();
    option.maximum = m_threshold->maximum();
    option.sliderPosition = m_threshold->sliderPosition();
    option.sliderValue = m_threshold->value();
    const QRect handle = m_threshold->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, m_threshold);
    // Placed 28 px above the handle's top edge and centred on it, in the global coordinates that
    // QToolTip expects.
    const QPoint at = m_threshold->mapToGlobal(QPoint(handle.center().x(), handle.top() - 28));
    QToolTip::showText(at, QString::number(30 + 5 * m_threshold->sliderPosition()) + QStringLiteral("%"), m_threshold);
}

void ContextDialog::submitKeepTurns()
{
    const std::optional<qint64> turns = wholeNumber(m_keepTurns->text());
    // Anything but a whole number above 0 writes nothing, and the typed text stays in the field.
    if (!turns || *turns <= 0)
        return;
    (void)ConversationSettings(this).setSetting(kKeepTurnsKey, QString::number(*turns));
}

void ContextDialog::submitChatLimit()
{
    // Only a whole number above 0 is a limit; an empty field clears the override. A 0 would stop
    // automatic compaction without a word and a negative limit gives negative shares, so any
    // other text writes nothing.
    ConversationPatch change;
    // Trimmed first, so a field holding only spaces counts as empty and clears the override.
    const QString text = m_chatLimit->text().trimmed();
    if (text.isEmpty()) {
        change.contextLimit = std::optional<qint64>();
    } else {
        const std::optional<qint64> limit = wholeNumber(text);
        if (!limit || *limit <= 0)
            return;
        change.contextLimit = limit;
    }
    (void)ConversationSettings(this).update(m_id, change);
}

void ContextDialog::submitModelLimit()
{
    // The setting is stored per model, so without one there is no key to write. It is the key
    // ContextActions::modelLimit reads, so the stored text fills this field the next time the
    // dialog opens.
    if (!m_model)
        return;
    (void)ConversationSettings(this).setSetting(CompactionKeys::modelLimit(*m_model), m_modelLimit->text().trimmed());
}

void ContextDialog::compactPressed()
{
    // The button is not disabled here; that happens in refresh once the chat state lists this chat
    // as compacting.
    QCoro::connect(ContextActions::compactNow(m_id), this, [this](const std::optional<QString> &summary) {
        if (isFinished())
            return;
        // An empty result means either a failure or nothing to compact, so the error in the chat
        // state is consulted first to tell them apart.
        const std::optional<QString> error = chatStateProvider.read().compactionError;
        QString message;
        if (error)
            message = *error;
        else if (!summary)
            message = QStringLiteral("Nothing to compact yet: fewer turns than the keep count.");
        else
            message = QStringLiteral("Compacted older turns into a summary.");
        // Earlier messages are removed so that repeated presses show only the latest outcome.
        removeSnackBars(this);
        showSnackBar(this, message);
    });
}

void ContextDialog::setCompacting(bool compacting)
{
    // The timer itself records whether the spinner is shown, so repeated refreshes neither restart
    // the turn nor redraw the idle icon.
    if (compacting == m_spin->isActive())
        return;
    if (compacting) {
        m_spinAngle = 0;
        // The first frame is drawn at once; the timer's first tick comes only 40 ms later.
        m_compact->setIcon(spinnerIcon(m_spinAngle, KvTheme::kv().textDim));
        m_spin->start();
    } else {
        m_spin->stop();
        m_compact->setIcon(compressIcon(KvTheme::kv().onAccent));
    }
}

// ---- opening ----

QCoro::Task<> showContextDialog(QWidget *context, QString conversationId)
{
    if (!context)
        co_return;
    // The host is looked up before the dialog is created, so without one nothing is built and the
    // task simply ends. Otherwise the task lasts until the host's open call completes.
    DialogHost *host = DialogHost::of(context);
    if (!host)
        co_return;
    (void)co_await host->open(new ContextDialog(std::move(conversationId)));
}

} // namespace kv
