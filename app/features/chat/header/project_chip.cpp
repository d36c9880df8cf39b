/*
 * Draws a pill with the chat's project folder and git label, and turns clicks into writes of the
 * folder. setConversation() stores the row and, while the chip is visible, moves the git
 * subscription to the new chat; show and hide events start and stop it. Provider updates reach
 * gitChanged(), which keeps the new state and has refresh() lay out and repaint. pick() and
 * clear() write the stored row but leave m_conversation alone, so the pill shows another folder
 * once setConversation() is called with the new row.
 */
#include "features/chat/header/project_chip.h"

#include "core/state/app_providers.h"
#include "features/chat/settings/conversation_settings.h"
#include "features/chat/header/project_folder.h"
#include "ui/theme.h"

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace kv {

namespace {

constexpr int kPadX = 8;
constexpr int kPadY = 3;
constexpr qreal kFontPx = 11;

const QString kPickTitle = QStringLiteral("Choose the project folder for this chat");

// Chips on screen per conversation: the stream is disposed when the last one goes.
QHash<QString, int> &followers()
{
    // Shared by all chips and without a lock, so it relies on widgets living on the GUI thread.
    static QHash<QString, int> counts;
    return counts;
}

// The container's address keeps counts apart when the same conversation is shown under two
// containers. The same container must be current in follow() and unfollow(), or the counts would
// not match.
QString followerKey(const QString &conversationId)
{
    return QString::number(quintptr(&ProviderContainer::current())) + QLatin1Char('|') + conversationId;
}

} // namespace

ProjectChip::ProjectChip(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("projectChip"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFont(kvFont(kFontPx));
    refresh();
}

ProjectChip::~ProjectChip() { unfollow(); }

void ProjectChip::setConversation(const Conversation &conversation, std::optional<QString> displayName)
{
    // Compared before m_conversation is overwritten. A new row of the same chat keeps the
    // subscription and the last git label, so the pill does not flicker on each update.
    const bool otherChat = !m_conversation || m_conversation->id != conversation.id;
    m_conversation = conversation;
    m_displayName = std::move(displayName);
    if (otherChat) {
        // Works from m_following, so it still releases the old chat although the row is already
        // replaced. A hidden chip starts following in showEvent().
        unfollow();
        m_git = GitInfo{};
        if (isVisible())
            follow();
    }
    refresh();
}

QString ProjectChip::label() const
{
    if (!m_conversation || !m_conversation->projectPath)
        return QStringLiteral("Project");
    const QString path = *m_conversation->projectPath;
    // For "/work/app" without a display name this gives "app"; with the git label "main" the text
    // becomes "Project · app · main".
    const QString name = m_displayName ? *m_displayName : QFileInfo(path).fileName();
    QString text = QStringLiteral("Project · ") + name;
    if (const auto git = m_git.label())
        text += QStringLiteral(" · ") + *git;
    return text;
}

QColor ProjectChip::labelColor() const
{
    const KvColors &c = KvTheme::kv();
    return m_conversation && m_conversation->projectPath ? c.textFaint : c.textDim;
}

void ProjectChip::refresh()
{
    if (!m_conversation || !m_conversation->projectPath) {
        setToolTip(QStringLiteral("Attach a project folder to this chat"));
    } else {
        QString git;
        if (const auto l = m_git.label())
            git = *l;
        else
            git = m_git.isRepository ? QStringLiteral("unknown HEAD") : QStringLiteral("not a git repository");
        setToolTip(*m_conversation->projectPath + QStringLiteral("\ngit: ") + git
                   + QStringLiteral("\nClick to change · right-click to clear"));
    }
    // The label's width feeds sizeHint(), so the layout has to ask again; a repaint alone would
    // keep the old width.
    updateGeometry();
    update();
}

QSize ProjectChip::sizeHint() const
{
    // Whole pixels up from the laid-out width: lightly hinted text has fractional widths, and
    // rounding them down would cut the label by a letter.
    const QFontMetricsF fm(font());
    // A label 61.3 wide and 13.2 high gives 62 + 16 + 2 = 80 by 14 + 6 + 2 = 22. The last 2 is a
    // one-pixel border on both sides.
    return {int(std::ceil(fm.horizontalAdvance(label()))) + 2 * kPadX + 2, int(std::ceil(fm.height())) + 2 * kPadY + 2};
}

QSize ProjectChip::minimumSizeHint() const
{
    const QSize full = sizeHint();
    const QFontMetrics fm(font());
    // The smaller of the two widths, so a short label does not demand more room than it needs.
    return {qMin(full.width(), fm.horizontalAdvance(QStringLiteral("Project…")) + 2 * kPadX + 2), full.height()};
}

// Takes off what sizeHint() added: a chip 80 wide leaves 80 - 18 = 62 for the text. Change the
// paddings in both places together.
QRect ProjectChip::labelRect() const { return rect().adjusted(kPadX + 1, kPadY + 1, -kPadX - 1, -kPadY - 1); }

QString ProjectChip::shownLabel() const
{
    return QFontMetricsF(font()).elidedText(label(), Qt::ElideRight, labelRect().width());
}

void ProjectChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KvColors &c = KvTheme::kv();
    // The half-pixel inset centres the one-pixel pen on pixel centres, so the outline is neither
    // blurred nor cut at the edge.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(c.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.setFont(font());
    p.setPen(labelColor());
    p.drawText(labelRect(), Qt::AlignVCenter | Qt::AlignLeft, shownLabel());
}

void ProjectChip::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing outside the chip cancels the click. The conversation check also guards pick() and
    // clear(), which dereference m_conversation unchecked.
    if (!rect().contains(event->position().toPoint()) || !m_conversation)
        return;
    if (event->button() == Qt::LeftButton) {
        event->accept();
        pick();
    } else if (event->button() == Qt::RightButton) {
        event->accept();
        if (m_conversation->projectPath)
            clear();
    }
}

