/*
 * Shows cards as dialogs inside a window: each card is moved into a dimmed veil that covers the
 * window, and the veils stack in m_veils with the newest last. show() builds the veil, and the
 * card's finished signal takes it down through closed(), which also hands the focus back. open()
 * adds a coroutine wait on that signal or on the card's destruction. An event filter on the window
 * and a focus watcher keep the layers sized, stacked and focused, with the toast layer above the
 * veils.
 */
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <coroutine>

namespace kv {

namespace {

const char *const kLayerProperty = "kvDialogLayer";

// The dimmed layer under one card; it takes every press and key the card leaves.
class DialogVeil : public QWidget {
public:
    // Must be built while the opener still has the focus, because the widget focused at this
    // moment is where closed() later returns it. The card becomes a child of the veil, so deleting
    // the veil deletes the card with it.
    DialogVeil(QWidget *window, DialogCard *card, DialogOptions options)
        : QWidget(window)
        , m_card(card)
        , m_options(std::move(options))
        , m_previousFocus(QApplication::focusWidget())
        , m_vertical(new QScrollBar(Qt::Vertical, this))
        , m_horizontal(new QScrollBar(Qt::Horizontal, this))
    {
        setProperty(kLayerProperty, true);
        setFocusPolicy(Qt::NoFocus);
        card->setParent(this);
        // A card too big for the window scrolls under the veil's bars.
        for (QScrollBar *bar : {m_vertical, m_horizontal}) {
            bar->setFocusPolicy(Qt::NoFocus);
            bar->hide();
            connect(bar, &QScrollBar::valueChanged, this, [this] { placeCard(); });
        }
        setGeometry(window->rect());
    }

    [[nodiscard]] DialogCard *card() const { return m_card; }

    // Scrolls a card larger than the window so that w, inside it, is in view.
    void reveal(QWidget *w)
    {
        if (!m_card || !m_card->isAncestorOf(w))
            return;
        const QRect r(w->mapTo(this, QPoint(0, 0)), w->size());
        const QRect view = rect().marginsRemoved(QMargins(m_options.room.width(), m_options.room.height(),
                                                          m_options.room.width(), m_options.room.height()));
        if (m_vertical->isVisible()) {
            // Scrolls just far enough to show the bottom edge without pushing the top edge out.
            // With a view from 24 to 575 and a control from 500 to 699, the step is min(124, 476)
            // = 124. A control taller than the view ends with its top at the margin.
            if (r.bottom() > view.bottom())
                m_vertical->setValue(m_vertical->value() + qMin(r.bottom() - view.bottom(), r.top() - view.top()));
            else if (r.top() < view.top())
                m_vertical->setValue(m_vertical->value() - (view.top() - r.top()));
        }
        if (m_horizontal->isVisible()) {
            if (r.right() > view.right())
                m_horizontal->setValue(m_horizontal->value() + qMin(r.right() - view.right(), r.left() - view.left()));
            else if (r.left() < view.left())
                m_horizontal->setValue(m_horizontal->value() - (view.left() - r.left()));
        }
    }
    [[nodiscard]] QWidget *previousFocus() const { return m_previousFocus; }

    QList<QWidget *> focusChain() const
    {
        QList<QWidget *> chain;
        if (!m_card)
            return chain;
        // Qt's focus chain is a ring through the whole window, so the walk ends when it is back at
        // the card and keeps only the card's own descendants that Tab can reach. Visibility is
        // asked relative to the card, so the answer does not depend on the veil being shown yet.
        for (QWidget *w = m_card->nextInFocusChain(); w && w != m_card; w = w->nextInFocusChain()) {
            if (m_card->isAncestorOf(w) && w->isVisibleTo(m_card) && w->isEnabled()
                && (w->focusPolicy() & Qt::TabFocus))
                chain << w;
        }
        return chain;
    }

    void focusFirst()
    {
        const QList<QWidget *> chain = focusChain();
        if (!chain.isEmpty()) {
            chain.first()->setFocus(Qt::PopupFocusReason);
        } else if (m_card) {
            // A card without a reachable control takes the focus itself. Keys it does not handle
            // then climb to the veil, so Escape still works.
            m_card->setFocusPolicy(Qt::StrongFocus);
            m_card->setFocus(Qt::PopupFocusReason);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_options.veil);
    }

    void resizeEvent(QResizeEvent *) override { placeCard(); }

    bool event(QEvent *e) override
    {
        // A card whose content grows or shrinks asks its parent for layout: centre it again.
        if (e->type() == QEvent::LayoutRequest)
            placeCard();
        return QWidget::event(e);
    }

