/*
 * Shows one tool call as a card: a painted header that is always there, and a body of real widgets
 * made when the card is first expanded. ToolCallTileData derives state, badges, figures and texts
 * from the call and its result, and setData pushes a new value through the body, the header's
 * click areas and the repaint. Header rectangles are computed by layoutHeader and used again for
 * painting, clicks and tooltips, so the fonts and gaps there must match those in paintEvent.
 * Height depends on width, and each change that can alter it ends in heightChanged so that the
 * owner can lay the tiles out again.
 */
#include "features/chat/transcript/tool_call_tile.h"

#include "core/state/attachment_paths.h"
#include "features/chat/transcript/agent_call_lookup.h"
#include "features/chat/transcript/tool_call_summary.h"
#include "features/chat/transcript/tool_images.h"
#include "tools/tool_log_store.h"
#include "ui/action_text.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTimerEvent>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace kv {

namespace {

constexpr int kInset = 2;     // from the reading column's left edge
// The gap is part of the tile's own height; paintEvent stops the card short of it.
constexpr int kGapBelow = 6;
constexpr int kPadX = 12;
constexpr int kSectionMax = 260;
// Above the first line of the summary: a single line sits in the middle of the header's first row.
int summaryTop(const QFontMetrics &fm)
{
    return qMax(0, (ToolCallTile::kHeaderHeight - fm.lineSpacing()) / 2);
}

QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(alpha);
    return c;
}

QFont smallMono(qreal px)
{
    QFont f = kvMono().font;
    // Converts pixels to points at 96 pixels per inch, so 11.5 becomes 8.625.
    f.setPointSizeF(px * 0.75);
    return f;
}

// Stand-ins for the icon glyphs, from the packaged DejaVu fonts.
QString glyphFor(const QString &icon)
{
    // The keys are the names toolIconName returns, plus "error_outline", which the tile uses for a
    // failed call. An unknown name gets the same gear as "build".
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("travel_explore"), QStringLiteral("◎")}, {QStringLiteral("link"), QStringLiteral("∞")},
        {QStringLiteral("smart_toy"), QStringLiteral("☺")},      {QStringLiteral("note_add"), QStringLiteral("✚")},
        {QStringLiteral("folder_open"), QStringLiteral("▤")},    {QStringLiteral("edit_note"), QStringLiteral("✎")},
        {QStringLiteral("delete_outline"), QStringLiteral("✕")}, {QStringLiteral("play_arrow"), QStringLiteral("▶")},
        {QStringLiteral("commit"), QStringLiteral("⊶")},         {QStringLiteral("checklist"), QStringLiteral("☑")},
        {QStringLiteral("storage"), QStringLiteral("≣")},        {QStringLiteral("directions_boat"), QStringLiteral("⚓")},
        {QStringLiteral("web"), QStringLiteral("▣")},            {QStringLiteral("notes"), QStringLiteral("≡")},
        {QStringLiteral("build"), QStringLiteral("⚙")},          {QStringLiteral("error_outline"), QStringLiteral("⚠")},
    };
    return glyphs.value(icon, QStringLiteral("⚙"));
}

QColor roleColor(const QString &role)
{
    const KvColors &c = KvTheme::kv();
    if (role == QLatin1String("warn"))
        return c.warn;
    if (role == QLatin1String("danger"))
        return c.danger;
    // The "muted" role of the cancelled badge ends here, as does any role not named above.
    return c.textFaint;
}

// Two overlapping pages.
QIcon copyIcon(const QColor &colour)
{
    // At a pixel ratio of 2 these 28 pixels are 14 logical units, the icon size set on the button;
    // the coordinates below are in those units.
    QPixmap pm(28, 28);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.3));
    p.drawRoundedRect(QRectF(4.5, 1.5, 8, 9), 1.5, 1.5);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5, 4.5, 8, 9), 1.5, 1.5);
    return QIcon(pm);
}