void ProjectChip::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept(); // the right-click clears; no menu of the parent shows over it
}

void ProjectChip::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    follow();
}

void ProjectChip::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    unfollow();
}

void ProjectChip::follow()
{
    // A chip counts once at most, however often it is shown, so one unfollow() balances it.
    if (!m_following.isEmpty() || !m_conversation)
        return;
    m_following = m_conversation->id;
    ++followers()[followerKey(m_following)];
    m_gitConnection = projectGitProvider(m_following).listen(
        this, [this](const AsyncValue<GitInfo> &) { gitChanged(); }, true);
}

void ProjectChip::unfollow()
{
    if (m_following.isEmpty())
        return;
    QObject::disconnect(m_gitConnection);
    // Key and provider are taken before m_following is cleared, since both are built from it. With
    // two chips on a chat the first to leave lowers the count to 1 and returns; the second reaches
    // 0 and disposes the stream.
    const QString key = followerKey(m_following);
    const auto provider = projectGitProvider(m_following);
    m_following.clear();
    if (--followers()[key] > 0)
        return;
    followers().remove(key);
    try {
        provider.dispose();
    } catch (const std::exception &) {
        // Still building (hidden during its own first read): it ends with its build context.
    }
}

void ProjectChip::gitChanged()
{
    if (m_following.isEmpty())
        return;
    const AsyncValue<GitInfo> value = projectGitProvider(m_following).read();
    // No repository while the first value is pending or after an error; a restart keeps the last label.
    const GitInfo next = value.hasError() ? GitInfo{} : value.valueOr(GitInfo{});
    // Polling mostly repeats the same state; stopping here saves a new layout each time.
    if (next == m_git)
        return;
    m_git = next;
    refresh();
}

void ProjectChip::pick()
{
    // Copied because the chip may be given another chat while the dialog is open; the folder goes
    // to the chat that was clicked.
    const QString id = m_conversation->id;
    const QString start = m_conversation->projectPath.value_or(QString());
    const FolderPicker picker = m_picker ? m_picker : FolderPicker(&ProjectChip::systemFolderPicker);
    QCoro::connect(picker(this, kPickTitle, start), this, [this, id](const std::optional<QString> &path) {
        if (!path || path->isEmpty()) {
            // Cancelling emits the signal too, so a listener must not take it as proof of a
            // change.
            Q_EMIT projectWritten();
            return;
        }
        QCoro::connect(ProjectFolder::attach(ConversationSettings(this), id, *path), this,
                       [this] { Q_EMIT projectWritten(); });
    });
}

void ProjectChip::clear()
{
    // The signal follows a failed write as well, since detach() drops the result of the update.
    QCoro::connect(ProjectFolder::detach(ConversationSettings(this), m_conversation->id), this,
                   [this] { Q_EMIT projectWritten(); });
}

QCoro::Task<std::optional<QString>> ProjectChip::systemFolderPicker(QWidget *parent, QString title, QString start)
{
    // Blocks in a modal dialog rather than awaiting; an empty string means it was cancelled.
    const QString chosen = QFileDialog::getExistingDirectory(parent ? parent->window() : nullptr, title, start);
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen;
}

} // namespace kv
