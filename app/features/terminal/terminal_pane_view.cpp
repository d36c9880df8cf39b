/*
 * Builds the widget around one conversation's shell: a drag strip, a toolbar, and a body showing
 * either a status text or the terminal. The constructor ends by asking for the session in a
 * coroutine; the answer comes later to opened() or failed(), and m_session is null until then. The
 * maximise, hide and close buttons leave the widget alone and write to the pane and registry
 * providers under the conversation's id. While the pane is not maximised, its height is the
 * dragged one or the stored one, set through applyHeight().
 */
#include "features/terminal/terminal_pane_view.h"

#include "core/state/app_providers.h"
#include "features/terminal/terminal_glyph.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_registry.h"
#include "features/terminal/terminal_theme.h"
#include "features/terminal/terminal_view.h"
#include "ui/chat_colors.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QEasingCurve>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr int kHandleHeight = 6;
constexpr int kToolbarHeight = 30;

enum class ToolIcon { Brush, Expand, Collapse, Down, Cross };

// Points are fractions of the box, so the drawing scales: in the 15 by 15 box used here the
// arrow's shaft stands at x = 7.5. The painter belongs to the button, so its pen, brush and hints
// are put back at the end.
void paintToolIcon(QPainter &p, ToolIcon icon, const QRectF &b, const QColor &ink)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal l = b.left(), t = b.top(), w = b.width(), h = b.height();
    switch (icon) {
    case ToolIcon::Brush: {
        p.drawLine(QPointF(l + 0.75 * w, t + 0.1 * h), QPointF(l + 0.5 * w, t + 0.5 * h));
        QPainterPath bristles;
        bristles.moveTo(l + 0.3 * w, t + 0.45 * h);
        bristles.lineTo(l + 0.7 * w, t + 0.6 * h);
        bristles.lineTo(l + 0.55 * w, t + 0.92 * h);
        bristles.lineTo(l + 0.12 * w, t + 0.75 * h);
        bristles.closeSubpath();
        p.drawPath(bristles);
        break;
    }
    case ToolIcon::Expand:
        p.drawPolyline(QPolygonF({{l + 0.15 * w, t + 0.45 * h}, {l + 0.15 * w, t + 0.15 * h}, {l + 0.45 * w, t + 0.15 * h}}));
        p.drawPolyline(QPolygonF({{l + 0.55 * w, t + 0.85 * h}, {l + 0.85 * w, t + 0.85 * h}, {l + 0.85 * w, t + 0.55 * h}}));
        break;
    case ToolIcon::Collapse:
        p.drawPolyline(QPolygonF({{l + 0.15 * w, t + 0.4 * h}, {l + 0.4 * w, t + 0.4 * h}, {l + 0.4 * w, t + 0.15 * h}}));
        p.drawPolyline(QPolygonF({{l + 0.6 * w, t + 0.85 * h}, {l + 0.6 * w, t + 0.6 * h}, {l + 0.85 * w, t + 0.6 * h}}));
        break;
    case ToolIcon::Down:
        p.drawLine(QPointF(l + 0.5 * w, t + 0.15 * h), QPointF(l + 0.5 * w, t + 0.85 * h));
        p.drawPolyline(QPolygonF({{l + 0.22 * w, t + 0.57 * h}, {l + 0.5 * w, t + 0.85 * h}, {l + 0.78 * w, t + 0.57 * h}}));
        break;
    case ToolIcon::Cross:
        p.drawLine(QPointF(l + 0.2 * w, t + 0.2 * h), QPointF(l + 0.8 * w, t + 0.8 * h));
        p.drawLine(QPointF(l + 0.8 * w, t + 0.2 * h), QPointF(l + 0.2 * w, t + 0.8 * h));
        break;
    }
    p.restore();
}

