/*
 * Shows the models of one profile's server in a list and lets the user load, unload or pick a
 * default. ManagedModelList holds the rows and the context they share, ModelRowDelegate paints
 * them and turns clicks into row signals, and ModelManagerScreen acts on those signals. Changes of
 * the poller, the profile, the adapter and the pending operations all lead to refresh(), which
 * rewrites the list and the labels from current state. Actions run as coroutines and never edit
 * rows themselves. The screen holds the poller only between its show and hide events.
 */
#include "features/models/model_manager_screen.h"

#include "adapters/adapter_provider.h"
#include "core/client/generation_stats.h"
#include "core/providers/async_value.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "core/state/profile_providers.h"
#include "features/models/model_actions.h"
#include "features/settings/settings_dialog.h"
#include "ui/arc_spinner.h"
#include "ui/icon_button.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QHelpEvent>
#include <QToolTip>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

const QString kSep = QStringLiteral("  ·  ");

enum class Glyph { refresh, close, eject, memory, error, star, starOutline };

// Walks ten points 36 degrees apart, switching between the outer and inner radius, which gives
// five tips. A box 10 wide has radii 5 and 2.25. The walk starts at -90 degrees, which is straight
// up because y grows downwards.
QPainterPath starPath(const QRectF &b)
{
    QPainterPath path;
    const QPointF c = b.center();
    const qreal outer = b.width() / 2, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const qreal r = i % 2 ? inner : outer;
        const qreal a = -M_PI / 2 + i * M_PI / 5;
        const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        i ? path.lineTo(pt) : path.moveTo(pt);
    }
    path.closeSubpath();
    return path;
}

// Draws in the coordinates of b with fixed insets of a few units, so the shapes suit boxes of
// about 12 to 16 units. Pen, brush and render hint are restored at the end, so callers can paint
// on with their own state.
void paintGlyph(QPainter &p, Glyph glyph, const QRectF &b, const QColor &ink)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::refresh: {
        const QRectF r = b.adjusted(2, 2, -2, -2);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc runs from 60 to 350 degrees and leaves a 70 degree gap for the arrow head.
        p.drawArc(r, 60 * 16, 290 * 16);
        // The arrow tip sits on the arc's start at 60 degrees; the sine is subtracted because y
        // grows downwards. In a 16 unit box the radius is 6 and the tip lands at about (11, 2.8).
        const QPointF tip(r.center().x() + r.width() / 2 * std::cos(M_PI / 3), r.center().y() - r.height() / 2 * std::sin(M_PI / 3));
        p.drawLine(tip, tip + QPointF(3.5, 0.5));
        p.drawLine(tip, tip + QPointF(0.5, -3.5));
        break;
    }
    case Glyph::close:
        p.drawLine(b.topLeft() + QPointF(3, 3), b.bottomRight() - QPointF(3, 3));
        p.drawLine(b.topRight() + QPointF(-3, 3), b.bottomLeft() + QPointF(3, -3));
        break;
    case Glyph::eject: {
        QPainterPath t;
        t.moveTo(b.center().x(), b.top() + 2);
        t.lineTo(b.right() - 2, b.center().y() + 1);
        t.lineTo(b.left() + 2, b.center().y() + 1);
        t.closeSubpath();
        p.drawPath(t);
        p.drawLine(QPointF(b.left() + 2, b.bottom() - 2), QPointF(b.right() - 2, b.bottom() - 2));
        break;
    }
    case Glyph::memory: {
        const QRectF chip = b.adjusted(3, 3, -3, -3);
        p.drawRoundedRect(chip, 1.5, 1.5);
        for (qreal t : {0.3, 0.7}) {
            const qreal x = chip.left() + chip.width() * t;
            p.drawLine(QPointF(x, b.top()), QPointF(x, chip.top()));
            p.drawLine(QPointF(x, chip.bottom()), QPointF(x, b.bottom()));
        }
        break;
    }
    case Glyph::error:
        p.drawEllipse(b.adjusted(1, 1, -1, -1));
        p.drawLine(QPointF(b.center().x(), b.top() + 4), QPointF(b.center().x(), b.center().y() + 1));
        p.drawPoint(QPointF(b.center().x(), b.bottom() - 4));
        break;
    case Glyph::star:
        p.setBrush(ink);
        p.drawPath(starPath(b.adjusted(1, 1, -1, -1)));
        break;
    case Glyph::starOutline:
        p.drawPath(starPath(b.adjusted(1, 1, -1, -1)));
        break;
    }
    p.restore();
}

