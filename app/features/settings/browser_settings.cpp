/*
 * Shows whether the headless browser is ready, installs it with a log underneath, and edits the
 * stored Node.js path. The state sits in m_status, m_installing and m_log; whatever changes one of
 * them then calls showState(), which redraws the widgets from all three. Checks and writes are
 * coroutines whose callbacks are tied to this widget, so they do not run once it is gone. Saving a
 * path and finishing an install both end in refresh(), so the status row follows what was just
 * changed.
 */
#include "features/settings/browser_settings.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/settings/browser_setup.h"
#include "features/settings/project_tool_sections.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "ui/theme.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

QFont logFont()
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // 11 * 0.75 gives 8.25 points, which is 11 pixels at 96 dpi.
    f.setPointSizeF(11 * 0.75);
    return f;
}

} // namespace

BrowserSettings::BrowserSettings(BrowserSidecar *sidecar, QWidget *parent)
    : QWidget(parent), m_sidecar(sidecar ? sidecar : BrowserSidecar::instance())
{
    m_refresh = new QPushButton(QStringLiteral("Refresh"));
    m_refresh->setObjectName(QStringLiteral("refreshBrowser"));
    m_refresh->setProperty("kvButton", QStringLiteral("text"));
    m_refresh->setFont(kvFont(12, QFont::Medium));
    // Inside a QDialog an auto-default button can be pressed by Enter typed in a field, so this is
    // turned off here and for the install button.
    m_refresh->setAutoDefault(false);
    connect(m_refresh, &QPushButton::clicked, this, &BrowserSettings::refresh);

    m_install = new QPushButton;
    m_install->setObjectName(QStringLiteral("installBrowser"));
    m_install->setProperty("kvButton", QStringLiteral("tonal"));
    m_install->setAutoDefault(false);
    // Stays hidden until a check has found the node program; showState() brings it up.
    m_install->hide();
    connect(m_install, &QPushButton::clicked, this, &BrowserSettings::install);
    m_statusRow = new SettingsRow(QStringLiteral("Checking…"), QString(), m_install);
    m_statusRow->setObjectName(QStringLiteral("browserStatus"));
    m_statusRow->subtitleLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_nodePath = new SettingsField(platform_text::nodePathHint());
    m_nodePath->setObjectName(QStringLiteral("nodePath"));
    auto *pathRow = new SettingsRow(QStringLiteral("Node.js path"), platform_text::nodePathSubtitle(), nullptr,
                                    fieldWithSave(m_nodePath, QStringLiteral("saveNodePath"), [this] { save(); }));

    m_logBox = new QPlainTextEdit;
    m_logBox->setObjectName(QStringLiteral("installLog"));
    m_logBox->setReadOnly(true);
    m_logBox->setFont(logFont());
    m_logBox->setMaximumHeight(160);
    m_logBox->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_logBox->hide();
    // HexArgb keeps the alpha of the border colour, which the plain name() would drop.
    followTheme(m_logBox, [box = m_logBox] {
        box->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 8px; padding: 6px; }")
                               .arg(KvTheme::kv().border.name(QColor::HexArgb)));
    });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new SettingsGroup(QStringLiteral("Browser snapshot"), {m_statusRow, pathRow}, m_refresh));
    layout->addWidget(m_logBox);

    // The settings may load after this widget is built, so fill runs both now and on each change.
    // The first non-empty map wins: later changes are ignored, so they cannot overwrite what the
    // user is typing. An empty map counts as not loaded yet.
    const auto fill = [this](const AsyncValue<SettingsMap> &v) {
        const SettingsMap map = v.valueOr({});
        if (m_pathFilled || map.isEmpty())
            return;
        m_pathFilled = true;
        m_nodePath->setText(map.value(QStringLiteral("browser.nodePath")));
    };
    settingsMapProvider.listen(this, fill);
    fill(settingsMapProvider.read());
    showState();
    refresh();
}

void BrowserSettings::showState()
{
    m_refresh->setEnabled(!m_installing);
    if (!m_status) {
        m_statusRow->titleLabel()->setText(QStringLiteral("Checking…"));
        m_install->hide();
    } else {
        const SidecarStatus &s = *m_status;
        // With node, the script and Playwright present but no Chromium, complete is false: the
        // title reads "Not installed" and the button offers the full install. Without node the
        // title is the same, but the button is hidden.
        const bool complete = s.scriptPresent && s.playwrightInstalled && s.chromiumPresent;
        m_statusRow->titleLabel()->setText(s.nodePath && complete ? QStringLiteral("Installed")
                                                                  : QStringLiteral("Not installed"));
        m_statusRow->setSubtitle(s.summary() + QLatin1Char('\n') + s.root);
        m_install->setVisible(s.nodePath.has_value());
        m_install->setEnabled(!m_installing);
        m_install->setText(m_installing ? QStringLiteral("Installing…")
                           : complete   ? QStringLiteral("Reinstall")
                                        : QStringLiteral("Install Playwright + Chromium"));
    }
    m_logBox->setVisible(!m_log.isEmpty());
    // Setting the text puts the cursor back at the start, so it is moved to the end to keep the
    // newest line in view.
    m_logBox->setPlainText(m_log.join(QLatin1Char('\n')));
    m_logBox->moveCursor(QTextCursor::End);
}

// A failed check leaves m_status alone, so before the first good one the row stays at "Checking…".
void BrowserSettings::refresh()
{
    QCoro::connect(BrowserSetup::status(m_sidecar), this, [this](const std::optional<SidecarStatus> &status) {
        if (!status)
            return; // the last status stays
        m_status = status;
        showState();
    });
}

void BrowserSettings::save()
{
    const QString path = m_nodePath->text().trimmed();
    QCoro::connect(BrowserSetup::saveNodePath(path), this, [this, path] {
        // Reached after a failed write too, since saveNodePath() catches the exception. The
        // sidecar gets the new path before refresh() starts the next check, and may itself have
        // gone while the write ran.
        if (m_sidecar)
            m_sidecar->configuredNodePath = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        refresh();
    });
}

void BrowserSettings::addLogLine(const QString &line)
{
    m_log.append(line);
    // With kLogLines at 40, the 41st line pushes out the first. This also bounds the work of
    // showState(), which rewrites the whole box for each line.
    while (m_log.size() > kLogLines)
        m_log.removeFirst();
    showState();
}

void BrowserSettings::install()
{
    if (!m_sidecar || m_installing)
        return;
    // Set before begin(), which runs the coroutine up to its first wait and may emit signals
    // before it returns.
    m_installing = true;
    m_log.clear();
    showState();
    auto *run = new BrowserInstall(m_sidecar);
    connect(run, &BrowserInstall::line, this, &BrowserSettings::addLogLine);
    // Also sent after a failed install, so the buttons are enabled again; the error text is then
    // the last log line.
    connect(run, &BrowserInstall::finished, this, [this] {
        m_installing = false;
        showState();
        refresh();
    });
    run->begin();
}

// The constant exists so that the registration runs during static initialisation. The section is
// built without a sidecar and so uses the shared one.
static const bool kvBrowserSection = registerToolsSection(ToolsSection::browser, [] { return new BrowserSettings; });

} // namespace kv
