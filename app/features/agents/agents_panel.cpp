/*
 * Shows agent runs as painted cards, with controls to start and cancel them and a block of figures
 * about the model server. AgentRunsModel joins the stored runs with the manager's live state and
 * the open transcript's id; RunCardView turns one run into display values, which RunCardDelegate
 * paints. Model signals, settings and the active profile all lead to AgentsPanel::refresh, which
 * updates what lies outside the cards. ServerBlock holds its poller only while it is shown.
 * AgentsPanelSlot builds the panel at the first open and afterwards shows or hides it.
 */
#include "features/agents/agents_panel.h"

#include "agents/agent_panels.h"
#include "agents/agent_settings.h"
#include "core/client/generation_stats.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "engine/agents/agent_manager.h"
#include "features/agents/agent_widgets.h"
#include "features/agents/new_agent_dialog.h"
#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QHelpEvent>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

QColor roleColor(const QString &role)
{
    const KvColors &c = KvTheme::kv();
    if (role == QLatin1String("ok"))
        return c.ok;
    if (role == QLatin1String("warn"))
        return c.warn;
    if (role == QLatin1String("muted"))
        return c.textMuted;
    // Reached by "danger" and by any name not tested above.
    return c.danger;
}

QColor withAlpha(QColor c, qreal alpha)
{
    // Scales the colour's own alpha instead of replacing it: 0.5 scaled by 0.5 gives 0.25.
    c.setAlphaF(c.alphaF() * alpha);
    return c;
}

// Up to maxLines lines of text wrapped at width; the last one cut with an ellipsis when more follows.
int drawLines(QPainter &p, const QString &text, const QFont &font, const QRectF &box, int maxLines)
{
    // The layout only finds the line breaks; the drawing below works from the recorded start and
    // length of each line.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF fm(font);
    layout.beginLayout();
    QList<QPair<int, int>> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(box.width());
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    p.setFont(font);
    const int shown = std::min<int>(maxLines, static_cast<int>(lines.size()));
    for (int i = 0; i < shown; ++i) {
        QString piece = text.mid(lines[i].first, lines[i].second);
        // The last shown line is cut from all the remaining text, not from its own piece: that
        // piece already fits the width and would get no ellipsis.
        if (i == shown - 1 && lines.size() > shown)
            piece = fm.elidedText(text.mid(lines[i].first), Qt::ElideRight, box.width());
        // drawText places the baseline, hence the ascent. Trimming drops the space that wrapping
        // leaves at the end of a line.
        p.drawText(QPointF(box.left(), box.top() + fm.ascent() + i * fm.lineSpacing()), piece.trimmed());
    }
    return shown;
}

QString gb(qint64 bytes)
{
    // Decimal gigabytes, not powers of two: 8589934592 bytes read as 8.6.
    return QString::number(static_cast<double>(bytes) / 1e9, 'f', 1);
}

} // namespace

// ---- card view ----

std::optional<QString> RunCardView::elapsed(const AgentRun &run, const QDateTime &now)
{
    if (!run.startedAt)
        return std::nullopt;
    const QDateTime end = run.finishedAt ? *run.finishedAt : now;
    // An end before the start, as after a clock change, counts as 0. Milliseconds are cut, not
    // rounded: 125900 ms is 125 s and reads "2m 5s".
    const qint64 seconds = std::max<qint64>(0, run.startedAt->msecsTo(end) / 1000);
    if (seconds < 60)
        return QString::number(seconds) + QLatin1Char('s');
    return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + QLatin1Char('s');
}