// The icon is a function, asked at each paint, so a button whose picture depends on state needs
// only update() to show the new one.
IconButton *toolbarButton(QWidget *parent, const QString &name, std::function<ToolIcon()> icon)
{
    auto *b = new IconButton(parent);
    b->setObjectName(name);
    b->setFixedSize(28, 28);
    b->setGlyph([icon](QPainter &p, const QRectF &box, const QColor &ink) { paintToolIcon(p, icon(), box, ink); },
                QSizeF(15, 15));
    b->setLook(IconLook::faintLifting);
    return b;
}

// "Shell exited (N) · Restart": accent text on the accent tint.
class TonalButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    [[nodiscard]] QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 24, 28};
    }

protected:
    // Draws everything without the base class, so the style adds no frame or background. The fill
    // is the accent at 18 % opacity, or 28 % under the mouse, and the terminal shows through it.
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = c.accent;
        fill.setAlphaF(underMouse() ? 0.28 : 0.18);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
        p.setPen(c.accent);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The session of a chat's terminal, or why it could not start.
struct TerminalOpening {
    std::shared_ptr<TerminalSession> session;
    QString error;
};

// Turns every failure into a value, so the caller has one result to check and no exception reaches
// its callback. The id is taken by value because the coroutine can outlive the call that started
// it.
QCoro::Task<TerminalOpening> openSession(QString conversationId)
{
    try {
        std::shared_ptr<TerminalSession> session = co_await openTerminalFor(conversationId);
        co_return TerminalOpening{std::move(session), {}};
    } catch (const TerminalError &e) {
        co_return TerminalOpening{nullptr, e.message()};
    } catch (const std::exception &e) {
        co_return TerminalOpening{nullptr, QString::fromUtf8(e.what())};
    } catch (...) {
        co_return TerminalOpening{nullptr, QStringLiteral("The shell could not be started.")};
    }
}

} // namespace

// ---- TerminalHandle ----

TerminalHandle::TerminalHandle(QWidget *parent) : QWidget(parent), m_look(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("terminalHandle"));
    setFixedHeight(kHandleHeight);
    setCursor(Qt::SizeVerCursor);
    setAttribute(Qt::WA_Hover);
    m_look->setDuration(120);
    connect(m_look, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_active = v.toReal();
        update();
    });
}

QColor TerminalHandle::lineColor() const
{
    const KvColors &c = KvTheme::kv();
    return mixColors(c.border, c.accent, m_active);
}

// From 1 pixel at rest to 3 when active, in whole pixels: an m_active of 0.5 gives 2.
int TerminalHandle::lineThickness() const { return int(std::lround(1 + 2 * m_active)); }

void TerminalHandle::settle()
{
    const qreal target = isActive() ? 1 : 0;
    // Stopped before the comparison: a running move would otherwise carry on to its old target
    // when the line already stands at the new one.
    m_look->stop();
    if (m_active == target)
        return;
    // From wherever the last move stopped, so a quick in-and-out turns back smoothly.
    m_look->setStartValue(m_active);
    m_look->setEndValue(target);
    m_look->start();
}

void TerminalHandle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Whole pixels keep the resting hairline sharp.
    const int thickness = lineThickness();
    // In a strip 6 high, a thickness of 1 fills row 2, and a thickness of 3 fills rows 1 to 3.
    p.fillRect(QRect(0, (height() - thickness) / 2, width(), thickness), lineColor());
}

void TerminalHandle::enterEvent(QEnterEvent *)
{
    m_hover = true;
    settle();
}

// Leaving during a drag keeps the active look, as isActive() also counts m_dragging; the line
// fades only after the release.
void TerminalHandle::leaveEvent(QEvent *)
{
    m_hover = false;
    settle();
}

void TerminalHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    // Global coordinates, because the strip itself moves as the pane grows: a local position would
    // shift under a still pointer and feed back into the drag.
    m_lastY = event->globalPosition().y();
    settle();
}

// Sends the distance since the last event, not since the press. Going from 400 to 390 to 385 emits
// -10 and then -5, and dragBy() adds them up.
void TerminalHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    const double y = event->globalPosition().y();
    const double dy = y - m_lastY;
    m_lastY = y;
    if (dy != 0)
        Q_EMIT dragged(dy);
}