// A titled, copyable block of monospace text, at most 260 px high.
QWidget *makeSection(const QString &title, QPlainTextEdit **edit, QWidget *parent)
{
    // Returns the section, which its parent owns, and hands the text box inside it back through
    // edit, so that the tile can fill and size it later.
    auto *section = new QWidget(parent);
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto *head = new QHBoxLayout;
    auto *label = new QLabel(title.toUpper(), section);
    // refreshBody finds the label by this name to change the title, so the two must stay the same.
    label->setObjectName(QStringLiteral("sectionTitle"));
    label->setFont(kvSectionLabel().font);
    themeText(label, &KvColors::textDim);
    head->addWidget(label, 1);
    auto *copy = new QToolButton(section);
    copy->setObjectName(QStringLiteral("copy"));
    copy->setToolTip(QStringLiteral("Copy"));
    // The colour is drawn into the pixmap, so the icon has to be made from the current theme each
    // time the callback runs.
    followTheme(copy, [copy] { copy->setIcon(copyIcon(KvTheme::kv().textFaint)); });
    copy->setIconSize(QSize(14, 14));
    copy->setAutoRaise(true);
    copy->setFixedSize(20, 20);
    head->addWidget(copy);
    col->addLayout(head);
    auto *text = new QPlainTextEdit(section);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFrameShape(QFrame::NoFrame);
    text->setAcceptDrops(false);
    text->setFont(smallMono(11.5));
    text->document()->setDocumentMargin(0);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette tp = text->palette();
    // Lets the card's painted surface show through the text box.
    tp.setColor(QPalette::Base, Qt::transparent);
    text->setPalette(tp);
    themeRoles(text, {{QPalette::Text, &KvColors::textMuted}});
    text->viewport()->setAutoFillBackground(false);
    col->addWidget(text);
    // Copies the whole text, not only the selection. Naming the text box as context ends the
    // connection when it is deleted.
    QObject::connect(copy, &QToolButton::clicked, text,
                     [text] { QApplication::clipboard()->setText(text->toPlainText()); });
    *edit = text;
    return section;
}

// Height of a plain-text box showing all of text at width, capped.
int sectionTextHeight(QPlainTextEdit *edit, int width)
{
    const QFontMetrics fm(edit->font());
    int lines = 0;
    const QStringList parts = edit->toPlainText().split(QLatin1Char('\n'));
    // Keeps 14 px of the width out of the estimate, and never goes below 1 so that the division
    // holds for a very narrow tile.
    const int usable = qMax(1, width - 14);
    for (const QString &line : parts)
        lines += qMax(1, (fm.horizontalAdvance(line) + usable - 1) / usable);
    return qMin(kSectionMax, lines * fm.lineSpacing() + 4);
}

// Hands the log to `act` once it is known to lie in the application's tool-log folder.
QCoro::Task<> actOnLog(QString logPath, std::function<void(const QString &)> act)
{
    // The path and the callback are taken by value because the caller's copies may be gone when
    // the coroutine resumes.
    const ToolLogStore store = ToolLogStore::appSupport();
    QString root;
    try {
        root = co_await store.root();
    } catch (...) {
        co_return; // no data folder: there are no logs
    }
    const std::optional<QString> path = confinedLogPath(root, logPath);
    // A path that confinedLogPath turns down ends here without any message.
    if (path && act)
        act(*path);
}

QCoro::Task<> openAgentTranscript(std::shared_ptr<AppDatabase> db, QString callId,
                                  std::function<void(const QString &)> open)
{
    // The callback runs only if a conversation was found for the call, and, like the other
    // arguments, is held by value across the wait.
    const std::optional<QString> conversation = co_await agentConversationFor(std::move(db), callId);
    if (conversation && open)
        open(*conversation);
}

} // namespace

std::optional<QString> confinedLogPath(const QString &logRoot, const QString &logPath)
{
    // Without a root there is nothing to confine the path to, so an empty root or path gives none
    // before confinedPath is asked.
    if (logRoot.isEmpty() || logPath.isEmpty())
        return std::nullopt;
    return confinedPath(logRoot, logPath);
}