RunCardView RunCardView::of(const AgentRun &run, const std::optional<AgentLiveState> &live, const QDateTime &now)
{
    RunCardView v;
    // Live state, when there is any, wins over the stored row for status, steps and tokens. The
    // times and the error text come from the row in either case.
    v.status = live ? live->status : run.status;
    v.step = live ? live->step : static_cast<int>(run.stepsUsed);
    v.stepLimit = live ? live->stepLimit : static_cast<int>(run.stepLimit);
    const qint64 tokens = live ? live->promptTokens + live->completionTokens : run.promptTokens + run.completionTokens;
    v.active = v.status == AgentStatus::Running || v.status == AgentStatus::Queued;
    if (v.status == AgentStatus::Done || v.status == AgentStatus::Running)
        v.dotRole = QStringLiteral("ok");
    else if (v.status == AgentStatus::Queued)
        v.dotRole = QStringLiteral("warn");
    else if (v.status == AgentStatus::Cancelled)
        v.dotRole = QStringLiteral("muted");
    else
        v.dotRole = QStringLiteral("danger");
    // The test for a positive limit also keeps the division valid. Step 3 of 12 gives 0.25, and a
    // step beyond the limit stays at 1.
    if (v.active && v.stepLimit > 0)
        v.progress = std::clamp(static_cast<double>(v.step) / v.stepLimit, 0.0, 1.0);
    v.failedLine = v.status == AgentStatus::Failed;
    if (v.active) {
        // An active run without live state keeps an empty status line.
        if (live) {
            v.statusLine = (live->server ? QStringLiteral("On ") + *live->server + QStringLiteral(" · ") : QString())
                + live->activity;
        }
    } else if (v.status == AgentStatus::Done) {
        v.statusLine = QStringLiteral("Done · ") + formatTokens(tokens) + QStringLiteral(" tokens");
        if (const auto e = elapsed(run, now))
            v.statusLine += QStringLiteral(" · ") + *e;
    } else if (v.status == AgentStatus::Cancelled) {
        v.statusLine = QStringLiteral("Cancelled");
    } else {
        v.statusLine = run.error.value_or(QStringLiteral("Failed"));
    }
    return v;
}

// ---- model ----

AgentRunsModel::AgentRunsModel(QObject *parent) : QAbstractListModel(parent)
{
    agentRunsProvider.listen(
        this, [this](const AsyncValue<QList<AgentRun>> &runs) { setRuns(runs.valueOrNull().value_or(QList<AgentRun>())); },
        true);
    AgentManager &manager = agentManagerProvider.notifier();
    connect(&manager, &AgentManager::stateChanged, this, &AgentRunsModel::setLive);
    // The signal reports only later changes, so the current state is copied once here.
    m_live = manager.state();
    transcriptStateProvider.listen(this, [this](const std::optional<QString> &id) { setSelected(id); }, true);
}

int AgentRunsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_runs.size());
}

std::optional<AgentLiveState> AgentRunsModel::liveOf(const QString &runId) const
{
    const auto it = m_live.runs.constFind(runId);
    if (it == m_live.runs.cend())
        return std::nullopt;
    return *it;
}

QVariant AgentRunsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_runs.size())
        return {};
    const AgentRun &run = m_runs.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return run.task;
    case SelectedRole:
        return m_selected && *m_selected == run.conversationId;
    case ViewRole:
        // Built anew at each request, so no derived value has to be kept in step with m_runs and
        // m_live.
        return QVariant::fromValue(RunCardView::of(run, liveOf(run.id), QDateTime::currentDateTime()));
    default:
        return {};
    }
}

int AgentRunsModel::activeCount() const
{
    int n = 0;
    for (const AgentRun &run : m_runs)
        n += RunCardView::of(run, liveOf(run.id), QDateTime()).active ? 1 : 0;
    return n;
}

void AgentRunsModel::setRuns(const QList<AgentRun> &runs)
{
    // The whole list is replaced, so views drop what they knew about rows. The reset signal also
    // reaches AgentsPanel::refresh, which fits the list's height to the new row count.
    beginResetModel();
    m_runs = runs;
    endResetModel();
}

