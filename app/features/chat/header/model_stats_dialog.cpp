/*
 * Shows a ModelStatsSnapshot as a card of labelled rows. modelStatsGroups() turns the snapshot
 * into plain text rows, and buildBody() turns those into widgets inside a scroller. The dialog
 * listens to modelStatsProvider under m_key; a notification leads to render(), which picks the
 * spinner, the error or the figures in m_stack and then fits the card to its new height. refresh()
 * only invalidates the provider, and the destructor disposes of its entry.
 */
#include "features/chat/header/model_stats_dialog.h"
#include "ui/arc_spinner.h"

#include "core/client/generation_stats.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace kv {

namespace {

constexpr int kContentWidth = 520;
constexpr int kLabelColumn = 160;
const QString kDash = QStringLiteral("–");

// Fixed decimals, halves away from zero.
QString fixed(double value, int decimals)
{
    // Scales, rounds and scales back before formatting: 2.25 with one decimal becomes 22.5, then
    // 23, then "2.3".
    const double scale = std::pow(10.0, decimals);
    return QString::number(std::round(value * scale) / scale, 'f', decimals);
}

// Divides by 1024 cubed, so 1610612736 bytes read "1.5 GB". A missing value gives the dash, not
// zero.
QString gigabytes(const std::optional<qint64> &bytes)
{
    return bytes ? fixed(double(*bytes) / 1073741824.0, 1) + QStringLiteral(" GB") : kDash;
}

QString count(const std::optional<qint64> &n) { return n ? QString::number(*n) : kDash; }

// The 18 px refresh glyph: an open circle with an arrow head.
IconButton *newRefreshButton(QWidget *parent)
{
    auto *button = new IconButton(parent);
    button->setObjectName(QStringLiteral("refresh"));
    button->setToolTip(QStringLiteral("Refresh"));
    button->setFixedSize(26, 26);
    button->setLook(IconLook::faintRound);
    button->setGlyph(
        [](QPainter &p, const QRectF &box, const QColor &ink) {
            const QRectF ring = box.adjusted(3.5, 3.5, -3.5, -3.5);
            p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            // drawArc() counts in sixteenths of a degree, anticlockwise from three o'clock. The
            // arc starts at 60° and sweeps 290° to 350°, which leaves a gap of 70° for the arrow
            // head.
            p.drawArc(ring, 60 * 16, 290 * 16);
            // Arrow head at the arc's open end (upper right), pointing along the turn.
            const QPointF tip(ring.center().x() + ring.width() / 2 * std::cos(M_PI / 3),
                              ring.center().y() - ring.height() / 2 * std::sin(M_PI / 3));
            QPainterPath head;
            head.moveTo(tip + QPointF(-3.6, -1.6));
            head.lineTo(tip + QPointF(1.2, -0.2));
            head.lineTo(tip + QPointF(0.2, -5.0));
            head.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawPath(head);
        },
        QSizeF(18, 18));
    return button;
}

// An 8 px dot in a state's colour.
class StateDot : public QWidget {
public:
    StateDot(std::optional<QString> state, QWidget *parent) : QWidget(parent), m_state(std::move(state))
    {
        setFixedSize(8, 8);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The colour is looked up at each paint instead of being stored, so a repaint follows the
        // theme.
        p.setBrush(stateColor(m_state, KvTheme::kv()));
        p.drawEllipse(rect());
    }

private:
    std::optional<QString> m_state;
};

// A scroller as tall as its content, so the card takes the height it needs and scrolls beyond.
class FittingScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // QScrollArea's own hint is capped at a size based on the font, which would make the card
    // scroll too early. This one reports the full content plus the frame on both sides.
    [[nodiscard]] QSize sizeHint() const override
    {
        const QSize inner = widget() ? widget()->sizeHint() : QSize();
        return inner + QSize(2 * frameWidth(), 2 * frameWidth());
    }
};