void TerminalHandle::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging || event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    settle();
    Q_EMIT dragEnded();
}

// ---- TerminalPaneView ----

TerminalPaneView::TerminalPaneView(QString conversationId, QWidget *parent)
    : QWidget(parent), m_conversationId(std::move(conversationId))
{
    setObjectName(QStringLiteral("terminal-") + m_conversationId);
    const KvColors &c = KvTheme::kv();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_handle = new TerminalHandle(this);
    column->addWidget(m_handle);
    connect(m_handle, &TerminalHandle::dragged, this, &TerminalPaneView::dragBy);
    connect(m_handle, &TerminalHandle::dragEnded, this, &TerminalPaneView::endDrag);

    m_toolbar = new QWidget(this);
    m_toolbar->setObjectName(QStringLiteral("terminalToolbar"));
    m_toolbar->setFixedHeight(kToolbarHeight);
    auto *bar = new QHBoxLayout(m_toolbar);
    bar->setContentsMargins(12, 0, 4, 1);
    bar->setSpacing(0);
    auto *glyph = new QWidget(m_toolbar);
    glyph->setFixedSize(14, 14);
    glyph->installEventFilter(this);
    bar->addWidget(glyph);
    bar->addSpacing(8);
    // Until the session arrives this names the shell that shellFor() gives for the preferred one;
    // opened() replaces it with the session's own.
    m_label = new QLabel(QFileInfo(TerminalSession::shellFor(QString::fromLatin1(TerminalSession::kPreferredShell))).fileName(),
                         m_toolbar);
    m_label->setObjectName(QStringLiteral("terminalLabel"));
    m_label->setFont(kvFont(12));
    QPalette lp = m_label->palette();
    lp.setColor(QPalette::WindowText, c.textMuted);
    m_label->setPalette(lp);
    bar->addWidget(m_label);
    bar->addSpacing(8);
    m_folder = new QLabel(m_toolbar);
    m_folder->setObjectName(QStringLiteral("terminalFolder"));
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPointSizeF(10.5 * 0.75);
    m_folder->setFont(mono);
    QPalette fp = m_folder->palette();
    fp.setColor(QPalette::WindowText, c.textDim);
    m_folder->setPalette(fp);
    m_folder->setMinimumWidth(0);
    // An ignored width lets the label shrink below its text, so a long path cannot force the
    // toolbar wider.
    m_folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_folder->hide();
    bar->addWidget(m_folder, 1);
    // Takes the free width while the folder label is hidden and so keeps the buttons at the right;
    // once shown, the label's stretch of 1 claims it.
    bar->addStretch(0);

    // Copied into the handlers below, so they work on the providers without touching this widget,
    // which goes away when the pane is hidden.
    const QString id = m_conversationId;
    m_clear = toolbarButton(m_toolbar, QStringLiteral("terminalClear"), [] { return ToolIcon::Brush; });
    m_clear->setToolTip(QStringLiteral("Clear"));
    m_clear->setEnabled(false);
    connect(m_clear, &QAbstractButton::clicked, this, [this] {
        if (m_session)
            m_session->clear();
    });
    m_maximise = toolbarButton(m_toolbar, QStringLiteral("terminalMaximise"),
                               [this] { return m_maximized ? ToolIcon::Collapse : ToolIcon::Expand; });
    connect(m_maximise, &QAbstractButton::clicked, this, [id] { terminalPaneProvider.notifier().toggleMaximized(id); });
    m_hide = toolbarButton(m_toolbar, QStringLiteral("terminalHide"), [] { return ToolIcon::Down; });
    m_hide->setToolTip(QStringLiteral("Hide  Ctrl+`"));
    connect(m_hide, &QAbstractButton::clicked, this, [id] { terminalPaneProvider.notifier().hide(id); });
    m_close = toolbarButton(m_toolbar, QStringLiteral("terminalClose"), [] { return ToolIcon::Cross; });
    m_close->setToolTip(QStringLiteral("Close shell"));
    connect(m_close, &QAbstractButton::clicked, this, [id] {
        // Both calls are needed: closing ends the shell and drops it from the registry, hiding
        // takes the pane away. The next showing then starts a new shell.
        terminalRegistryProvider.notifier().close(id);
        terminalPaneProvider.notifier().hide(id);
    });
    for (IconButton *b : {m_clear, m_maximise, m_hide, m_close})
        bar->addWidget(b);
    column->addWidget(m_toolbar);

    m_body = new QStackedWidget(this);
    m_status = new QLabel(QStringLiteral("Starting shell…"), m_body);
    m_status->setObjectName(QStringLiteral("terminalStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->setFont(kvFont(12));
    QPalette sp = m_status->palette();
    sp.setColor(QPalette::WindowText, c.textFaint);
    m_status->setPalette(sp);
    m_body->addWidget(m_status);
    m_view = new TerminalView(m_body);
    m_body->addWidget(m_view);
    column->addWidget(m_body, 1);

    // In no layout: it floats over the terminal, and placeRestart() has to move it at every change
    // of size.
    m_restart = new TonalButton(m_view);
    m_restart->setObjectName(QStringLiteral("terminalRestart"));
    m_restart->setFont(kvFont(12, QFont::Medium));
    m_restart->setCursor(Qt::PointingHandCursor);
    m_restart->hide();
    // A failed restart puts the reason in place of the terminal. After a successful one the
    // keyboard goes back to the view, since the click may have moved the focus to the button.
    connect(m_restart, &QPushButton::clicked, this, [this] {
        if (!m_session)
            return;
        try {
            m_session->restart();
        } catch (const TerminalError &e) {
            failed(e.message());
            return;
        }
        m_view->setFocus(Qt::OtherFocusReason);
    });

    m_heightAnimation = new QVariantAnimation(this);
    m_heightAnimation->setDuration(180);
    m_heightAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_heightAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { setFixedHeight(int(std::lround(v.toDouble()))); });

    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TerminalTheme::current().background);
    setPalette(pal);
    // Sets up the handle, the tooltip and the first height, unanimated because the flag does not
    // change. The handle, the maximise button and the animation must exist by now.
    setMaximized(false);

    open();
}