ToolCallTileData::State ToolCallTileData::state() const
{
    // A result decides the state even while the reply still streams. Without one, the call is
    // running during streaming and counts as not run afterwards.
    if (!result)
        return streaming ? State::running : State::notRun;
    return result->status == MessageStatus::Error ? State::failed : State::done;
}

std::optional<ToolMeta> ToolCallTileData::meta() const
{
    if (!result)
        return std::nullopt;
    // The JSON is parsed anew on each call, so callers keep the value in a local variable.
    return ToolMeta::tryParse(result->toolMetaJson);
}

ToolArgs ToolCallTileData::arguments() const
{
    try {
        return call.parsedArguments();
    } catch (...) {
        // Arguments that do not parse, such as half-streamed ones, become an empty object, so the
        // header still gets a summary.
        return ToolArgs::object();
    }
}

QString ToolCallTileData::summary() const { return toolCallSummary(call.name, arguments()); }

QStringList ToolCallTileData::summaryLines() const { return toolCallSummaryLines(call.name, arguments()); }

// Each pair is the badge text and the colour role that roleColor understands. They stand in the
// order they read from left to right, and several can apply at once. Exit code 0 gets no badge,
// nor does a call without metadata.
QList<QPair<QString, QString>> ToolCallTileData::badges() const
{
    QList<QPair<QString, QString>> out;
    const auto m = meta();
    if (!m)
        return out;
    if (m->truncated)
        out.append({QStringLiteral("truncated"), QStringLiteral("warn")});
    if (m->timedOut)
        out.append({QStringLiteral("timeout"), QStringLiteral("danger")});
    if (m->cancelled)
        out.append({QStringLiteral("cancelled"), QStringLiteral("muted")});
    if (m->exitCode && *m->exitCode != 0)
        out.append({QStringLiteral("exit ") + QString::number(*m->exitCode), QStringLiteral("danger")});
    return out;
}

QStringList ToolCallTileData::figures() const
{
    QStringList out;
    const auto m = meta();
    if (m && m->durationMs)
        out << toolCallDuration(*m->durationMs);
    if (result)
        out << toolCallSize(result->content.size());
    if (state() == State::notRun)
        out << QStringLiteral("not run");
    return out;
}

QString ToolCallTileData::resultTitle() const
{
    return state() == State::running ? QStringLiteral("Result (running…)") : QStringLiteral("Result");
}

QString ToolCallTileData::resultText() const
{
    if (state() == State::notRun)
        return QStringLiteral("Not run: the chat stopped before this call could execute.");
    // A running call has no result yet and shows an empty box under the title "Result (running…)".
    return result ? result->content : QString();
}

ToolCallTile::ToolCallTile(ToolCallTileData data, ToolCallTileActions actions, QVariantMap *state, QWidget *parent)
    : TranscriptTile(parent), m_data(std::move(data)), m_actions(std::move(actions)), m_state(state)
{
    setObjectName(QStringLiteral("toolCallTile"));
    setMouseTracking(true);
    // The state map belongs to the caller and is written again in setExpanded, so it must outlive
    // the tile. With a null map the tile starts collapsed and remembers nothing.
    m_expanded = m_state && m_state->value(QStringLiteral("expanded")).toBool();
    if (m_expanded)
        buildBody();
    // Passes a copy of the data back in, so that the spinner, body and header are set up by the
    // same path as later updates. The body has to exist by now to be filled.
    setData(m_data);
}

void ToolCallTile::setData(ToolCallTileData data)
{
    m_data = std::move(data);
    // A zero m_timer means that no timer runs. The checks keep repeated updates during streaming
    // from starting a second one, and stop it once the call leaves the running state.
    if (m_data.state() == ToolCallTileData::State::running && !m_timer)
        m_timer = startTimer(50);
    else if (m_data.state() != ToolCallTileData::State::running && m_timer) {
        killTimer(m_timer);
        m_timer = 0;
    }
    refreshBody();
    layoutHeader();
    update();
    Q_EMIT heightChanged();
}