void AgentRunsModel::setLive(const AgentsState &state)
{
    // m_live must hold the new state before the first signal goes out, because the slots read it
    // back through data and activeCount. The old state stays for the comparison, so only rows
    // whose entry differs are repainted. A run missing from either map compares as a default
    // entry.
    const AgentsState before = std::exchange(m_live, state);
    for (int row = 0; row < m_runs.size(); ++row) {
        const QString &id = m_runs.at(row).id;
        if (before.runs.value(id) != state.runs.value(id))
            Q_EMIT dataChanged(index(row), index(row));
    }
}

void AgentRunsModel::setSelected(const std::optional<QString> &conversationId)
{
    m_selected = conversationId;
    // The highlight may leave one card and reach another, so the whole range is reported, limited
    // to the role that changed. An empty list has no valid first or last index, hence the test.
    if (!m_runs.isEmpty())
        Q_EMIT dataChanged(index(0), index(static_cast<int>(m_runs.size()) - 1), {SelectedRole});
}

// ---- delegate ----

QSize RunCardDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // One height for each card; the list's uniform item sizes and the height computed in
    // AgentsPanel::refresh rely on it.
    return {option.rect.width(), kHeight};
}

QRect RunCardDelegate::stopRect(const QRect &card)
{
    // Expects the full item rectangle, not the inset card that paint draws. QRect::right() is left
    // + width - 1, so an item 300 wide at x 0 has right 299 and the control covers x 259 to 282.
    return QRect(card.right() - 10 - 30, card.top() + 10, 24, 24);
}

bool RunCardDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const QRect stop = stopRect(option.rect);
        if (index.data(AgentRunsModel::ViewRole).value<RunCardView>().active && stop.contains(event->pos())) {
            // Passing the rectangle makes Qt hide the tip as soon as the cursor leaves the stop
            // control.
            QToolTip::showText(event->globalPos(), QStringLiteral("Cancel this agent"), view->viewport(), stop);
            return true;
        }
        // Elsewhere on a card an open tip is removed, and the event counts as handled so that the
        // base class does not look for another.
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void RunCardDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const KvColors &c = KvTheme::kv();
    const RunCardView v = index.data(AgentRunsModel::ViewRole).value<RunCardView>();
    const QString task = index.data(Qt::DisplayRole).toString();
    const bool selected = index.data(AgentRunsModel::SelectedRole).toBool();
    QPainter &p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixels put the 1 px outline on pixel centres, which keeps it sharp under
    // antialiasing. The whole pixels leave the gap around the card.
    const QRectF card = QRectF(option.rect).adjusted(10.5, 4.5, -10.5, -4.5);
    p.setPen(QPen(selected ? withAlpha(c.accent, 0.5) : c.hairline, 1));
    p.setBrush(c.raised);
    p.drawRoundedRect(card, 10, 10);
    if (option.state & QStyle::State_HasFocus)
        paintFocusRing(p, card.adjusted(-0.5, -0.5, 0.5, 0.5), 10);

    p.setPen(Qt::NoPen);
    p.setBrush(roleColor(v.dotRole));
    p.drawEllipse(QPointF(card.left() + 14, card.top() + 17), 4, 4);

    // The task text ends earlier on an active card, to clear the stop control.
    const qreal right = card.right() - (v.active ? 40 : 12);
    p.setPen(c.text);
    drawLines(p, task, kvFont(12.5, QFont::Medium), QRectF(card.left() + 26, card.top() + 9, right - card.left() - 26, 36), 2);

    const KvTextStyle mono = kvMono();
    QFont monoFont = mono.font;
    monoFont.setPixelSize(11);
    p.setFont(monoFont);
    p.setPen(c.textMuted);
    p.drawText(QPointF(card.left() + 26, card.top() + 56),
               QStringLiteral("step ") + QString::number(v.step) + QLatin1Char('/') + QString::number(v.stepLimit));

    if (v.active) {
        // Uses option.rect and not card, so the painted control lies exactly where helpEvent and
        // clickCard test for it.
        const QRect stop = stopRect(option.rect);
        paintAgentGlyph(p, AgentGlyph::Stop, QRectF(stop).adjusted(4, 4, -4, -4), c.textMuted);
        const QRectF track(card.left() + 26, card.top() + 64, card.width() - 38, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(c.hairline);
        p.drawRoundedRect(track, 1.5, 1.5);
        // progress is unset when the run has no positive step limit; the empty track is then drawn
        // alone.
        if (v.progress && *v.progress > 0) {
            p.setBrush(c.accent);
            p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(track.width() * *v.progress, track.height())), 1.5, 1.5);
        }
    }
    p.setPen(v.failedLine ? c.danger : c.textMuted);
    drawLines(p, v.statusLine, kvFont(11.5), QRectF(card.left() + 26, card.top() + 72, card.width() - 38, 30), 2);
    p.restore();
}

