/*
 * Builds the Sync tab and keeps it in step with the sync service. The controls only start
 * something: they store a setting, ask for a folder or ask the service for a run. What the tab
 * shows is then set in showStatus from the SyncStatus the service publishes, so a click handler
 * doesn't touch the labels itself. The constructor creates the widgets first, then subscribes,
 * then shows the current status, because showStatus uses all of them. A chosen folder goes through
 * useSyncFolder, whether it comes from the injected chooser or the system dialog.
 */
#include "features/settings/sync_section.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/settings/settings_controls.h"
#include "features/settings/sync_folder.h"
#include "sync/sync_service_provider.h"
#include "ui/button_glyphs.h"
#include "ui/button_spinner.h"
#include "ui/file_dialogs.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "ui/rounded_panel.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

SyncSettingsSection::FolderChooser &injectedChooser()
{
    // Created on first use, so a chooser can be set before any section exists. While it is empty,
    // pickFolder uses the system dialog.
    static SyncSettingsSection::FolderChooser chooser;
    return chooser;
}

QString home()
{
    return qEnvironmentVariable("HOME");
}

// The system's folder dialog, opened without blocking; none when cancelled.
QCoro::Task<std::optional<QString>> systemChooser(QWidget *parent)
{
    auto *dialog = new QFileDialog(parent ? parent->window() : nullptr, platform_text::syncFolderChooserTitle(), home());
    dialog->setObjectName(QStringLiteral("syncFolderChooser"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    const std::optional<QString> chosen = co_await chosenPath(dialog);
    if (!chosen)
        co_return std::nullopt;
    // Normalizes the path before it is stored: "/data/sync/" becomes "/data/sync".
    co_return QDir::cleanPath(*chosen);
}

// A small rounded chip: a laptop drawing and a name.
class DeviceChip : public QWidget {
public:
    explicit DeviceChip(QString name, QWidget *parent = nullptr) : QWidget(parent), m_name(std::move(name))
    {
        setObjectName(QStringLiteral("device"));
        setAccessibleName(m_name);
        const QFontMetrics fm(kvFont(11.5));
        // The 34 is the 28 pixels left of the text plus the 6 right of it in paintEvent, and both
        // places use the same font; change them together or names get cut. The size is fixed here
        // because FlowBox reads size(), not the size hint.
        setFixedSize(34 + fm.horizontalAdvance(m_name), 26);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The radius is half the height of 26, which makes the ends half circles.
        paintRoundedBox(p, QRectF(rect()), 13, c.surface, c.border);
        p.setPen(QPen(c.textMuted, 1.2));
        p.setBrush(Qt::NoBrush);
        // Screen and base of the laptop. Both end at x 23 or before, clear of the text that starts
        // at 28.
        p.drawRoundedRect(QRectF(11, 8, 10, 7), 1, 1);
        p.drawLine(QPointF(9, 17.5), QPointF(23, 17.5));
        p.setFont(kvFont(11.5));
        p.setPen(c.textMuted);
        p.drawText(rect().adjusted(28, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, m_name);
    }

private:
    QString m_name;
};

// Lays its children out left to right, wrapping to new lines.
class FlowBox : public QWidget {
public:
    using QWidget::QWidget;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override { return arrange(width, false); }
    // A width of 0 would put each chip on a line of its own and ask for far too much height, so
    // 400 is assumed then.
    [[nodiscard]] QSize sizeHint() const override { return {200, arrange(width() > 0 ? width() : 400, false)}; }

protected:
    void resizeEvent(QResizeEvent *) override { arrange(width(), true); }

private:
    // Walks the children once and returns the height they need; with place it also moves them, so
    // measuring and placing follow the same rules. With width 200 and three chips of 90 by 26, the
    // second goes to x 96 and ends at 186; the third would end at 282, so it wraps to y 32 and the
    // result is 58. Without children the result is 0.
    int arrange(int width, bool place) const
    {
        int x = 0;
        int y = 0;
        int line = 0;
        for (QWidget *w : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            const QSize s = w->size();
            // The test for x > 0 keeps a child wider than the box on the line it starts, instead
            // of leaving an empty line above it.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += line + 6;
                line = 0;
            }
            if (place)
                w->move(x, y);
            x += s.width() + 6;
            line = std::max(line, s.height());
        }
        return y + line;
    }
};

} // namespace

// Applies to all sections in the process from their next click on. An empty function brings the
// system dialog back.
void SyncSettingsSection::setFolderChooser(FolderChooser chooser)
{
    injectedChooser() = std::move(chooser);
}

// Builds the line from parts, for example "Last sync 14:03:07 · sent 2, received 1, deleted 0 · 3
// pending". The run's counts are shown even when they are 0, while the pending and iCloud parts
// are left out below 1. Without a last run nothing else is mentioned, not even pending changes.
QString SyncSettingsSection::statusText(const SyncStatus &status)
{
    if (!status.lastRun)
        return QStringLiteral("Not synced yet");
    QString text = QStringLiteral("Last sync ") + status.lastRun->toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    if (status.lastReport) {
        const SyncReport &r = *status.lastReport;
        text += QStringLiteral(" · sent %1, received %2, deleted %3").arg(r.sent).arg(r.received).arg(r.deleted);
    }
    if (status.pending >= 1)
        text += QStringLiteral(" · ") + QString::number(status.pending) + QStringLiteral(" pending");
    if (status.lastReport && status.lastReport->awaitingDownload >= 1)
        text += QStringLiteral(" · waiting for iCloud to download ") + QString::number(status.lastReport->awaitingDownload)
            + QStringLiteral(" file(s)");
    return text;
}

SyncSettingsSection::SyncSettingsSection(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *titleLine = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Sync across ") + platform_text::yourMachines());
    title->setFont(kvFont(13, QFont::Medium));
    themeText(title, &KvColors::text);
    m_switch = new ToggleSwitch;
    m_switch->setObjectName(QStringLiteral("syncEnabled"));
    // Only stores the setting; showStatus sets the switch from the service's status.
    connect(m_switch, &ToggleSwitch::clicked, this,
            [](bool on) { writeSetting(QStringLiteral("sync.enabled"), on ? QStringLiteral("1") : QStringLiteral("0")); });
    titleLine->addWidget(title);
    titleLine->addStretch(1);
    titleLine->addWidget(m_switch);
    layout->addLayout(titleLine);

    auto *folderLine = new QHBoxLayout;
    folderLine->setSpacing(12);
    m_folder = new QLabel;
    m_folder->setObjectName(QStringLiteral("syncFolder"));
    m_folder->setWordWrap(true);
    // Room for two lines of the mono font, so a long path can't push the rows below it down.
    m_folder->setMaximumHeight(QFontMetrics(kvMono().font).lineSpacing() * 2 + 4);
    m_choose = new QPushButton;
    m_choose->setObjectName(QStringLiteral("chooseFolder"));
    m_choose->setProperty("kvButton", QStringLiteral("text"));
    connect(m_choose, &QPushButton::clicked, this, &SyncSettingsSection::pickFolder);
    folderLine->addWidget(m_folder, 1);
    folderLine->addWidget(m_choose);
    layout->addLayout(folderLine);

    layout->addWidget(settingsNote(platform_text::syncFolderHelp(platform_text::syncSuggestedFolder(home())), 12, true));

    auto *runLine = new QHBoxLayout;
    runLine->setSpacing(10);
    m_syncNow = new QPushButton(QStringLiteral("Sync now"));
    m_syncNow->setObjectName(QStringLiteral("syncNow"));
    m_syncNow->setProperty("kvButton", QStringLiteral("tonal"));
    // Push buttons in a QDialog are auto-default, so without this Enter could start a run.
    m_syncNow->setAutoDefault(false);
    connect(m_syncNow, &QPushButton::clicked, this, [] { (void)syncServiceProvider.notifier().syncNow(); });
    m_spinner = new ButtonSpinner(m_syncNow, [] { return KvTheme::kv().accent; });
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("syncStatus"));
    m_status->setFont(kvFont(12));
    themeText(m_status, &KvColors::textFaint);
    runLine->addWidget(m_syncNow);
    runLine->addWidget(m_status, 1);
    layout->addLayout(runLine);

    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("syncError"));
    m_error->setWordWrap(true);
    m_error->setFont(kvFont(12));
    themeText(m_error, &KvColors::danger);
    layout->addWidget(m_error);

    m_devices = new FlowBox;
    m_devices->setObjectName(QStringLiteral("devices"));
    layout->addWidget(m_devices);
    layout->addStretch(1);

    // Icons and fonts set by hand don't change with the theme, so they are set again here. The
    // folder font must be chosen as in showStatus, or a theme change would alter the label.
    // m_folderPath is empty until the first showStatus, which selects the plain font.
    followTheme(this, [this] {
        m_spinner->setIdleIcon(buttonGlyphIcon(ButtonGlyph::sync, KvTheme::kv().accent));
        QFont mono = kvMono().font;
        mono.setPointSizeF(11.5 * 0.75);
        m_folder->setFont(m_folderPath ? mono : kvFont(12));
    });
    syncServiceProvider.listen(this, [this](const SyncStatus &s) { showStatus(s); });
    // Fills the widgets now instead of leaving them blank until the status next changes.
    showStatus(syncServiceProvider.read());
}