IconButton *glyphButton(Glyph glyph, const QString &name, const QString &tooltip, QWidget *parent)
{
    auto *button = new IconButton(parent);
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setFixedSize(28, 28);
    button->setLook(IconLook::liftingRound);
    // The glyph is captured by value because the painter callback outlives this call. The ink
    // colour arrives with each paint, so the button decides it, not this function.
    button->setGlyph([glyph](QPainter &p, const QRectF &box, const QColor &ink) { paintGlyph(p, glyph, box, ink); },
                     QSizeF(16, 16));
    return button;
}

QColor dotColor(ModelStatus status)
{
    const KvColors &c = KvTheme::kv();
    switch (status) {
    case ModelStatus::loaded:
        return c.ok;
    case ModelStatus::sleeping:
        return QColor(0x14, 0xb8, 0xa6); // teal
    case ModelStatus::loading:
    case ModelStatus::downloading:
        return c.warn;
    case ModelStatus::failed:
        return c.danger;
    case ModelStatus::unloaded:
    case ModelStatus::unknown:
        // These two share the neutral border colour below, so a model with unknown status looks
        // the same as an unloaded one.
        break;
    }
    return c.border;
}

// A sleeping model counts as loaded: its row offers Unload, and "Unload all" includes it.
bool isLoaded(const ManagedModel &m)
{
    return m.status == ModelStatus::loaded || m.status == ModelStatus::sleeping;
}

} // namespace

// ---- list ----

int ManagedModelList::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent, which would be a row, has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_models.size());
}

QVariant ManagedModelList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_models.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return m_models.at(index.row()).id;
    return {};
}

// Ids are compared position by position, and a size difference ends the check first, so the index
// never runs past the old list. Going from [a, b] to [b, a] resets the model, while [a, b] with a
// new status for b emits dataChanged for row 1 alone.
void ManagedModelList::setModels(const QList<ManagedModel> &models)
{
    bool sameRows = models.size() == m_models.size();
    for (qsizetype i = 0; sameRows && i < models.size(); ++i)
        sameRows = models.at(i).id == m_models.at(i).id;
    if (!sameRows) {
        beginResetModel();
        m_models = models;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < models.size(); ++i) {
        if (models.at(i) == m_models.at(i))
            continue;
        m_models[i] = models.at(i);
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at);
    }
}

// Call this after setModels() so that the repaint covers the new rows. These values affect how any
// row looks, so one signal spans the whole list instead of working out which rows changed.
void ManagedModelList::setContext(std::optional<QString> defaultModel, QSet<QString> pending, bool canLoad, bool adapterKnown)
{
    m_defaultModel = std::move(defaultModel);
    m_pending = std::move(pending);
    m_canLoad = canLoad;
    m_adapterKnown = adapterKnown;
    // An empty list has no first or last index to report.
    if (!m_models.isEmpty())
        Q_EMIT dataChanged(index(0), index(static_cast<int>(m_models.size()) - 1));
}

// The order of the checks matters. A server that cannot load shows no control at all, then a
// running operation beats the reported status, so a loaded model being unloaded shows a spinner
// and not Unload. The key "*" is the one unloadAll() uses, and it turns every row to a spinner.
// Failed and unknown models end up with Load, which allows another try.
ManagedModelList::Control ManagedModelList::control(int row) const
{
    if (!m_canLoad || row < 0 || row >= m_models.size())
        return Control::none;
    const ManagedModel &m = m_models.at(row);
    if (m_pending.contains(m.id) || m_pending.contains(QStringLiteral("*")) || m.status == ModelStatus::loading
        || m.status == ModelStatus::downloading)
        return Control::spinner;
    return isLoaded(m) ? Control::unload : Control::load;
}