// ---- server block ----

ServerBlock::ServerBlock(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("serverBlock"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 14);
    column->setSpacing(6);
    auto *label = new QLabel(QStringLiteral("SERVER"), this);
    const KvTextStyle section = kvSectionLabel();
    label->setFont(section.font);
    themeText(label, &KvColors::textDim);
    column->addWidget(label);
    // Adds one key and value line and hands the new label back through the reference. This sets
    // m_memory, m_model and m_context, and all three must exist before refresh writes to them at
    // the end of the constructor. The value's object name is the key in lower case, such as
    // "memory".
    const auto row = [this, column](const QString &name, QLabel *&value) {
        auto *line = new QHBoxLayout;
        auto *key = new QLabel(name, this);
        key->setFont(kvFont(12));
        themeText(key, &KvColors::textMuted);
        value = new QLabel(this);
        value->setObjectName(name.toLower());
        QFont mono = kvMono().font;
        mono.setPixelSize(11);
        value->setFont(mono);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(key);
        line->addWidget(value, 1);
        column->addLayout(line);
    };
    row(QStringLiteral("Memory"), m_memory);
    // Only reserves space in the layout; paintEvent of this block draws the bar at its geometry.
    m_bar = new QWidget(this);
    m_bar->setFixedHeight(4);
    column->addWidget(m_bar);
    row(QStringLiteral("Model"), m_model);
    row(QStringLiteral("Context"), m_context);
    refresh();
}

void ServerBlock::setProfile(const std::optional<Profile> &profile)
{
    // Only ids are compared, with no profile counting as an empty id. A profile edited under the
    // same id therefore keeps its watch, while the refresh below still picks up a new default
    // model.
    const bool changed = (m_profile ? m_profile->id : QString()) != (profile ? profile->id : QString());
    m_profile = profile;
    if (changed && isVisible()) {
        // Swaps the watch by running both handlers by hand; they skip the base class on null. The
        // order matters, since showEvent returns early while m_watch is still set.
        hideEvent(nullptr);
        showEvent(nullptr);
    }
    refresh();
}

void ServerBlock::showEvent(QShowEvent *event)
{
    if (event)
        QWidget::showEvent(event);
    // Without a profile there is nothing to poll, and an existing watch must not be connected a
    // second time.
    if (!m_profile || m_watch)
        return;
    m_watch = modelManagerProvider(m_profile->id);
    m_changed = connect(m_watch.poller(), &ModelManagerPoller::changed, this, &ServerBlock::refresh);
    refresh();
}

void ServerBlock::hideEvent(QHideEvent *event)
{
    if (event)
        QWidget::hideEvent(event);
    // Disconnected by hand, so that a poller which lives on elsewhere no longer calls refresh on a
    // hidden block.
    disconnect(m_changed);
    m_watch.reset();
}