// Builds a new widget tree for each call and returns the scroller, owned by parent. The content
// starts without a parent, and setWidget() hands it to the scroller.
QWidget *buildBody(const ModelStatsSnapshot &snapshot, QWidget *parent)
{
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const KvTextStyle section = kvSectionLabel();
    QFont labelFont = kvFont(12.5);
    QFont valueFont = kvMono().font;
    valueFont.setPointSizeF(12 * 0.75);

    for (const StatsGroup &group : modelStatsGroups(snapshot)) {
        auto *title = new QLabel(group.title.toUpper(), content);
        title->setObjectName(QStringLiteral("groupTitle"));
        title->setFont(section.font);
        title->setTextFormat(Qt::PlainText);
        themeText(title, &KvColors::textDim);
        column->addWidget(title);
        column->addSpacing(6);
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(0);
        grid->setVerticalSpacing(0);
        grid->setColumnMinimumWidth(0, kLabelColumn);
        grid->setColumnStretch(1, 1);
        int r = 0;
        for (const StatsRow &row : group.rows) {
            auto *label = new QLabel(row.label, content);
            label->setObjectName(QStringLiteral("rowLabel"));
            label->setFont(labelFont);
            label->setTextFormat(Qt::PlainText);
            label->setFixedWidth(kLabelColumn);
            label->setContentsMargins(0, 2, 0, 2);
            themeText(label, &KvColors::textFaint);
            auto *value = new QLabel(row.value, content);
            value->setObjectName(QStringLiteral("rowValue"));
            // The value labels share one object name, so this property tells which row a label or
            // dot belongs to.
            value->setProperty("kvRow", row.label);
            value->setFont(valueFont);
            // Values include model names and state words that come from elsewhere; with QLabel's
            // automatic format, one that looks like markup would be drawn as rich text.
            value->setTextFormat(Qt::PlainText);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setContentsMargins(0, 2, 0, 2);
            themeText(value, &KvColors::textBody);
            grid->addWidget(label, r, 0, Qt::AlignLeft | Qt::AlignVCenter);
            // A state row needs a dot beside its text in the same grid column, so both go into a
            // small cell widget, which becomes the label's parent.
            if (row.isState) {
                auto *cell = new QWidget(content);
                auto *line = new QHBoxLayout(cell);
                line->setContentsMargins(0, 0, 0, 0);
                line->setSpacing(6);
                auto *dot = new StateDot(row.state, cell);
                dot->setObjectName(QStringLiteral("stateDot"));
                dot->setProperty("kvRow", row.label);
                line->addWidget(dot, 0, Qt::AlignVCenter);
                line->addWidget(value, 1);
                grid->addWidget(cell, r, 1);
            } else {
                grid->addWidget(value, r, 1);
            }
            ++r;
        }
        column->addLayout(grid);
        column->addSpacing(14);
    }
    if (const auto notice = modelStatsNotice(snapshot)) {
        column->addSpacing(8);
        auto *line = new QLabel(*notice, content);
        line->setObjectName(QStringLiteral("notice"));
        line->setFont(kvFont(12));
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        themeText(line, &KvColors::textFaint);
        column->addWidget(line);
    }
    column->addStretch(1);
    // The width is fixed before adjustSize() below, because the height of the wrapped notice
    // depends on it. The scroller does not resize its content, so the size set there is the one
    // that stays.
    content->setFixedWidth(kContentWidth);

    auto *scroller = new FittingScrollArea(parent);
    scroller->setObjectName(QStringLiteral("statsBody"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setWidgetResizable(false);
    scroller->setWidget(content);
    // The card's surface shows through (setWidget turns filling on).
    scroller->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    content->adjustSize();
    scroller->setFixedWidth(kContentWidth + 14); // room for the scroll bar
    return scroller;
}

} // namespace

// Turns a snapshot into text without touching any widget. The model and reply groups are there in
// every case; the two server groups follow only when s.server is set.
QList<StatsGroup> modelStatsGroups(const ModelStatsSnapshot &s)
{
    const auto row = [](QString label, QString value) { return StatsRow{std::move(label), std::move(value), false, {}}; };
    // The state is carried twice: as text for the label, with a dash when absent, and raw for the
    // dot, where absence has its own colour.
    const auto stateRow = [](QString label, const std::optional<QString> &state) {
        return StatsRow{std::move(label), state.value_or(kDash), true, state};
    };
    QList<StatsGroup> groups;
    groups.append({QStringLiteral("Model"),
                   {row(QStringLiteral("Model"), s.model),
                    row(QStringLiteral("Context window"),
                        s.contextWindow ? formatTokens(*s.contextWindow) + QStringLiteral(" tokens") : kDash)}});

    QString completion = formatTokens(s.completionTokens);
    if (s.thinkingTokens >= 1)
        completion += QStringLiteral(" (") + formatTokens(s.thinkingTokens) + QStringLiteral(" thinking)");
    // 1234 ms becomes 1.234 and reads "1.2 s".
    const auto seconds = [](const std::optional<double> &ms) {
        return ms ? fixed(*ms / 1000.0, 1) + QStringLiteral(" s") : kDash;
    };
    groups.append({QStringLiteral("Your last 7 days (%1 replies)").arg(s.replies),
                   {row(QStringLiteral("Average speed"),
                        s.averageSpeed ? fixed(*s.averageSpeed, 1) + QStringLiteral(" tok/s") : kDash),
                    row(QStringLiteral("Time to first token"), seconds(s.averageFirstTokenMs)),
                    row(QStringLiteral("Reply duration"), seconds(s.averageDurationMs)),
                    row(QStringLiteral("Prompt tokens"), formatTokens(s.promptTokens)),
                    row(QStringLiteral("Completion tokens"), completion)}});

    if (!s.server)
        return groups;
    const ServerStats &st = *s.server;

    // Reads like "6.0 GB of 16.0 GB"; without a limit the second half is dropped.
    QString inUse = gigabytes(st.memoryCurrent);
    if (st.memoryLimit)
        inUse += QStringLiteral(" of ") + gigabytes(st.memoryLimit);
    const QString kvCache = gigabytes(st.kvAllocatedBytes) + QStringLiteral(" · ") + count(st.kvPagesCache)
                            + QStringLiteral(" pages cached, ") + count(st.kvPagesActive) + QStringLiteral(" active");
    // State rows come after the plain rows of their group.
    groups.append({QStringLiteral("Server memory"),
                   {row(QStringLiteral("In use"), inUse), row(QStringLiteral("Peak"), gigabytes(st.memoryPeak)),
                    row(QStringLiteral("KV cache"), kvCache), stateRow(QStringLiteral("Memory pressure"), st.memoryPressure),
                    stateRow(QStringLiteral("Thermal"), st.thermalState)}});

    // Share of prompt tokens taken from the cache: 300 reused and 100 prefilled give 300 / 400, so
    // "75%". The dash stays when either counter is missing or both are zero, which also avoids
    // dividing by zero.
    QString share = kDash;
    if (st.cacheReusedTokens && st.prefillInputTokens) {
        const qint64 total = *st.cacheReusedTokens + *st.prefillInputTokens;
        if (total != 0)
            share = fixed(double(*st.cacheReusedTokens) / double(total) * 100.0, 0) + QStringLiteral("%");
    }
    QList<StatsRow> throughput{
        row(QStringLiteral("Decode speed"),
            st.decodeTokensPerSecond ? fixed(*st.decodeTokensPerSecond, 1) + QStringLiteral(" tok/s") : kDash),
        row(QStringLiteral("Prefill speed"),
            st.prefillTokensPerSecond ? fixed(*st.prefillTokensPerSecond, 0) + QStringLiteral(" tok/s") : kDash),
        row(QStringLiteral("Prefix cache"),
            count(st.cacheHits) + QStringLiteral(" hits · ") + share + QStringLiteral(" of prompt tokens reused"))};
    // The row appears only once something has been drafted, which also keeps the divisor above
    // zero. 45 accepted of 60 drafted give "75%".
    if (st.draftedTokens && *st.draftedTokens > 0) {
        const QString accepted =
            st.acceptedDraftTokens
                ? fixed(double(*st.acceptedDraftTokens) / double(*st.draftedTokens) * 100.0, 0) + QStringLiteral("%")
                : kDash;
        throughput.append(row(QStringLiteral("Speculative decode"), accepted + QStringLiteral(" of drafts accepted")));
    }
    // A missing count of finished requests shows as a dash, while the other three counters read 0
    // when missing.
    throughput.append(row(QStringLiteral("Requests"),
                          count(st.requestsCompleted) + QStringLiteral(" done · ")
                              + QString::number(st.requestsFailed.value_or(0)) + QStringLiteral(" failed · ")
                              + QString::number(st.requestsCancelled.value_or(0)) + QStringLiteral(" cancelled · ")
                              + QString::number(st.schedulerQueued.value_or(0)) + QStringLiteral(" queued")));
    groups.append({QStringLiteral("Server throughput (since start)"), throughput});
    return groups;
}

// Gives text exactly when the server groups are absent. The fallback covers a snapshot without a
// reason, as when the profile has no adapter.
std::optional<QString> modelStatsNotice(const ModelStatsSnapshot &s)
{
    if (s.server)
        return std::nullopt;
    return s.serverNotice.value_or(QStringLiteral("No server metrics."));
}

// Only the four words listed here get the ok or warning colour. Any other word counts as danger,
// so a new harmless state has to be added here, while an absent state is dim.
QColor stateColor(const std::optional<QString> &state, const KvColors &colors)
{
    if (!state)
        return colors.textDim;
    if (*state == QLatin1String("normal") || *state == QLatin1String("nominal"))
        return colors.ok;
    if (*state == QLatin1String("warning") || *state == QLatin1String("fair"))
        return colors.warn;
    return colors.danger;
}

// The key is made once and names the same provider entry in the listener, refresh(), render() and
// the destructor.
ModelStatsDialog::ModelStatsDialog(QString profileId, std::optional<QString> model, QWidget *parent)
    : DialogCard(parent)
    , m_key(modelStatsKey(profileId, model))
{
    setObjectName(QStringLiteral("modelStatsDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(14);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Model & server stats"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    title->setTextFormat(Qt::PlainText);
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("statsContent"));
    m_spinnerBox = new QWidget(m_stack);
    m_spinnerBox->setFixedSize(kContentWidth, 120);
    auto *spinLayout = new QVBoxLayout(m_spinnerBox);
    spinLayout->addWidget(new ArcSpinner(2, m_spinnerBox), 0, Qt::AlignCenter);
    m_error = new QLabel(m_stack);
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFixedWidth(kContentWidth);
    m_error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    themeText(m_error, &KvColors::danger);
    // The spinner is added first and so becomes the current page. It and the error label stay in
    // the stack for good, while showBody() adds and replaces the page with the figures.
    m_stack->addWidget(m_spinnerBox);
    m_stack->addWidget(m_error);
    layout->addWidget(m_stack, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setProperty("kvButton", QStringLiteral("text"));
    close->setAutoDefault(false);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, [this] { finish(); });
    // Made after Close, so the dialog opens with the focus on Close and Tab goes on to Refresh.
    IconButton *refreshButton = newRefreshButton(this);
    connect(refreshButton, &QAbstractButton::clicked, this, [this] { refresh(); });
    titleRow->addWidget(refreshButton, 0, Qt::AlignVCenter);

    // Comes last because render() uses the stack and its pages. The value handed over is ignored,
    // as render() reads the provider itself.
    modelStatsProvider(m_key).listen(this, [this](const AsyncValue<ModelStatsSnapshot> &) { render(); }, true);
}

ModelStatsDialog::~ModelStatsDialog()
{
    // The figures go with the dialog; the next one computes them afresh.
    try {
        // Destructors are noexcept by default, so an exception that left this one would end the
        // program.
        modelStatsProvider(m_key).dispose();
    } catch (const std::exception &) {
    }
}

void ModelStatsDialog::refresh() { modelStatsProvider(m_key).invalidate(); }

void ModelStatsDialog::render()
{
    const AsyncValue<ModelStatsSnapshot> value = modelStatsProvider(m_key).read();
    // The error is tested first, so it wins over figures the provider may still hold.
    if (value.hasError()) {
        // removeWidget() does not delete the page, hence deleteLater(). With m_body and m_shown
        // both cleared, the next snapshot builds a new page even if it equals the old one.
        if (m_body) {
            m_stack->removeWidget(m_body);
            m_body->deleteLater();
            m_body = nullptr;
        }
        m_shown.reset();
        m_error->setText(value.errorMessage());
        m_stack->setCurrentWidget(m_error);
    } else if (value.hasValue()) {
        // While it computes again the last figures stay.
        showBody(*value.valueOrNull());
    } else {
        m_stack->setCurrentWidget(m_spinnerBox);
    }
    recentre();
}

void ModelStatsDialog::showBody(const ModelStatsSnapshot &snapshot)
{
    // Equal figures keep the existing page, so a refresh that changes nothing leaves the scroll
    // position and any selected text alone.
    if (m_body && m_shown == snapshot) {
        m_stack->setCurrentWidget(m_body);
        return;
    }
    // The new page is shown before the old one is removed; in the other order the stack would
    // briefly fall back to the spinner or the error.
    QWidget *next = buildBody(snapshot, m_stack);
    m_stack->addWidget(next);
    m_stack->setCurrentWidget(next);
    if (m_body) {
        m_stack->removeWidget(m_body);
        m_body->deleteLater();
    }
    m_body = next;
    m_shown = snapshot;
}

void ModelStatsDialog::recentre()
{
    // The host places the card once; its height changes with what it shows.
    QWidget *veil = parentWidget();
    if (!veil)
        return;
    // Makes the layout take in the page just switched, so that sizeHint() below is current.
    layout()->activate();
    // Leaves 80 px of the width and 48 px of the height free, and expandedTo() stops the room from
    // going negative in a tiny window. In a 1000 by 700 parent the room is 920 by 652: a card of
    // 582 by 800 is cut to a height of 652 and placed at 209, 24.
    const QSize room = (veil->size() - QSize(80, 48)).expandedTo(QSize(0, 0));
    const QSize s = sizeHint().expandedTo(minimumSizeHint()).boundedTo(room);
    setGeometry(QRect(QPoint((veil->width() - s.width()) / 2, (veil->height() - s.height()) / 2), s));
}

// Nothing is awaited before the host is found, so context needs no QPointer here. The conversation
// is taken by value, which gives the coroutine its own copy.
QCoro::Task<> showModelStats(QWidget *context, Conversation conversation)
{
    if (!context)
        co_return;
    DialogHost *host = DialogHost::of(context);
    if (!host)
        co_return;
    (void)co_await host->open(new ModelStatsDialog(conversation.profileId, conversation.model));
}

} // namespace kv