void SyncSettingsSection::showStatus(const SyncStatus &status)
{
    // An empty stored path counts as no folder, so the checks below need only has_value.
    m_folderPath = status.folderPath && !status.folderPath->isEmpty() ? status.folderPath : std::nullopt;
    const bool hasFolder = m_folderPath.has_value();
    m_folder->setText(hasFolder ? *m_folderPath : QStringLiteral("No sync folder chosen"));
    QFont mono = kvMono().font;
    mono.setPointSizeF(11.5 * 0.75);
    m_folder->setFont(hasFolder ? mono : kvFont(12));
    themeText(m_folder, hasFolder ? &KvColors::text : &KvColors::textFaint);
    m_choose->setText(hasFolder ? QStringLiteral("Change…") : QStringLiteral("Choose folder…"));
    m_switch->setEnabled(hasFolder);
    // Without a folder the switch is off and disabled even if sync is stored as enabled.
    m_switch->setChecked(status.enabled && hasFolder);
    // Disabled during a run, so a second click can't ask for another one.
    m_syncNow->setEnabled(hasFolder && !status.running);
    m_spinner->setRunning(status.running);
    m_status->setText(statusText(status));
    m_error->setText(status.lastError.value_or(QString()));
    m_error->setVisible(status.lastError.has_value());

    // The chips are rebuilt on each status. They are deleted at once, not with deleteLater, so
    // that arrange doesn't count old chips next to the new ones.
    const QList<QWidget *> old = m_devices->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *w : old)
        delete w;
    for (const auto &device : status.devices) {
        // The type is checked first because get<std::string>() throws for a value that isn't a
        // string. A device without a usable name still gets a chip, with empty text.
        const auto name = device.find("name");
        const QString text = name != device.end() && name->is_string() ? QString::fromStdString(name->get<std::string>())
                                                                       : QString();
        (new DeviceChip(text, m_devices))->show();
    }
    m_devices->setVisible(!status.devices.isEmpty());
    m_devices->updateGeometry();
}

// Neither branch updates the tab; the new folder appears once the service reports it. The injected
// chooser answers before this returns, the system dialog later.
void SyncSettingsSection::pickFolder()
{
    if (injectedChooser()) {
        if (const std::optional<QString> path = injectedChooser()(this))
            (void)useSyncFolder(*path);
        return;
    }
    // With this as the context, the callback is dropped if the section is destroyed while the
    // dialog is open.
    QCoro::connect(systemChooser(this), this, [](const std::optional<QString> &path) {
        if (path)
            (void)useSyncFolder(*path);
    });
}

} // namespace kv