void TerminalPaneView::open()
{
    // The pane may be gone when the session arrives; the session then just stays in the registry.
    QCoro::connect(openSession(m_conversationId), this, [this](const TerminalOpening &opening) {
        if (opening.session)
            opened(opening.session);
        else
            failed(opening.error);
    });
}

bool TerminalPaneView::eventFilter(QObject *watched, QEvent *event)
{
    // The filter is installed on the toolbar glyph alone, so a paint event here is the glyph's.
    // Returning true ends the event there.
    if (event->type() == QEvent::Paint) {
        auto *w = static_cast<QWidget *>(watched);
        QPainter p(w);
        paintTerminalGlyph(p, QRectF(w->rect()), KvTheme::kv().textFaint, 14);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QString TerminalPaneView::statusText() const
{
    return m_body->currentWidget() == m_status ? m_status->text() : QString();
}

QString TerminalPaneView::toolbarLabel() const { return m_label->text(); }

// isHidden() rather than isVisible(), which is also false while the whole pane is off screen.
QString TerminalPaneView::folderLabel() const { return m_folder->isHidden() ? QString() : m_folder->text(); }

void TerminalPaneView::opened(std::shared_ptr<TerminalSession> session)
{
    m_session = std::move(session);
    m_label->setText(QFileInfo(m_session->shell()).fileName());
    const QString cwd = m_session->cwd();
    // A path without a last part gives an empty name: "/" keeps the label hidden, while
    // "/home/work" shows the full path.
    const bool showFolder = !QFileInfo(cwd).fileName().isEmpty();
    m_folder->setText(cwd);
    m_folder->setToolTip(cwd);
    m_folder->setVisible(showFolder);
    m_clear->setEnabled(true);
    m_view->setSession(m_session);
    m_body->setCurrentWidget(m_view);
    // Tied to this pane, so the connection ends with it while the session can live on in the
    // registry.
    connect(m_session.get(), &TerminalSession::exitCodeChanged, this, &TerminalPaneView::followExit);
    // Called once by hand: a session taken from the registry may have exited before this pane
    // existed, and no signal would come for that.
    followExit();
    m_view->setFocus(Qt::OtherFocusReason);
}

void TerminalPaneView::failed(const QString &reason)
{
    m_status->setText(reason);
    m_body->setCurrentWidget(m_status);
}

// The test is for a missing code, not for zero: a shell that ended with 0 still gets the button,
// reading "Shell exited (0) · Restart".
void TerminalPaneView::followExit()
{
    const std::optional<int> code = m_session ? m_session->exitCode() : std::nullopt;
    if (!code) {
        m_restart->hide();
        return;
    }
    m_restart->setText(QStringLiteral("Shell exited (") + QString::number(*code) + QStringLiteral(") · Restart"));
    // Resized before it is placed, because its position depends on its width, and the width on the
    // digits of the code.
    m_restart->resize(m_restart->sizeHint());
    placeRestart();
    m_restart->show();
    m_restart->raise();
}

void TerminalPaneView::placeRestart()
{
    m_restart->move(m_view->width() - m_restart->width() - 12, 8);
}

void TerminalPaneView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeRestart();
}

void TerminalPaneView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), TerminalTheme::current().background);
    // The toolbar's last row: 6 + 30 - 1 = 35 with the handle shown, 29 when maximising has hidden
    // it. The toolbar's bottom margin of 1 keeps its children off this row.
    p.fillRect(QRect(0, m_toolbar->geometry().bottom(), width(), 1), KvTheme::kv().hairline);
}