// The status label comes first and is present for every row; the other parts are added only when
// the server gave them, so a missing value leaves no stray separator. Modalities such as text and
// image join as "text+image". The row must be valid, as it is not checked here.
QString ManagedModelList::subtitle(int row) const
{
    const ManagedModel &m = m_models.at(row);
    QStringList parts;
    if (m.details && !m.details->isEmpty())
        parts << *m.details;
    if (m.contextLength)
        parts << QStringLiteral("ctx ") + formatTokens(*m.contextLength);
    if (m.sizeBytes)
        parts << formatBytes(*m.sizeBytes);
    if (!m.inputModalities.isEmpty())
        parts << m.inputModalities.join(QLatin1Char('+'));
    QString out = modelStatusLabel(m.status);
    if (!parts.isEmpty())
        out += kSep + parts.join(kSep);
    return out;
}

// ---- delegate ----

ModelRowDelegate::ModelRowDelegate(ManagedModelList *list, QObject *parent) : QStyledItemDelegate(parent), m_list(list) {}

QSize ModelRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), kRowHeight);
}

// Painting and click handling both use this rectangle, so what is drawn and what reacts stay
// together. QRect::right() is left + width - 1: a 720 by 58 row at the origin gives x = 719 - 16 -
// 78 = 625 and y = 28 - 14 = 14. Where loading is not offered the result is an empty rectangle,
// which contains no point.
QRect ModelRowDelegate::actionRect(const QRect &row) const
{
    if (!m_list->canLoad())
        return {};
    return QRect(row.right() - 16 - 78, row.center().y() - 14, 78, 28);
}

// Sits 8 pixels left of the action button, or takes its place at the right edge when there is
// none. For a 720 wide row at the origin the star starts at x = 589 with the button and at 675
// without it.
QRect ModelRowDelegate::starRect(const QRect &row) const
{
    const int right = m_list->canLoad() ? actionRect(row).left() - 8 : row.right() - 16;
    return QRect(right - 28, row.center().y() - 14, 28, 28);
}

// Shortens the id to the space between the text start at 40 and 12 pixels before the star button.
// A default model gives up 20 more for the small star: 6 of gap, 12 of star and 2 spare. With the
// star button at 589 that leaves 537 pixels, or 517 for a default model.
QString ModelRowDelegate::elidedTitle(const QRect &row, int index) const
{
    const QFontMetrics tm(kvFont(13, QFont::Medium));
    const int room = starRect(row).left() - 12 - (row.left() + 40) - (m_list->isDefault(index) ? 20 : 0);
    // In a very narrow row the difference can go negative, so it is held at zero.
    return tm.elidedText(m_list->model(index).id, Qt::ElideRight, std::max(0, room));
}

// The star follows the elided text, not the full id, so it must be measured with the same font
// that paint() uses for the title. The 10 added to the top is also the title's offset in paint();
// change both together.
std::optional<QRect> ModelRowDelegate::titleStarRect(const QRect &row, int index) const
{
    if (!m_list->isDefault(index))
        return std::nullopt;
    const QFontMetrics tm(kvFont(13, QFont::Medium));
    const int centreY = row.top() + 10 + tm.height() / 2;
    return QRect(row.left() + 40 + tm.horizontalAdvance(elidedTitle(row, index)) + 6, centreY - 6, 12, 12);
}

// The button star is tested first. The small title star is only 12 pixels wide, so its hover area
// grows by 3 on each side to 18.
QString ModelRowDelegate::toolTipAt(const QRect &row, int index, QPoint at) const
{
    if (starRect(row).contains(at))
        return QStringLiteral("Use as default for new chats");
    if (const std::optional<QRect> titleStar = titleStarRect(row, index); titleStar && titleStar->adjusted(-3, -3, 3, 3).contains(at))
        return QStringLiteral("Default model for new chats");
    return m_list->model(index).id;
}

// The tooltip depends on the point inside the row, which a single tooltip role per index cannot
// express. Returning true marks the event as handled; other help events go to the base class.
bool ModelRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                 const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QToolTip::showText(event->globalPos(), toolTipAt(option.rect, index.row(), event->pos()), view);
    return true;
}