namespace {

// Picks the profile's default model if the server lists it, else the first that is loaded or
// sleeping, else the first of the list. With default "a" and a list of "b" (neither loaded nor
// sleeping) and "c" (loaded), the answer is "c". The result is a copy because modelText and
// contextText may pass a temporary snapshot.
std::optional<ManagedModel> shownModel(const std::optional<ModelManagerSnapshot> &snapshot,
                                       const std::optional<Profile> &profile)
{
    if (!snapshot || snapshot->models.isEmpty())
        return std::nullopt;
    const auto &models = snapshot->models;
    if (profile && profile->defaultModel) {
        for (const ManagedModel &m : models)
            if (m.id == *profile->defaultModel)
                return m;
    }
    for (const ManagedModel &m : models)
        if (m.status == ModelStatus::loaded || m.status == ModelStatus::sleeping)
            return m;
    return models.first();
}

} // namespace

QString ServerBlock::memoryText() const
{
    const auto snapshot = m_watch ? m_watch.poller()->state().snapshot : std::nullopt;
    const auto model = shownModel(snapshot, m_profile);
    // Prefers the memory use the server reports and falls back to the size of the shown model. If
    // neither is known, the text tells a snapshot without figures ("not reported") from no
    // snapshot at all ("…"). With 12400000000 bytes used of 24000000000 it reads "12.4 / 24.0 GB".
    std::optional<qint64> used = snapshot && snapshot->memory ? snapshot->memory->current : std::nullopt;
    if (!used && model)
        used = model->sizeBytes;
    if (!used)
        return snapshot ? QStringLiteral("not reported") : QStringLiteral("…");
    const std::optional<qint64> limit = snapshot && snapshot->memory ? snapshot->memory->limit : std::nullopt;
    if (limit)
        return gb(*used) + QStringLiteral(" / ") + gb(*limit) + QStringLiteral(" GB");
    return gb(*used) + QStringLiteral(" GB");
}

std::optional<double> ServerBlock::memoryFill() const
{
    const auto snapshot = m_watch ? m_watch.poller()->state().snapshot : std::nullopt;
    // Without a limit there is no share to show, and a limit of 0 cannot be a divisor.
    if (!snapshot || !snapshot->memory || !snapshot->memory->limit || *snapshot->memory->limit == 0)
        return std::nullopt;
    const auto model = shownModel(snapshot, m_profile);
    // Same fallback as in memoryText, so that the bar and the text show the same amount.
    std::optional<qint64> used = snapshot->memory->current;
    if (!used && model)
        used = model->sizeBytes;
    if (!used)
        return std::nullopt;
    return std::clamp(static_cast<double>(*used) / static_cast<double>(*snapshot->memory->limit), 0.0, 1.0);
}

QString ServerBlock::modelText() const
{
    const auto model = shownModel(m_watch ? m_watch.poller()->state().snapshot : std::nullopt, m_profile);
    // Keeps the part after the last slash: "group/model-7b" becomes "model-7b", and an id without
    // a slash stays whole.
    return model ? model->id.section(QLatin1Char('/'), -1) : QStringLiteral("…");
}

QString ServerBlock::contextText() const
{
    const auto model = shownModel(m_watch ? m_watch.poller()->state().snapshot : std::nullopt, m_profile);
    if (!model || !model->contextLength)
        return QStringLiteral("…");
    QString out = formatTokens(*model->contextLength);
    if (!model->inputModalities.isEmpty())
        out += QStringLiteral(" · ") + model->inputModalities.join(QLatin1Char('+'));
    return out;
}

void ServerBlock::refresh()
{
    m_memory->setText(memoryText());
    m_model->setText(modelText());
    m_context->setText(contextText());
    // The labels repaint after setText, but the bar is painted by this widget and needs its own
    // update.
    update();
}

void ServerBlock::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.fillRect(QRect(0, 0, width(), 1), c.hairline);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(m_bar->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(c.hairline);
    p.drawRoundedRect(track, 2, 2);
    if (const auto fill = memoryFill(); fill && *fill > 0) {
        p.setBrush(c.accent);
        p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(track.width() * *fill, track.height())), 2, 2);
    }
}

