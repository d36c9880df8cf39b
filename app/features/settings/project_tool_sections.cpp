/*
 * Provides two settings groups, for the test runner and for Docker, whose values mostly belong to
 * the project folder that is open. Both listen to the settings map and to the active project root,
 * and either change leads to refresh(). Each remembers in m_filledFor which folder its text field
 * was filled for: the field is refilled only when another folder opens, and saving uses the key of
 * that remembered folder. The static constants at the end register a factory for each group with
 * the tools page.
 */
#include "features/settings/project_tool_sections.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/settings/settings_controls.h"
#include "features/settings/test_runner_detection.h"
#include "features/settings/settings_dialog.h"
#include "tools/state/active_project.h"
#include "tools/docker/docker_tool.h"
#include "tools/test_runner/test_runner_tool.h"
#include "ui/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// Serves both as the list of choices, in this order, and as the check on a stored value in
// refresh().
const QStringList kFrameworks = {QStringLiteral("auto"),  QStringLiteral("pest"),   QStringLiteral("phpunit"),
                                 QStringLiteral("flutter"), QStringLiteral("jest"), QStringLiteral("vitest"),
                                 QStringLiteral("pytest"), QStringLiteral("custom")};

// The path is made absolute because it becomes part of settings keys and is compared with
// m_filledFor; a relative spelling would look like another folder. No open project, or a root not
// yet known, gives nullopt.
std::optional<QString> openFolder()
{
    std::optional<QString> root = activeProjectRootProvider.read().valueOr(std::nullopt);
    if (root)
        root = QFileInfo(*root).absoluteFilePath();
    return root;
}

// cleanPath() drops a trailing slash first: "/work/app/" gives "app", whereas fileName() on the
// raw path would give an empty string.
QString folderName(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

} // namespace

// The box is returned without a parent, so the caller has to put it in a layout or row. It is also
// the context of both connections, which end with it; whatever onSave captures must live at least
// as long.
QWidget *fieldWithSave(SettingsField *field, const QString &buttonName, std::function<void()> onSave)
{
    auto *box = new QWidget;
    auto *line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(field, 1);
    auto *save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(buttonName);
    save->setProperty("kvButton", QStringLiteral("text"));
    save->setFont(kvFont(12, QFont::Medium));
    // In a dialog, push buttons are auto-default and can be pressed by Enter. Enter is already
    // handled by returnPressed below, so this button stays out of it.
    save->setAutoDefault(false);
    line->addWidget(save);
    QObject::connect(save, &QPushButton::clicked, box, onSave);
    QObject::connect(field, &QLineEdit::returnPressed, box, onSave);
    return box;
}

void writeOrRemoveSetting(const QString &key, const QString &text)
{
    // Text of spaces alone counts as empty and removes the key, while "  make test " is stored as
    // "make test".
    const QString value = text.trimmed();
    if (value.isEmpty())
        removeSetting(key);
    else
        writeSetting(key, value);
}

TestRunnerSettings::TestRunnerSettings(QWidget *parent) : QWidget(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_command = new SettingsField(QStringLiteral("e.g. make test  or  ./vendor/bin/sail test"));
    m_command->setObjectName(QStringLiteral("testCommand"));
    m_noProject = new SettingsRow(QStringLiteral("No project"),
                                  QStringLiteral("Open a chat with a project folder to set its test command."));
    SettingsSelect::Labels labels;
    for (const QString &f : kFrameworks)
        labels.append({f, f == QLatin1String("auto") ? QStringLiteral("Auto-detect") : f});
    m_framework = new SettingsSelect(QStringLiteral("auto"), labels, [this](const QVariant &v) {
        // Without a folder there is no key to write under.
        if (!m_filledFor)
            return;
        const QString key = TestRunnerKeys::framework(*m_filledFor);
        // The automatic choice is stored as the absence of the key, and refresh() reads a missing
        // key back as "auto".
        if (v.toString() == QLatin1String("auto"))
            removeSetting(key);
        else
            writeSetting(key, v.toString());
    });
    m_framework->setObjectName(QStringLiteral("testFramework"));
    m_frameworkRow = new SettingsRow(QStringLiteral("Framework"), QString(), m_framework);
    m_frameworkRow->setObjectName(QStringLiteral("frameworkRow"));
    m_commandRow = new SettingsRow(
        QStringLiteral("Custom command"),
        QStringLiteral("Used by framework \"custom\", or when nothing is detected. Runs in the project folder; the "
                       "filter is passed as $1."),
        nullptr, fieldWithSave(m_command, QStringLiteral("saveTestCommand"), [this] { saveCommand(); }));
    m_layout->addWidget(new SettingsGroup(QStringLiteral("Test runner"), {m_noProject, m_frameworkRow, m_commandRow}));
    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    activeProjectRootProvider.listen(this, [this](const auto &) { refresh(); });
    refresh();
}

void TestRunnerSettings::saveCommand()
{
    // The key comes from the folder the field was filled for, not from a fresh look at the open
    // project, so text typed for one folder is not stored under another.
    if (m_filledFor)
        writeOrRemoveSetting(TestRunnerKeys::command(*m_filledFor), m_command->text());
}