void TerminalPaneView::setMaximized(bool maximized)
{
    const bool changed = maximized != m_maximized;
    m_maximized = maximized;
    m_handle->setVisible(!maximized);
    m_maximise->setToolTip(maximized ? QStringLiteral("Restore  Ctrl+Shift+`") : QStringLiteral("Maximise  Ctrl+Shift+`"));
    m_maximise->update();
    if (maximized) {
        // Stopped first, since another tick would pin the height again. setFixedHeight() sets both
        // limits, so both are released to let the layout stretch the pane.
        m_heightAnimation->stop();
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        applyHeight(changed && isVisible());
    }
}

double TerminalPaneView::paneHeight() const
{
    const double stored = terminalHeightFrom(settingsMapProvider.read().valueOr({}));
    return std::clamp(m_dragHeight.value_or(stored), kTerminalMinHeight, kTerminalMaxHeight);
}

void TerminalPaneView::applyHeight(bool animate)
{
    if (m_maximized)
        return;
    const double target = paneHeight();
    m_heightAnimation->stop();
    if (!animate || height() <= 0) {
        setFixedHeight(int(std::lround(target)));
        return;
    }
    m_heightAnimation->setStartValue(double(height()));
    m_heightAnimation->setEndValue(target);
    m_heightAnimation->start();
}

// Downward movement is positive and shrinks the pane: from 280, a dy of -30 gives 310. The sum is
// clamped at each step, so at 800 the first move back down shrinks the pane, however far the
// pointer overshot. Fractions are kept here and rounded only for the widget.
void TerminalPaneView::dragBy(double dy)
{
    const double from = m_dragHeight.value_or(terminalHeightFrom(settingsMapProvider.read().valueOr({})));
    m_dragHeight = std::clamp(from - dy, kTerminalMinHeight, kTerminalMaxHeight);
    applyHeight(false);
}

void TerminalPaneView::endDrag()
{
    if (!m_dragHeight)
        return;
    // Written once on release, not at each move. m_dragHeight stays set, so this pane keeps its
    // dragged height whatever is stored later.
    storeTerminalHeight(*m_dragHeight);
}

} // namespace kv