// Paints the whole row without calling the base class, so no selection or focus look is drawn. Row
// data is read from m_list by row number and not through the index, so the view must show that
// same list without a sorting or filtering proxy between them.
void ModelRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const KvColors &c = KvTheme::kv();
    const int row = index.row();
    const ManagedModel &m = m_list->model(row);
    const QRect r = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // The separator belongs to the top of a row, so the first row has none. The half pixel puts
    // the 1 pixel line on the middle of a pixel row, which keeps it sharp with antialiasing.
    if (row > 0) {
        p->setPen(QPen(c.hairline, 1));
        p->drawLine(QPointF(r.left() + 16, r.top() + 0.5), QPointF(r.right() - 16, r.top() + 0.5));
    }
    // status dot
    p->setPen(Qt::NoPen);
    p->setBrush(dotColor(m.status));
    p->drawEllipse(QRectF(r.left() + 16, r.center().y() - 6, 12, 12));

    const QRect star = starRect(r);
    const int textLeft = r.left() + 40;
    // The same 12 pixel gap is used in elidedTitle(); the two must agree or the title would be cut
    // by its rectangle.
    const int textRight = star.left() - 12;
    const bool isDefault = m_list->isDefault(row);

    // title, with the default star after it
    const QFont title = kvFont(13, QFont::Medium);
    p->setFont(title);
    const QFontMetrics tm(title);
    const QString id = elidedTitle(r, row);
    const QRect titleRect(textLeft, r.top() + 10, textRight - textLeft, tm.height());
    p->setPen(c.text);
    p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, id);
    if (const std::optional<QRect> titleStar = titleStarRect(r, row))
        paintGlyph(*p, Glyph::star, QRectF(*titleStar), c.warn);

    // subtitle
    QFont sub = kvFont(11.5);
    p->setFont(sub);
    const QFontMetrics sm(sub);
    p->setPen(c.textMuted);
    p->drawText(QRect(textLeft, titleRect.bottom() + 3, textRight - textLeft, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                sm.elidedText(m_list->subtitle(row), Qt::ElideRight, textRight - textLeft));

    // star button
    paintGlyph(*p, isDefault ? Glyph::star : Glyph::starOutline, QRectF(star).adjusted(6, 6, -6, -6),
               isDefault ? c.warn : c.textMuted);

    // load control
    const QRect action = actionRect(r);
    switch (m_list->control(row)) {
    case ManagedModelList::Control::none:
        break;
    case ManagedModelList::Control::spinner: {
        const QRectF s(action.center().x() - 8, action.center().y() - 8, 16, 16);
        // The angle comes from the clock, so no row stores animation state and all spinners turn
        // in step. One turn takes 360 * 4 = 1440 ms, and a 40 ms timer tick moves it by 10
        // degrees. The negated start angle below makes it turn clockwise.
        const int angle = static_cast<int>((QDateTime::currentMSecsSinceEpoch() / 4) % 360);
        p->setPen(QPen(c.accent, 2, Qt::SolidLine, Qt::RoundCap));
        p->setBrush(Qt::NoBrush);
        p->drawArc(s, -angle * 16, 270 * 16);
        break;
    }
    case ManagedModelList::Control::load:
    case ManagedModelList::Control::unload: {
        const bool unload = m_list->control(row) == ManagedModelList::Control::unload;
        const bool enabled = m_list->controlEnabled();
        // Until the adapter is known the button is dimmed, and editorEvent() ignores clicks on it.
        p->setOpacity(enabled ? 1.0 : 0.45);
        // Half a pixel inwards keeps the 1 pixel border inside the rectangle and on pixel centres.
        const QRectF box = QRectF(action).adjusted(0.5, 0.5, -0.5, -0.5);
        if (unload) {
            p->setPen(QPen(c.border, 1));
            p->setBrush(Qt::NoBrush);
        } else {
            p->setPen(Qt::NoPen);
            p->setBrush(c.accentSoft);
        }
        p->drawRoundedRect(box, 14, 14);
        p->setFont(kvFont(12, QFont::Medium));
        p->setPen(unload ? c.text : c.accent);
        p->drawText(action, Qt::AlignCenter, unload ? QStringLiteral("Unload") : QStringLiteral("Load"));
        p->setOpacity(1.0);
        break;
    }
    }
    p->restore();
}

// Acts on the release of the left button and hit-tests with the same rectangles as paint().
// Returning true means the click was used up here; false leaves it to the view.
bool ModelRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                   const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonRelease || !index.isValid())
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint at = mouse->position().toPoint();
    const int row = index.row();
    if (starRect(option.rect).contains(at)) {
        // A click on the star of the current default is consumed without a signal, so there is no
        // way to clear the default from here.
        if (!m_list->isDefault(row))
            Q_EMIT starClicked(row);
        return true;
    }
    // The control is worked out anew at click time. A click on a spinner emits nothing but is
    // still consumed, so an operation cannot be started twice from one row.
    if (actionRect(option.rect).contains(at) && m_list->controlEnabled()) {
        const auto control = m_list->control(row);
        if (control == ManagedModelList::Control::load)
            Q_EMIT loadClicked(row);
        else if (control == ManagedModelList::Control::unload)
            Q_EMIT unloadClicked(row);
        return true;
    }
    return false;
}