    void placeCard()
    {
        if (!m_card)
            return;
        const QSize s = DialogHost::cardSize(m_card, size(), m_options.room);
        const QSize room = (size() - m_options.room * 2).expandedTo(QSize(0, 0));
        // Centred on each axis where it fits; where it does not, it starts at the margin and scrolls.
        const auto axis = [](QScrollBar *bar, int length, int roomLength, int margin, int extent) {
            // For a card 700 px high in a 600 px window with margins of 24, the room is 552 and
            // the overflow 148. The card's top then moves between 24 and -124, where its bottom
            // edge rests at 576, on the lower margin.
            const int over = length - roomLength;
            bar->setVisible(over > 0);
            if (over <= 0)
                return (extent - length) / 2;
            // A shrinking range can clamp the value and so call placeCard() again from inside this
            // call. The nested pass sets the same range, which ends the recursion, and the value
            // is read only afterwards.
            bar->setRange(0, over);
            bar->setPageStep(roomLength);
            bar->setSingleStep(24);
            return margin - bar->value();
        };
        const int x = axis(m_horizontal, s.width(), room.width(), m_options.room.width(), width());
        const int y = axis(m_vertical, s.height(), room.height(), m_options.room.height(), height());
        m_card->setGeometry(QRect(QPoint(x, y), s));
        const int bar = m_vertical->sizeHint().width();
        m_vertical->setGeometry(width() - bar, 0, bar, height());
        m_horizontal->setGeometry(0, height() - bar, width() - (m_vertical->isVisible() ? bar : 0), bar);
        // The card was parented after the bars and would otherwise cover them.
        m_vertical->raise();
        m_horizontal->raise();
    }

    void wheelEvent(QWheelEvent *e) override
    {
        // Wheel turns the card's children leave reach the veil.
        QScrollBar *bar = m_vertical->isVisible() ? m_vertical : m_horizontal->isVisible() ? m_horizontal : nullptr;
        if (!bar)
            return;
        // Angle deltas are in eighths of a degree, so a common wheel notch of 120 becomes 45 px.
        // Devices that report pixels are followed exactly.
        const QPoint delta = e->pixelDelta().isNull() ? e->angleDelta() / 8 * 3 : e->pixelDelta();
        // When only the horizontal bar is shown, a plain vertical wheel turn scrolls sideways.
        const int d = bar == m_vertical ? delta.y() : (delta.x() ? delta.x() : delta.y());
        bar->setValue(bar->value() - d);
        e->accept();
    }

    void mousePressEvent(QMouseEvent *e) override
    {
        e->accept();
        // Only a press outside the card can dismiss it, and both the options and the card itself
        // have to allow that.
        if (m_card && !m_card->geometry().contains(e->position().toPoint()) && m_options.closeOnOutsideClick
            && m_card->isDismissible())
            m_card->finish();
    }

    void keyPressEvent(QKeyEvent *e) override
    {
        e->accept(); // keys never reach the workspace under the dialog
        if (e->key() == Qt::Key_Escape && m_options.closeOnEscape && m_card && m_card->isDismissible())
            m_card->finish();
    }

    // Qt passes a Tab move up through the parents, so this override catches the moves made inside
    // the card. Returning true, even for an empty chain, reports the move as handled and stops it
    // from going on to the window.
    bool focusNextPrevChild(bool next) override
    {
        const QList<QWidget *> chain = focusChain();
        if (chain.isEmpty())
            return true;
        const int at = chain.indexOf(QApplication::focusWidget());
        const int n = chain.size();
        // The move wraps round: with three controls, going back from the first gives (0 - 1 + 3) %
        // 3 = 2. If the focus is outside the chain, Tab enters at the first control and Backtab at
        // the last.
        const int to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : -1) + n) % n;
        chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

private:
    // The card and the earlier focus owner can each be destroyed while the veil lives, so both are
    // held weakly and checked before use.
    QPointer<DialogCard> m_card;
    DialogOptions m_options;
    QPointer<QWidget> m_previousFocus;
    QScrollBar *m_vertical;
    QScrollBar *m_horizontal;
};

// Resumes the opener when the card finishes, or with null when it goes away unfinished.
class CardResult {
public:
    explicit CardResult(DialogCard *card) : m_card(card) {}
    // A card that is already gone leaves nothing to wait for, and the result is then the null
    // variant.
    bool await_ready() const noexcept { return m_card.isNull(); }
    void await_suspend(std::coroutine_handle<> h)
    {
        // Shared by the two handlers, either of which may run first. The flag lets only one of
        // them resume the coroutine, since resuming it twice is undefined behaviour.
        struct State {
            QMetaObject::Connection onFinish, onDestroy;
            bool fired = false;
        };
        auto state = std::make_shared<State>();
        auto result = m_result;
        const auto resume = [state, h, result](QVariant value) {
            auto s = state;
            auto handle = h;
            if (s->fired)
                return;
            s->fired = true;
            QObject::disconnect(s->onFinish);
            QObject::disconnect(s->onDestroy);
            *result = std::move(value);
            // The opener continues right here, inside the card's signal, so the result must be
            // stored and both connections dropped before this call.
            handle.resume();
        };
        state->onFinish = QObject::connect(m_card.data(), &DialogCard::finished, resume);
        state->onDestroy = QObject::connect(m_card.data(), &QObject::destroyed, [resume] { resume(QVariant()); });
    }
    QVariant await_resume() const { return *m_result; }

private:
    QPointer<DialogCard> m_card;
    std::shared_ptr<QVariant> m_result = std::make_shared<QVariant>();
};

} // namespace