void ToolCallTile::setExpanded(bool expanded)
{
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    // Written at once, so a tile made again with the same map opens as this one was left.
    if (m_state)
        m_state->insert(QStringLiteral("expanded"), expanded);
    if (expanded && !m_body)
        buildBody();
    if (m_body)
        m_body->setVisible(expanded);
    refreshBody();
    // The body must be filled and visible or hidden first, because the height is measured from it.
    resize(width(), heightAtWidth(width()));
    update();
    Q_EMIT heightChanged();
}

void ToolCallTile::buildBody()
{
    // Made on first expand only: most tiles are never opened.
    m_body = new QWidget(this);
    auto *col = new QVBoxLayout(m_body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // Stores the text box in m_input, which refreshBody and heightAtWidth use without a check;
    // they rely on all members made here being set whenever m_body is.
    col->addWidget(makeSection(QStringLiteral("Input"), &m_input, m_body));
    m_input->setObjectName(QStringLiteral("input"));
    col->addSpacing(8);
    m_images = new ToolImages(m_actions.files, m_actions.openPath, m_body);
    // Pictures arrive after the tile was laid out and can change its height, so the body is
    // measured again and the owner told.
    connect(m_images, &ToolImages::pictureLoaded, this, [this] {
        refreshBody();
        resize(width(), heightAtWidth(width()));
        Q_EMIT heightChanged();
    });
    col->addWidget(m_images);
    auto *resultSection = makeSection(QStringLiteral("Result"), &m_output, m_body);
    m_output->setObjectName(QStringLiteral("result"));
    col->addWidget(resultSection);

    m_logRow = new QWidget(m_body);
    auto *row = new QHBoxLayout(m_logRow);
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(8);
    auto *label = new QLabel(QStringLiteral("Full output on disk"), m_logRow);
    label->setFont(kvFont(11.5));
    themeText(label, &KvColors::textDim);
    row->addWidget(label);
    auto addLink = [&](const QString &text, bool open) {
        auto *link = new QToolButton(m_logRow);
        link->setObjectName(text.toLower());
        link->setText(actionText(text));
        link->setAutoRaise(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setFont(kvFont(11.5));
        themeRoles(link, {{QPalette::ButtonText, &KvColors::accent}});
        // Only the flag is copied into the click handler, since the names captured by reference
        // are gone once this method returns.
        connect(link, &QToolButton::clicked, this, [this, open] { open ? openLog() : revealLog(); });
        row->addWidget(link);
    };
    addLink(QStringLiteral("Open"), true);
    addLink(QStringLiteral("Reveal"), false);
    row->addStretch(1);
    col->addWidget(m_logRow);
    // Callers set m_expanded before they build the body, so it appears in the right state.
    m_body->setVisible(m_expanded);
}

void ToolCallTile::refreshBody()
{
    // Until the first expand there is nothing to fill; buildBody's callers run this afterwards.
    if (!m_body)
        return;
    m_input->setPlainText(prettyArguments(m_data.call.arguments));
    m_output->parentWidget()->findChild<QLabel *>(QStringLiteral("sectionTitle"))->setText(m_data.resultTitle().toUpper());
    // Setting the text again would reset the reader's scroll position and selection, so an
    // unchanged result is left alone.
    if (m_output->toPlainText() != m_data.resultText())
        m_output->setPlainText(m_data.resultText());
    const auto m = m_data.meta();
    m_logRow->setVisible(m && m->logPath);
    // Without a result the list is emptied, so pictures of an earlier value do not stay.
    m_images->setAttachments(m_data.result ? m_data.attachments : QList<Attachment>());
    m_images->setVisible(!m_images->images().isEmpty());
    // The card's inset and both paddings come off: a tile 600 px wide leaves 600 - 2 - 24 = 574.
    const int w = width() - kInset - 2 * kPadX;
    m_input->setFixedHeight(sectionTextHeight(m_input, w));
    m_output->setFixedHeight(sectionTextHeight(m_output, w));
    m_images->layoutFor(w);
    // Comes last, since bodyHeight reads the heights fixed just above.
    m_body->setGeometry(kInset + kPadX, headerHeight(), qMax(0, w), bodyHeight());
}

int ToolCallTile::bodyHeight()
{
    // A hidden widget's layouts skip the requests posted to them, so the body would answer with
    // the sizes of an earlier width. Bring them up to date, innermost first, then ask.
    const QList<QWidget *> inner = m_body->findChildren<QWidget *>();
    // findChildren lists a parent before its children, so walking backwards reaches the inner
    // layouts first.
    for (auto it = inner.crbegin(); it != inner.crend(); ++it) {
        if (QLayout *layout = (*it)->layout()) {
            layout->invalidate();
            layout->activate();
        }
    }
    m_body->layout()->invalidate();
    m_body->layout()->activate();
    return m_body->sizeHint().height();
}

int ToolCallTile::headerHeight() const
{
    const qsizetype lines = m_data.summaryLines().size();
    if (lines <= 1)
        return kHeaderHeight;
    // Each further line adds one line spacing: three lines of 16 px make the header 32 px taller.
    // The font must be the one paintEvent uses for the summary.
    return kHeaderHeight + int(lines - 1) * QFontMetrics(kvFont(12.5)).lineSpacing();
}

// Measuring is not a mere question: for an expanded tile it sets the heights of the text boxes and
// lays out the pictures for the width asked. A caller that asks for another width has to refresh
// the body for the real one afterwards.
int ToolCallTile::heightAtWidth(int width)
{
    int h = headerHeight();
    if (m_expanded && m_body) {
        const int w = width - kInset - 2 * kPadX;
        m_input->setFixedHeight(sectionTextHeight(m_input, w));
        m_output->setFixedHeight(sectionTextHeight(m_output, w));
        m_images->layoutFor(w);
        h += bodyHeight() + 10;
    }
    h += kGapBelow;
    // Kept for showEvent, which compares this height with a new measurement at the same width.
    m_measured = {width, h};
    return h;
}

void ToolCallTile::showEvent(QShowEvent *event)
{
    TranscriptTile::showEvent(event);
    // Sizes measured while hidden may change once the body is shown and polished: measure again.
    if (!m_expanded || !m_body || !m_measured)
        return;
    // Copied out first, because heightAtWidth overwrites m_measured. Comparing at the measured
    // width, not the current one, means that a difference can only come from the widgets' sizes.
    const auto [w, before] = *m_measured;
    if (heightAtWidth(w) == before)
        return;
    refreshBody();
    resize(width(), heightAtWidth(width()));
    Q_EMIT heightChanged();
}

void ToolCallTile::resizeEvent(QResizeEvent *event)
{
    // A new width changes both the wrapping in the body and the places of the header's click
    // areas.
    TranscriptTile::resizeEvent(event);
    refreshBody();
    layoutHeader();
}

void ToolCallTile::layoutHeader()
{
    // Right to left: chevron, Cancel, figures, badges; the transcript button before them.
    const QFontMetrics small(kvFont(11.5));
    // Starts left of the chevron: at a width of 600 that is 600 - 12 - 16 - 8 = 564. Each item
    // then takes its own width and 8 px of gap, so a Cancel area 48 px wide lies from 516 and the
    // next item ends at 508.
    int right = width() - kPadX - 16 - 8;
    // Reset first, as a null rectangle contains no point and so takes no clicks once the call can
    // no longer be cancelled.
    m_cancelRect = {};
    if (m_data.cancellable()) {
        const int w = small.horizontalAdvance(QStringLiteral("Cancel")) + 8;
        m_cancelRect = QRect(right - w, 0, w, kHeaderHeight);
        right -= w + 8;
    }
    const QFontMetrics mono(smallMono(11));
    // Figures and badges take no clicks, so only the room they need is counted; paintEvent works
    // out their places again with the same widths.
    for (const QString &f : m_data.figures())
        right -= mono.horizontalAdvance(f) + 8;
    const QFontMetrics badge(smallMono(10));
    for (const auto &b : m_data.badges())
        right -= badge.horizontalAdvance(b.first) + 12 + 8;
    m_transcriptRect = {};
    if (m_data.call.name == QLatin1String("spawn_agent")) {
        const int w = small.horizontalAdvance(QStringLiteral("Open transcript")) + 12;
        // Leaves 4 px free above and below within the header's first row.
        m_transcriptRect = QRect(right - w, 4, w, kHeaderHeight - 8);
    }
}

void ToolCallTile::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves the inset on the left and the gap below unpainted, so neighbouring cards stay apart.
    const QRect frame(kInset, 0, width() - kInset, height() - kGapBelow);
    p.setPen(Qt::NoPen);
    p.setBrush(c.surface);
    p.drawRoundedRect(frame, 4, 4);

    const int midY = kHeaderHeight / 2;
    int x = kInset + kPadX;
    // Leading mark.
    const auto state = m_data.state();
    if (state == ToolCallTileData::State::running) {
        p.setPen(QPen(c.accent, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, so each step turns 30 degrees, and the
        // minus sign makes it clockwise. The arc covers 270 degrees; the 0.75 inset is half the
        // pen width and keeps the stroke inside a 12 px box.
        p.drawArc(QRectF(x + 0.75, midY - 6 + 0.75, 10.5, 10.5), -m_spin * 16 * 30, 270 * 16);
    } else {
        QFont glyph = kvFont(12);
        glyph.setFamilies({QStringLiteral("DejaVu Sans")});
        p.setFont(glyph);
        const QString icon = state == ToolCallTileData::State::failed ? QStringLiteral("error_outline")
                                                                       : toolIconName(m_data.call.name);
        p.setPen(state == ToolCallTileData::State::failed ? c.danger
                 : state == ToolCallTileData::State::notRun ? c.textDim
                                                            : c.textMuted);
        p.drawText(QRect(x - 2, 0, 16, kHeaderHeight), Qt::AlignCenter, glyphFor(icon));
    }
    x += 12 + 10;

    // Right side, right to left.
    int right = width() - kPadX;
    p.setPen(QPen(c.textDim, 1.5, Qt::SolidLine, Qt::RoundCap));
    const QPointF chev(right - 8, midY);
    if (m_expanded)
        p.drawPolyline(QPolygonF{chev + QPointF(-4, 2), chev + QPointF(0, -2), chev + QPointF(4, 2)});
    else
        p.drawPolyline(QPolygonF{chev + QPointF(-4, -2), chev + QPointF(0, 2), chev + QPointF(4, -2)});
    right -= 16 + 8;
    // The rectangle from layoutHeader decides, not a new look at the data, so what is drawn is
    // what can be clicked.
    if (!m_cancelRect.isNull()) {
        p.setFont(kvFont(11.5));
        p.setPen(c.danger);
        p.drawText(m_cancelRect, Qt::AlignCenter, QStringLiteral("Cancel"));
        right = m_cancelRect.left() - 8;
    }
    const QFont mono = smallMono(11);
    const QFontMetrics monoFm(mono);
    p.setFont(mono);
    p.setPen(c.textDim);
    const QStringList figures = m_data.figures();
    // Drawn from the last to the first while moving left, so they read in list order.
    for (auto it = figures.rbegin(); it != figures.rend(); ++it) {
        const int w = monoFm.horizontalAdvance(*it);
        p.drawText(QRect(right - w, 0, w, kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft, *it);
        right -= w + 8;
    }
    const QFont badgeFont = smallMono(10);
    const QFontMetrics badgeFm(badgeFont);
    p.setFont(badgeFont);
    const auto badges = m_data.badges();
    for (auto it = badges.rbegin(); it != badges.rend(); ++it) {
        const QColor colour = roleColor(it->second);
        const int w = badgeFm.horizontalAdvance(it->first) + 12;
        const QRectF box(right - w, midY - badgeFm.height() / 2.0 - 1, w, badgeFm.height() + 2);
        p.setPen(QPen(withAlpha(colour, 0.6), 1));
        p.setBrush(Qt::NoBrush);
        // Half a pixel inwards on each side, so the 1 px outline stays within the box.
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p.setPen(colour);
        p.drawText(box, Qt::AlignCenter, it->first);
        right -= w + 8;
    }
    if (!m_transcriptRect.isNull()) {
        p.setFont(kvFont(11.5));
        p.setPen(c.accent);
        p.drawText(m_transcriptRect, Qt::AlignCenter, QStringLiteral("Open transcript"));
        right = m_transcriptRect.left() - 4;
    }

    // The summary takes what is left; each line of a command on a line of its own.
    const QFont summaryFont = kvFont(12.5);
    const QFontMetrics summaryFm(summaryFont);
    p.setFont(summaryFont);
    p.setPen(c.textMuted);
    const QStringList lines = m_data.summaryLines();
    // In a narrow tile the right-hand items may leave no room, and the width must not become
    // negative.
    const int textWidth = qMax(0, right - x);
    if (lines.size() == 1) {
        const QString summary = summaryFm.elidedText(lines.first(), Qt::ElideRight, textWidth);
        p.drawText(QRect(x, 0, textWidth, kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   summary);
    } else {
        // The first line sits where a single centred line would, so a command over several lines
        // starts level with the leading mark.
        int y = summaryTop(summaryFm);
        for (const QString &line : lines) {
            const QString shown = summaryFm.elidedText(line, Qt::ElideRight, textWidth);
            p.drawText(QRect(x, y, textWidth, summaryFm.lineSpacing()),
                       Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
            y += summaryFm.lineSpacing();
        }
    }
}

void ToolCallTile::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    // Only a left press on the header acts; presses on the body or with other buttons go to the
    // base class.
    if (event->button() != Qt::LeftButton || pos.y() >= headerHeight()) {
        TranscriptTile::mousePressEvent(event);
        return;
    }
    event->accept();
    // The click areas come before the toggle, because they lie within the header. A press on
    // Cancel is used up even when no callback is set, so it never folds the card.
    if (m_cancelRect.contains(pos)) {
        if (m_actions.cancel)
            m_actions.cancel(m_data.call.id);
        return;
    }
    if (m_transcriptRect.contains(pos)) {
        openTranscript();
        return;
    }
    setExpanded(!m_expanded);
}

void ToolCallTile::openLog()
{
    const auto m = m_data.meta();
    // The path comes from the result's metadata, so it goes through actOnLog, which checks the
    // folder before openPath sees it.
    if (m && m->logPath && m_actions.openPath)
        actOnLog(*m->logPath, m_actions.openPath);
}

void ToolCallTile::revealLog()
{
    const auto m = m_data.meta();
    if (m && m->logPath && m_actions.revealPath)
        actOnLog(*m->logPath, m_actions.revealPath);
}

void ToolCallTile::openTranscript()
{
    // The run may not be written yet; then the press does nothing.
    openAgentTranscript(m_actions.database, m_data.call.id, m_actions.openTranscript);
}

void ToolCallTile::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    const bool link = m_cancelRect.contains(pos) || m_transcriptRect.contains(pos);
    // The whole header shows the hand, since a press anywhere on it does something.
    setCursor(pos.y() < headerHeight() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!link)
        TranscriptTile::mouseMoveEvent(event);
}

bool ToolCallTile::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (m_cancelRect.contains(help->pos()))
            QToolTip::showText(help->globalPos(), QStringLiteral("Cancel this call"), this);
        else
            QToolTip::hideText();
        // Tooltip events are always taken here, and any place other than Cancel hides a tooltip
        // still showing.
        return true;
    }
    // Timers other than the spinner's go on to the base class.
    if (event->type() == QEvent::Timer && static_cast<QTimerEvent *>(event)->timerId() == m_timer) {
        if (isVisible()) {
            // Twelve steps of 30 degrees make one turn, which at 50 ms a step takes 600 ms. While
            // hidden, the tile neither advances nor repaints; when shown, only the corner with the
            // mark is redrawn.
            m_spin = (m_spin + 1) % 12;
            update(QRect(0, 0, 40, kHeaderHeight));
        }
        return true;
    }
    return TranscriptTile::event(event);
}

} // namespace kv