// ---- screen ----

ModelManagerScreen::ModelManagerScreen(Profile profile, bool embedded, QWidget *parent)
    : QWidget(parent), m_profile(std::move(profile)), m_embedded(embedded)
{
    setObjectName(QStringLiteral("modelManager"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 18, 20, 14);
    outer->setSpacing(10);

    // header
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setFont(kvFont(16, QFont::DemiBold));
    themeText(m_title, &KvColors::text);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_subtitle->setFont(kvFont(12));
    themeText(m_subtitle, &KvColors::textMuted);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    header->addLayout(titles, 1);
    m_unloadAll = new QPushButton(QStringLiteral("Unload all"), this);
    m_unloadAll->setObjectName(QStringLiteral("unloadAll"));
    m_unloadAll->setProperty("kvButton", QStringLiteral("text"));
    // The icon bakes the accent colour into its pixels, so it is drawn inside the theme callback.
    // The pixmap has 32 pixels for a 16 unit glyph, hence the painter scale of 2. The painter is
    // ended before the pixmap is copied into the icon.
    followTheme(m_unloadAll, [this] {
        QPixmap pix(32, 32);
        pix.fill(Qt::transparent);
        QPainter p(&pix);
        p.scale(2, 2);
        paintGlyph(p, Glyph::eject, QRectF(0, 0, 16, 16), KvTheme::kv().accent);
        p.end();
        m_unloadAll->setIcon(QIcon(pix));
    });
    connect(m_unloadAll, &QPushButton::clicked, this, [this] { unloadAll(); });
    header->addWidget(m_unloadAll, 0, Qt::AlignTop);
    m_refresh = glyphButton(Glyph::refresh, QStringLiteral("refresh"), QStringLiteral("Refresh"), this);
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { modelManagerProvider.invalidate(m_profile.id); });
    header->addWidget(m_refresh, 0, Qt::AlignTop);
    // In the embedded form m_close stays null, so other code must check it before use.
    if (!m_embedded) {
        m_close = glyphButton(Glyph::close, QStringLiteral("close"), QStringLiteral("Close"), this);
        connect(m_close, &QAbstractButton::clicked, this, &ModelManagerScreen::closeRequested);
        header->addWidget(m_close, 0, Qt::AlignTop);
    }
    outer->addLayout(header);

    // memory
    m_memory = new QWidget(this);
    m_memory->setObjectName(QStringLiteral("memory"));
    auto *memory = new QVBoxLayout(m_memory);
    memory->setContentsMargins(0, 0, 0, 0);
    memory->setSpacing(6);
    auto *memoryLine = new QHBoxLayout;
    auto *memoryIcon = new QLabel(m_memory);
    memoryIcon->setFixedSize(16, 16);
    followTheme(memoryIcon, [memoryIcon] {
        QPixmap pix(32, 32);
        pix.fill(Qt::transparent);
        // With a device pixel ratio of 2 the painter works in 16 by 16 units while the pixmap
        // holds 32 by 32 pixels, so the icon stays sharp on dense screens and needs no explicit
        // scale.
        pix.setDevicePixelRatio(2);
        QPainter p(&pix);
        paintGlyph(p, Glyph::memory, QRectF(0, 0, 16, 16), KvTheme::kv().textMuted);
        p.end();
        memoryIcon->setPixmap(pix);
    });
    m_memoryText = new QLabel(m_memory);
    m_memoryText->setObjectName(QStringLiteral("memoryText"));
    m_memoryText->setFont(kvFont(12));
    themeText(m_memoryText, &KvColors::textBody);
    memoryLine->addWidget(memoryIcon);
    memoryLine->addWidget(m_memoryText, 1);
    memory->addLayout(memoryLine);
    m_memoryBar = new QProgressBar(m_memory);
    m_memoryBar->setObjectName(QStringLiteral("memoryBar"));
    // The bar counts thousandths of the memory limit, which avoids putting byte counts into its
    // int range; refresh() does the conversion.
    m_memoryBar->setRange(0, 1000);
    m_memoryBar->setTextVisible(false);
    m_memoryBar->setFixedHeight(6);
    memory->addWidget(m_memoryBar);
    outer->addWidget(m_memory);

    // error
    m_errorRow = new QWidget(this);
    m_errorRow->setObjectName(QStringLiteral("errorRow"));
    auto *error = new QHBoxLayout(m_errorRow);
    error->setContentsMargins(0, 0, 0, 0);
    auto *errorIcon = new QLabel(m_errorRow);
    errorIcon->setFixedSize(16, 16);
    followTheme(errorIcon, [errorIcon] {
        QPixmap pix(32, 32);
        pix.fill(Qt::transparent);
        pix.setDevicePixelRatio(2);
        QPainter p(&pix);
        paintGlyph(p, Glyph::error, QRectF(0, 0, 16, 16), KvTheme::kv().danger);
        p.end();
        errorIcon->setPixmap(pix);
    });
    m_errorText = new QLabel(m_errorRow);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    m_errorText->setWordWrap(true);
    m_errorText->setFont(kvFont(12));
    themeText(m_errorText, &KvColors::danger);
    error->addWidget(errorIcon, 0, Qt::AlignTop);
    error->addWidget(m_errorText, 1);
    outer->addWidget(m_errorRow);

    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    themeFill(divider, &KvColors::hairline);
    outer->addWidget(divider);

    // body
    m_body = new QStackedWidget(this);
    auto *loading = new QWidget(m_body);
    loading->setObjectName(QStringLiteral("loading"));
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new ArcSpinner(2, loading);
    spinner->setFixedSize(24, 24);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_empty = new QLabel(QStringLiteral("No models reported by the server"), m_body);
    m_empty->setObjectName(QStringLiteral("empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(kvFont(13));
    themeText(m_empty, &KvColors::textMuted);
    // Neither setModel() nor setItemDelegate() takes ownership, so both objects get the screen as
    // parent.
    m_list = new ManagedModelList(this);
    m_delegate = new ModelRowDelegate(m_list, this);
    m_view = new QListView(m_body);
    m_view->setObjectName(QStringLiteral("models"));
    m_view->setModel(m_list);
    m_view->setItemDelegate(m_delegate);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setFocusPolicy(Qt::NoFocus);
    // Every row has the height kRowHeight, so the view may measure one row and reuse the result
    // for long lists.
    m_view->setUniformItemSizes(true);
    m_view->setMouseTracking(true);
    m_view->viewport()->setAutoFillBackground(false);
    // The loading page has to be added first: refresh() selects it by index 0 and the other two by
    // pointer.
    m_body->addWidget(loading);
    m_body->addWidget(m_empty);
    m_body->addWidget(m_view);
    outer->addWidget(m_body, 1);

    m_footer = new QLabel(this);
    m_footer->setObjectName(QStringLiteral("footer"));
    m_footer->setFont(kvFont(11.5));
    m_footer->setWordWrap(true);
    themeText(m_footer, &KvColors::textMuted);
    outer->addWidget(m_footer);

    // A row number is only good until the list changes, so the handlers turn it into a model id at
    // once.
    connect(m_delegate, &ModelRowDelegate::starClicked, this, [this](int row) { makeDefault(m_list->model(row).id); });
    connect(m_delegate, &ModelRowDelegate::loadClicked, this, [this](int row) { load(row, false); });
    connect(m_delegate, &ModelRowDelegate::unloadClicked, this, [this](int row) { load(row, true); });

    // spinners turn while any row shows one
    m_spin.setInterval(40);
    // Repainting is enough, as paint() reads the angle from the clock. The timer is started and
    // stopped by refresh().
    connect(&m_spin, &QTimer::timeout, m_view->viewport(), [this] { m_view->viewport()->update(); });

    // The profile row as stored now: the star and title follow edits made elsewhere.
    profilesProvider.listen(this, [this](const AsyncValue<QList<Profile>> &profiles) {
        // While the profiles are loading or failed to load, the last known copy stays in use.
        if (!profiles.hasValue())
            return;
        for (const Profile &p : *profiles.valueOrNull()) {
            // The row is matched by id, so m_profile.id never changes and the providers keyed by
            // it below stay right. If the profile is no longer in the list, nothing matches and
            // the old copy remains.
            if (p.id == m_profile.id) {
                m_profile = p;
                refresh();
                return;
            }
        }
    }, true);
    // The listeners are set up after all widgets exist, because refresh() touches nearly every one
    // of them.
    pendingModelOpsProvider.listen(this, [this](const QSet<QString> &) { refresh(); });
    adapterProvider(m_profile.id).listen(this, [this](const AsyncValue<std::shared_ptr<ServerAdapter>> &) { followAdapter(); });
    followAdapter();
}

ModelManagerScreen::~ModelManagerScreen() = default;

void ModelManagerScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A second show event without a hide between them keeps the current watch; connecting again
    // would run refresh() twice for each change.
    if (m_watch)
        return;
    m_watch = modelManagerProvider(m_profile.id);
    m_pollChanged = connect(m_watch.poller(), &ModelManagerPoller::changed, this, &ModelManagerScreen::refresh);
    refresh();
}

// The connection is cut before the watch is released, so letting go of the poller cannot call back
// into refresh(). The rows stay in the list and are there at once on the next show.
void ModelManagerScreen::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    disconnect(m_pollChanged);
    m_watch.reset();
}