// ---- panel ----

AgentsPanel::AgentsPanel(QWidget *parent) : QWidget(parent), m_model(new AgentRunsModel(this))
{
    setObjectName(QStringLiteral("agentsPanel"));
    setMinimumWidth(kMinWidth);
    setMaximumWidth(kWidth);
    themeFill(this, &KvColors::panel);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 10, 8, 10);
    header->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Agents"), this);
    title->setFont(kvFont(14, QFont::DemiBold));
    header->addWidget(title);
    m_badge = new QLabel(this);
    m_badge->setObjectName(QStringLiteral("agentsBadge"));
    QFont mono = kvMono().font;
    mono.setPixelSize(11);
    m_badge->setFont(mono);
    header->addWidget(m_badge);
    header->addStretch(1);
    m_cancelAll = new QPushButton(QStringLiteral("Cancel all"), this);
    m_cancelAll->setObjectName(QStringLiteral("cancelAll"));
    m_cancelAll->setToolTip(QStringLiteral("Cancel all"));
    m_cancelAll->setProperty("kvButton", QStringLiteral("danger"));
    header->addWidget(m_cancelAll);
    m_add = agentGlyphButton(AgentGlyph::Plus, QStringLiteral("Start an agent"), this);
    m_add->setObjectName(QStringLiteral("startAgent"));
    header->addWidget(m_add);
    m_close = agentGlyphButton(AgentGlyph::Close, QStringLiteral("Close  Ctrl+Shift+A"), this);
    m_close->setObjectName(QStringLiteral("closeAgents"));
    header->addWidget(m_close);
    column->addLayout(header);

    // The cards and the hint after them scroll together; the list itself never scrolls.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("agentsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_list = new QListView(content);
    m_list->setObjectName(QStringLiteral("agentRuns"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new RunCardDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setUniformItemSizes(true);
    m_list->viewport()->setAutoFillBackground(false);
    // The panel shows through; a style sheet here would freeze the list's palette at the first theme.
    QPalette listPalette = m_list->palette();
    listPalette.setColor(QPalette::Base, Qt::transparent);
    m_list->setPalette(listPalette);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Starts without height; refresh sets the real one from the row count.
    m_list->setFixedHeight(0);
    stack->addWidget(m_list);

    m_info = new QLabel(content);
    m_info->setObjectName(QStringLiteral("agentsInfo"));
    m_info->setWordWrap(true);
    m_info->setContentsMargins(16, 8, 16, 12);
    m_info->setFont(kvFont(11.5));
    themeText(m_info, &KvColors::textMuted);
    stack->addWidget(m_info);
    stack->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    m_server = new ServerBlock(this);
    column->addWidget(m_server);

    connect(m_close, &QAbstractButton::clicked, this, [] { agentsPanelOpenProvider.notifier().set(false); });
    connect(m_cancelAll, &QPushButton::clicked, this, [] { agentManagerProvider.notifier().cancelAll(); });
    connect(m_add, &QAbstractButton::clicked, this, [this] {
        // Read at the click and not captured earlier, so the dialog gets the profile that is
        // active by then.
        if (const auto profile = activeProfileProvider.read())
            (void)showNewAgentDialog(this, *profile);
    });
    // A click on a card: its stop control cancels the run; elsewhere toggles the transcript.
    struct Clicks : QObject {
        AgentsPanel *panel;
        explicit Clicks(AgentsPanel *p) : QObject(p), panel(p) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() != QEvent::MouseButtonRelease)
                return false;
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const QModelIndex index = panel->m_list->indexAt(mouse->position().toPoint());
            // clickCard expects a position inside the card, so the card's corner is subtracted
            // from the viewport position.
            if (index.isValid())
                panel->clickCard(index.row(), mouse->position().toPoint() - panel->m_list->visualRect(index).topLeft());
            // The event is only observed; the list still handles it as usual.
            return false;
        }
    };
    // Mouse events of an item view arrive at its viewport, in the coordinates that indexAt
    // expects. The panel is the filter's parent and deletes it.
    m_list->viewport()->installEventFilter(new Clicks(this));

    connect(m_model, &QAbstractItemModel::modelReset, this, &AgentsPanel::refresh);
    connect(m_model, &QAbstractItemModel::dataChanged, this, &AgentsPanel::refresh);
    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    activeProfileProvider.listen(this, [this](const auto &) { refresh(); });
    // Covers what the model took in during its own constructor, before the connections above
    // existed.
    refresh();
}