// ---- DialogCard ----

DialogCard::DialogCard(QWidget *parent)
    : QFrame(parent)
{
    // paintEvent() fills only a rounded box, so the card has no background of its own and the veil
    // shows at its corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void DialogCard::finish(QVariant result)
{
    if (m_finished)
        return;
    // Set before the signal goes out, so that a handler calling finish() again has no effect.
    m_finished = true;
    Q_EMIT finished(std::move(result));
}

void DialogCard::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    paintRoundedBox(p, QRectF(rect()), 16, c.raised, c.border);
}

// ---- DialogHost ----

DialogHost::DialogHost(QWidget *window)
    : QObject(window)
    , m_window(window)
    , m_toastLayer(new QWidget(window))
{
    // of() finds an existing host by this name, so the two strings must stay equal.
    setObjectName(QStringLiteral("kvDialogHost"));
    m_toastLayer->setObjectName(QStringLiteral("kvToastLayer"));
    m_toastLayer->setProperty(kLayerProperty, true);
    // The layer covers the whole window above the dialogs, so mouse events have to pass through it
    // to what lies below.
    m_toastLayer->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_toastLayer->setAttribute(Qt::WA_NoSystemBackground);
    m_toastLayer->setFocusPolicy(Qt::NoFocus);
    m_toastLayer->setGeometry(window->rect());
    m_toastLayer->show();
    m_toastLayer->raise();
    window->installEventFilter(this);

    // Focus that wanders out of the top dialog (a click cannot, code can: the window's shortcuts, such
    // as Ctrl+K focusing the search field, or Qt handing the focus on when the focused control in the
    // card hides) is brought back, to the control that had it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        // Losing the focus altogether, or to another window, is left alone; only a move within
        // this window is corrected.
        if (m_veils.isEmpty() || !now || now->window() != m_window)
            return;
        auto *veil = static_cast<DialogVeil *>(m_veils.last().data());
        if (!veil)
            return;
        if (veil->isAncestorOf(now)) {
            veil->reveal(now); // a focused field scrolled into view in a card taller than the window
            return;
        }
        // setFocus() emits this signal again, now with a widget inside the veil, so the nested
        // call ends in the branch above.
        if (old && veil->isAncestorOf(old) && old->isVisible() && old->isEnabled())
            old->setFocus(Qt::OtherFocusReason);
        else
            veil->focusFirst();
    });
}

QSize DialogHost::cardSize(const DialogCard *card, QSize windowSize, QSize room)
{
    const QSize maximum = card->maximumSize();
    // What it may shrink to: a set minimum, else what its layout needs.
    QSize minimum = card->minimumSize();
    // Zero means that no minimum was set, so each axis falls back on the hint separately.
    if (minimum.width() <= 0)
        minimum.setWidth(card->minimumSizeHint().width());
    if (minimum.height() <= 0)
        minimum.setHeight(card->minimumSizeHint().height());
    // Without a layout the minimum hint is -1 on both axes, so it is raised to zero here.
    minimum = minimum.expandedTo(QSize(0, 0)).boundedTo(maximum);
    // What it asks for: its hint within its own limits, so a fixed width or size wins.
    const QSize wanted = card->sizeHint().expandedTo(minimum).boundedTo(maximum);
    // A window smaller than its two margins leaves zero space, not a negative one, and the card
    // then gets its minimum.
    const QSize space = (windowSize - room * 2).expandedTo(QSize(0, 0));
    // The minimum wins over the space: with 400 px of space, a minimum of 480 and a wish for 600,
    // the width is 480 and placeCard() makes the missing 80 scrollable.
    const int width = qMax(minimum.width(), qMin(space.width(), wanted.width()));
    int wantedHeight = wanted.height();
    // Wrapped text wants the height of the width the card really gets; a scrolling part inside
    // may still give some of it up.
    if (card->hasHeightForWidth())
        wantedHeight = qBound(minimum.height(), card->heightForWidth(width), maximum.height());
    const int height = qMax(minimum.height(), qMin(space.height(), wantedHeight));
    return {width, height};
}