// m_adapter is null until the provider has a value, and becomes null again if the value goes away.
// That one pointer decides whether the row buttons and "Unload all" can be used.
void ModelManagerScreen::followAdapter()
{
    const auto value = adapterProvider(m_profile.id).read();
    m_adapter = value.hasValue() ? *value.valueOrNull() : nullptr;
    refresh();
}

// The adapter's own answer wins once there is one. Before that the server type stands in, so that
// for llamaCpp and ollama the buttons already take their place, dimmed, and the layout does not
// jump when the adapter arrives.
bool ModelManagerScreen::canLoad() const
{
    if (m_adapter)
        return m_adapter->canLoad();
    const ServerType type = effectiveServerType(m_profile);
    return type == ServerType::llamaCpp || type == ServerType::ollama;
}

// Reads the list and not the poller's snapshot, so it still answers from the kept rows while a new
// poll is under way.
QList<QString> ModelManagerScreen::loadedIds() const
{
    QList<QString> ids;
    for (const ManagedModel &m : m_list->models())
        if (isLoaded(m))
            ids << m.id;
    return ids;
}

// Rebuilds the visible state from the current sources, so it may be called at any time and in any
// order, also while hidden or before the first show. Without a watch the poller state is empty:
// rows are kept, and the memory and error lines are hidden.
void ModelManagerScreen::refresh()
{
    const ServerType type = effectiveServerType(m_profile);
    m_title->setText(QStringLiteral("Models · ") + m_profile.name);
    m_subtitle->setText(serverTypeLabel(type) + kSep + m_profile.baseUrl);

    const ModelManagerState state = m_watch ? m_watch.poller()->state() : ModelManagerState{};
    const bool load = canLoad();
    const QSet<QString> pending = pendingModelOpsProvider.read();
    // A refresh drops the poller's snapshot; the rows stay until the new poll answers.
    if (state.snapshot || state.error)
        m_list->setModels(state.snapshot ? state.snapshot->models : QList<ManagedModel>{});
    // This comes after setModels() so that control() and the repaint use the new rows together
    // with the new context.
    m_list->setContext(m_profile.defaultModel, pending, load, bool(m_adapter));

    m_unloadAll->setVisible(load);
    m_unloadAll->setEnabled(!loadedIds().isEmpty() && m_adapter);

    const std::optional<ServerMemory> memory = state.snapshot ? state.snapshot->memory : std::nullopt;
    m_memory->setVisible(memory && memory->current);
    if (memory && memory->current) {
        QString text = QStringLiteral("Server memory: ") + formatBytes(*memory->current);
        if (memory->limit)
            text += QStringLiteral(" of ") + formatBytes(*memory->limit);
        if (memory->peak)
            text += QStringLiteral("  ·  peak ") + formatBytes(*memory->peak);
        m_memoryText->setText(text);
        // A missing or zero limit hides the bar and also keeps the division below from dividing by
        // zero. With 6 of 8 GB in use the bar gets 750; use above the limit is held at 1000.
        const bool bar = memory->limit && *memory->limit != 0;
        m_memoryBar->setVisible(bar);
        if (bar)
            m_memoryBar->setValue(static_cast<int>(
                std::round(std::clamp(double(*memory->current) / double(*memory->limit), 0.0, 1.0) * 1000)));
    }

    m_errorRow->setVisible(state.error.has_value());
    m_errorText->setText(state.error.value_or(QString()));

    // Existing rows win, even when the last poll reported an error, as the error has its own line
    // above. An error without a snapshot has already emptied the list, so that case ends on the
    // empty label and not on the endless spinner.
    if (m_list->rowCount() > 0)
        m_body->setCurrentWidget(m_view);
    else if (!state.snapshot && !state.error) // the first poll
        m_body->setCurrentIndex(0);
    else
        m_body->setCurrentWidget(m_empty);

    if (load)
        m_footer->setText(QStringLiteral("Status is read from the server every 3 seconds."));
    else if (type == ServerType::ostrel)
        m_footer->setText(QStringLiteral("Ostrel keeps one resident model. Load and unload are managed on the server."));
    else
        m_footer->setText(QStringLiteral("This server only lists models; loading is not available."));

    // One row with a spinner is enough to keep the timer going. It is started only when idle,
    // because start() on a running QTimer begins the interval again and frequent refreshes would
    // hold back the ticks.
    bool spinning = false;
    for (int i = 0; i < m_list->rowCount() && !spinning; ++i)
        spinning = m_list->control(i) == ManagedModelList::Control::spinner;
    if (spinning && !m_spin.isActive())
        m_spin.start();
    else if (!spinning)
        m_spin.stop();
}