void TestRunnerSettings::detect(const QString &folder)
{
    // The answer arrives later and may be for a folder that is no longer current. If /a is being
    // examined when /b opens, m_filledFor is already /b and the result for /a is dropped.
    QCoro::connect(detectTestRunner(folder), this, [this, folder](const TestRunnerDetection &detection) {
        // A failed look leaves what was shown.
        if (!detection.looked || m_filledFor != folder)
            return;
        m_detected = detection.found;
        refresh();
    });
}

void TestRunnerSettings::refresh()
{
    // While the open folder is looked up again (after any settings write) the rows stay as they are;
    // hiding them would take the focus from the field being typed in.
    if (!activeProjectRootProvider.read().hasData())
        return;
    const std::optional<QString> folder = openFolder();
    const SettingsMap map = settingsMapProvider.read().valueOr({});
    // Runs once per change of folder; other refreshes skip it and so leave half-typed text alone.
    // m_filledFor must be set before detect(), whose callback compares against it. The old
    // detection is cleared so that it is not shown under the new folder's name.
    if (folder && folder != m_filledFor) {
        m_filledFor = folder;
        m_detected.reset();
        m_command->setText(map.value(TestRunnerKeys::command(*folder)));
        detect(*folder);
    }
    // The rows stay and change in place: the field keeps its focus and text across its own write.
    m_noProject->setVisible(!folder);
    m_frameworkRow->setVisible(folder.has_value());
    m_commandRow->setVisible(folder.has_value());
    if (folder) {
        const QString stored = map.value(TestRunnerKeys::framework(*folder));
        // A stored name that is not in the list is shown as "auto", and "pest" is shown as "pest".
        // The setting itself is not altered here.
        m_framework->setValue(kFrameworks.contains(stored) && stored != QLatin1String("auto") ? stored
                                                                                            : QStringLiteral("auto"));
        m_frameworkRow->setSubtitle(QStringLiteral("Detected: ") + m_detected.value_or(QStringLiteral("none"))
                                    + QStringLiteral(" · ") + folderName(*folder));
    }
}

DockerSettings::DockerSettings(QWidget *parent) : QWidget(parent)
{
    m_compose = new SettingsField(QStringLiteral("/path/to/docker-compose.yml"));
    m_compose->setObjectName(QStringLiteral("composeFile"));
    m_socket = new SettingsField(platform_text::dockerSocketHint());
    m_socket->setObjectName(QStringLiteral("dockerSocket"));
    // The compose file is kept per folder, so it needs m_filledFor. The socket below has a single
    // key for all projects and can be saved with no folder open.
    m_composeBox = fieldWithSave(m_compose, QStringLiteral("saveComposeFile"), [this] {
        if (m_filledFor)
            writeOrRemoveSetting(DockerKeys::composeFile(*m_filledFor), m_compose->text());
    });
    auto *socketBox = fieldWithSave(m_socket, QStringLiteral("saveDockerSocket"),
                                    [this] { writeOrRemoveSetting(DockerKeys::socket(), m_socket->text()); });
    m_composeRow = new SettingsRow(QStringLiteral("Compose file"), QString(), nullptr, m_composeBox);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Docker"),
        {m_composeRow, new SettingsRow(QStringLiteral("Docker socket"), platform_text::dockerSocketSubtitle(), nullptr,
                                       socketBox)}));
    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    activeProjectRootProvider.listen(this, [this](const auto &) { refresh(); });
    refresh();
}

void DockerSettings::refresh()
{
    if (!activeProjectRootProvider.read().hasData())
        return; // the open folder is being looked up again: keep what is shown
    const AsyncValue<SettingsMap> settings = settingsMapProvider.read();
    const SettingsMap map = settings.valueOr({});
    // The socket field is filled once, from the first map that has entries. An empty map may just
    // mean the settings are not loaded yet, so it does not use up that one fill. Later refreshes
    // leave the user's text as it is.
    if (!m_socketFilled && !map.isEmpty()) {
        m_socketFilled = true;
        m_socket->setText(map.value(DockerKeys::socket()));
    }
    const std::optional<QString> folder = openFolder();
    if (folder && folder != m_filledFor) {
        m_filledFor = folder;
        m_compose->setText(map.value(DockerKeys::composeFile(*folder)));
    }
    // Only the field is hidden without a folder. The row stays, and its subtitle then says what to
    // do.
    m_composeBox->setVisible(folder.has_value());
    m_composeRow->setSubtitle(folder ? QStringLiteral("Leave empty to use docker-compose.yml / compose.yml in ")
                                           + folderName(*folder) + QStringLiteral(".")
                                     : QStringLiteral("Open a chat with a project folder to set its compose file."));
}

// These constants exist for their initialisers, which register the factories during static
// initialisation. No widget is built at that point, only when a factory is called.
static const bool kvTestRunnerSection =
    registerToolsSection(ToolsSection::testRunner, [] { return new TestRunnerSettings; });
static const bool kvDockerSection = registerToolsSection(ToolsSection::docker, [] { return new DockerSettings; });

} // namespace kv