void AgentsPanel::clickCard(int row, QPoint pos)
{
    if (row < 0 || row >= m_model->runs().size())
        return;
    // A copy, since cancelling may lead to setRuns, which replaces the list that a reference would
    // point into.
    const AgentRun run = m_model->runs().at(row);
    const RunCardView view = RunCardView::of(run, m_model->liveOf(run.id), QDateTime::currentDateTime());
    // Rebuilt at the origin because pos is relative to the card; the width must match the item's
    // for the stop control to line up with the painted one.
    const QRect card(0, 0, m_list->viewport()->width(), RunCardDelegate::kHeight);
    if (view.active && RunCardDelegate::stopRect(card).contains(pos)) {
        agentManagerProvider.notifier().cancel(run.id);
        return;
    }
    TranscriptState &rail = transcriptStateProvider.notifier();
    // With no transcript open the state is unset and compares unequal, so the click opens this
    // run. A click on the run already shown closes it.
    if (rail.state() == run.conversationId)
        rail.close();
    else
        rail.show(run.conversationId);
}

void AgentsPanel::refresh()
{
    // Settings that have no value yet read as an empty map, which leaves the limit to
    // AgentSettings::fromMap.
    const SettingsMap settings = settingsMapProvider.read().valueOr({});
    const int limit = AgentSettings::fromMap(settings).maxConcurrent;
    // Tall enough for all cards, which leaves the scrolling to the area around the list. The extra
    // 6 px are added only when there are cards, so an empty list takes no space above the hint.
    m_list->setFixedHeight(m_model->rowCount() * RunCardDelegate::kHeight + (m_model->rowCount() > 0 ? 6 : 0));
    const int active = m_model->activeCount();
    m_badge->setText(QString::number(active) + QStringLiteral(" / ") + QString::number(limit));
    themeText(m_badge, active >= 1 ? &KvColors::ok : &KvColors::textMuted);
    m_cancelAll->setVisible(active >= 1);
    const std::optional<Profile> profile = activeProfileProvider.read();
    m_add->setEnabled(bool(profile));
    // The profile goes in before the block is shown, so that showEvent finds it and can start the
    // watch.
    m_server->setProfile(profile);
    m_server->setVisible(bool(profile));
    m_info->setText(m_model->runs().isEmpty()
                        ? QStringLiteral("Agents run in parallel with web search, fetch and your project files. Ask the "
                                         "chat to research something, or press +.")
                        : QStringLiteral("Click a run to open its transcript. Agents run in parallel up to ")
                              + QString::number(limit) + QStringLiteral(" at a time."));
}

AgentsPanelSlot::AgentsPanelSlot(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("agentsPanelSlot"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *divider = new QWidget(this);
    divider->setFixedWidth(1);
    themeFill(divider, &KvColors::hairline);
    row->addWidget(divider);
    agentsPanelOpenProvider.listen(this, [this](bool open) { follow(open); }, true);
}

void AgentsPanelSlot::follow(bool open)
{
    // Created at the first open and kept from then on, so closing only hides it and the model
    // keeps following the runs. Hiding also reaches the ServerBlock inside, which then releases
    // its watch.
    if (open && !m_panel) {
        m_panel = new AgentsPanel(this);
        layout()->addWidget(m_panel);
    }
    setVisible(open);
}

} // namespace kv