// The key is a model id from load() or "*" from unloadAll(), the same values control() looks for
// in the pending set. The callback is tied to this screen, so it does not run once the screen is
// gone. A failure is shown only while the screen is visible and replaces an earlier message.
void ModelManagerScreen::run(QString key, std::function<QCoro::Task<>()> action)
{
    QCoro::connect(runModelAction(m_profile.id, std::move(key), std::move(action)), this, [this](std::optional<QString> failure) {
        if (failure && isVisible()) {
            removeSnackBars(this);
            showSnackBar(this, *failure);
        }
    });
}

void ModelManagerScreen::load(int row, bool unload)
{
    // The local copy shares ownership, so the adapter lives until the action is done, even if
    // followAdapter() swaps m_adapter or the screen closes. The id is copied as well, since the
    // rows may change meanwhile.
    const std::shared_ptr<ServerAdapter> adapter = m_adapter;
    if (!adapter)
        return;
    const QString id = m_list->model(row).id;
    std::function<QCoro::Task<>()> action = [adapter, id, unload]() -> QCoro::Task<> {
        return unload ? adapter->unload(id) : adapter->load(id);
    };
    run(id, std::move(action));
}

// The ids are fixed at the time of the click and unloaded one after another; a model loaded later
// is left alone.
void ModelManagerScreen::unloadAll()
{
    const std::shared_ptr<ServerAdapter> adapter = m_adapter;
    const QList<QString> ids = loadedIds();
    if (!adapter || ids.isEmpty())
        return;
    // This lambda is itself a coroutine and reads adapter and ids after each co_await. Captures
    // live in the closure and not in the coroutine frame, so whoever runs the action must keep the
    // function object until the task has finished.
    std::function<QCoro::Task<>()> action = [adapter, ids]() -> QCoro::Task<> {
        for (const QString &id : ids)
            co_await adapter->unload(id); // the first failure stops the rest
    };
    run(QStringLiteral("*"), std::move(action));
}

void ModelManagerScreen::makeDefault(const QString &model)
{
    // The profile watch then moves the star.
    QCoro::connect(setDefaultModel(m_profile.id, model), this, [this](std::optional<QString> failure) {
        if (failure)
            showSnackBar(this, *failure);
    });
}

// The settings dialog's Models tab: the active profile's manager, embedded.
static const bool kvModelsTab = registerSettingsTab(QStringLiteral("models"), [](const SettingsTabContext &context) -> QWidget * {
    // Without an active profile there is no server to show, so no widget is made.
    if (!context.activeProfile)
        return nullptr;
    // The widget is created without a parent, so the caller has to take ownership. The flag true
    // leaves out the close button.
    return new ModelManagerScreen(*context.activeProfile, true);
});

} // namespace kv