// Creates the host on first use, as a child that the window owns; later calls for any widget in
// that window find the same one.
DialogHost *DialogHost::of(QWidget *widget)
{
    QWidget *window = widget->window();
    if (auto *host = window->findChild<DialogHost *>(QStringLiteral("kvDialogHost"), Qt::FindDirectChildrenOnly))
        return host;
    return new DialogHost(window);
}

void DialogHost::show(DialogCard *card, DialogOptions options)
{
    auto *veil = new DialogVeil(m_window, card, std::move(options));
    // The static casts elsewhere rely on this list holding DialogVeil objects and nothing else.
    m_veils.append(veil);
    connect(card, &DialogCard::finished, veil, [this, veil] { closed(veil); });
    veil->show();
    card->show();
    layoutLayers();
    // Comes last because a widget that is not visible yet cannot take the focus at once, and
    // because the focus watcher must already find this veil on top.
    veil->focusFirst();
}

QCoro::Task<QVariant> DialogHost::open(DialogCard *card, DialogOptions options)
{
    // show() connects closed() before the wait connects its own handler, and Qt calls handlers in
    // that order. The veil is therefore hidden and the focus handed back before the opener
    // continues.
    show(card, std::move(options));
    co_return co_await CardResult(card);
}

int DialogHost::openCount() const
{
    // A veil destroyed from outside leaves a null entry in the list, which is not counted.
    int n = 0;
    for (const auto &v : m_veils)
        n += v ? 1 : 0;
    return n;
}

DialogCard *DialogHost::topCard() const
{
    // Searches from the newest veil down and passes over destroyed ones; the result is also null
    // when the veil found has lost its card.
    for (auto it = m_veils.crbegin(); it != m_veils.crend(); ++it)
        if (*it)
            return static_cast<DialogVeil *>(it->data())->card();
    return nullptr;
}

void DialogHost::closed(QWidget *veilWidget)
{
    auto *veil = static_cast<DialogVeil *>(veilWidget);
    // The veil leaves the list before the focus moves, so the focus watcher judges the move
    // against the dialog below, or ignores it when none is left.
    m_veils.removeAll(veil);
    m_veils.removeAll(nullptr);
    QPointer<QWidget> back = veil->previousFocus();
    veil->hide();
    // Deletion is deferred because this runs inside a signal of the card, which is a child of the
    // veil.
    veil->deleteLater();
    if (!m_veils.isEmpty()) {
        auto *top = static_cast<DialogVeil *>(m_veils.last().data());
        // While another dialog is open the focus may return only into that one. An earlier owner
        // elsewhere is passed over for the dialog's first control.
        if (back && top->isAncestorOf(back))
            back->setFocus(Qt::OtherFocusReason);
        else
            top->focusFirst();
    } else if (back) {
        back->setFocus(Qt::OtherFocusReason);
    }
}

void DialogHost::layoutLayers()
{
    // Raising in list order leaves the newest veil above the older ones, and the toast layer,
    // raised last, above them all.
    for (const auto &veil : std::as_const(m_veils)) {
        if (!veil)
            continue;
        veil->setGeometry(m_window->rect());
        veil->raise();
    }
    m_toastLayer->setGeometry(m_window->rect());
    m_toastLayer->raise();
}

bool DialogHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::Resize) {
            layoutLayers();
        } else if (event->type() == QEvent::ChildAdded) {
            // Widgets added to the window later must stay under the dialogs and toasts.
            auto *child = static_cast<QChildEvent *>(event)->child();
            if (child->isWidgetType() && !child->property(kLayerProperty).toBool())
                layoutLayers();
        }
    }
    // The filter only observes: the base version returns false, so the window still handles the
    // event.
    return QObject::eventFilter(watched, event);
}

} // namespace kv
