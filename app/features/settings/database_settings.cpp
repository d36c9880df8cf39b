/*
 * Shows the stored database connections as rows with Test, Edit and Delete buttons, and offers to
 * take one over from a project's .env. User actions go to DatabaseConnections or the editor, and
 * the rows are redrawn by refresh(), which runs whenever the settings map or the active project
 * changes. Rows are cached by connection id and reused, so refresh() only adds, updates, reorders
 * or drops them. A running test sets m_busy, which refresh() turns into disabled buttons. The
 * section registers itself at load time, so no code here creates the widget directly.
 */
#include "features/settings/database_settings.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/settings/connection_editor.h"
#include "features/settings/database_connections.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "tools/state/active_project.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

namespace kv {

namespace {

QPushButton *smallButton(const QString &text, const QString &name, bool danger = false)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    // The variant is carried as a dynamic property, next to the object name that identifies the
    // single button.
    b->setProperty("kvButton", danger ? QStringLiteral("danger") : QStringLiteral("text"));
    b->setFont(kvFont(12, QFont::Medium));
    // Inside a dialog, Qt makes push buttons auto-default, and Enter could then press one of
    // these.
    b->setAutoDefault(false);
    return b;
}

// The path is cleaned first because fileName() is empty after a trailing slash: "/work/shop/"
// becomes "/work/shop" and then "shop".
QString folderName(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

// "Use the connection from .env?": true only from "Save connection".
DialogCard *envQuestion(const DatabaseSettings::EnvProposalText &proposal)
{
    // Only lays out what proposalText() has worked out; the card makes no decision of its own
    // about the file.
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("envQuestion"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("Use the connection from .env?"));
    title->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(title);
    auto *text = new QLabel(proposal.text);
    text->setObjectName(QStringLiteral("envText"));
    text->setWordWrap(true);
    text->setFixedWidth(420);
    themeText(text, &KvColors::textBody);
    layout->addWidget(text);
    // The warning label exists only when there is something to warn about, so no empty gap is left
    // in the card.
    if (proposal.warning) {
        auto *warning = new QLabel(*proposal.warning);
        warning->setObjectName(QStringLiteral("envWarning"));
        warning->setWordWrap(true);
        warning->setFixedWidth(420);
        themeText(warning, &KvColors::warn);
        layout->addWidget(warning);
    }
    addQuestionButtons(layout, card, QStringLiteral("Save connection"), QStringLiteral("saveConnection"), QStringLiteral("filled"));
    return card;
}

} // namespace

// Kept free of widgets, so the wording and the outside-the-project check can be used without
// opening a dialog.
DatabaseSettings::EnvProposalText DatabaseSettings::proposalText(const DbConnectionConfig &config,
                                                                 const QString &projectRoot)
{
    EnvProposalText out;
    out.text = config.summary();
    if (config.driver == QLatin1String("sqlite")) {
        // The db tools write to this file, so say which file it is and whether it is the project's.
        const QString file = config.resolvedFile(projectRoot).value_or(config.file.value_or(QString()));
        // Both paths are made absolute and cleaned before they are compared. Otherwise
        // "/work/shop/../other.db" would seem to lie inside "/work/shop", while cleaned it is
        // "/work/other.db".
        const QString resolved = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
        const QString root = QDir::cleanPath(QFileInfo(projectRoot).absoluteFilePath());
        out.text += QStringLiteral("\nFile: ") + resolved;
        // The added slash makes the comparison stop at a folder boundary: "/work/shop2/a.db"
        // starts with "/work/shop" but not with "/work/shop/".
        if (!resolved.startsWith(root + QLatin1Char('/')))
            out.warning = QStringLiteral("This file lies outside the project folder ") + root
                + QStringLiteral("; the database tools can change it.");
    }
    out.text += QStringLiteral("\n\nThe password is stored in the ") + platform_text::keychain()
        + QStringLiteral(", never in settings or in chat context.");
    return out;
}

// The group, its fixed rows and the status label are built first, because the refresh() at the end
// and the two listeners use them without checks.
DatabaseSettings::DatabaseSettings(QWidget *parent) : QWidget(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(6);

    auto *header = new QWidget;
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(4);
    m_detect = smallButton(QStringLiteral("Detect from .env"), QStringLiteral("detectEnv"));
    connect(m_detect, &QPushButton::clicked, this, &DatabaseSettings::detectFromEnv);
    headerLayout->addWidget(m_detect);
    m_add = smallButton(QStringLiteral("Add…"), QStringLiteral("addConnection"));
    // An empty optional tells the editor that this is a new connection.
    connect(m_add, &QPushButton::clicked, this, [this] { editConnection(std::nullopt); });
    headerLayout->addWidget(m_add);

    m_group = new SettingsGroup(QStringLiteral("Database"), {}, header);
    m_group->setObjectName(QStringLiteral("databaseGroup"));
    m_none = new SettingsRow(QStringLiteral("No connections"),
                             QStringLiteral("Add one, or open a Laravel project chat and use \"Detect from "
                                            ".env\". Passwords go to the ")
                                 + platform_text::keychainShort() + QStringLiteral("."));
    // Must stay the first row even while hidden, since refresh() counts the connection rows from
    // index 1.
    m_group->addRow(m_none);
    m_destructive = new ToggleSwitch;
    m_destructive->setObjectName(QStringLiteral("dbDestructive"));
    connect(m_destructive, &ToggleSwitch::clicked, this, [](bool on) {
        writeSetting(DbKeys::destructive, on ? QStringLiteral("1") : QStringLiteral("0"));
    });
    // Added after the placeholder row; connections are inserted between the two, so this switch
    // stays last.
    m_group->addRow(new SettingsRow(QStringLiteral("Allow destructive SQL"),
                                    QStringLiteral("Lets db_execute run DROP DATABASE and TRUNCATE (still confirmed each "
                                                   "time)."),
                                    m_destructive));
    m_layout->addWidget(m_group);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("dbStatus"));
    m_status->setWordWrap(true);
    m_status->setFont(kvFont(11.5));
    // Hidden until setStatus() has something to show, so the empty label takes up no space.
    m_status->hide();
    m_layout->addWidget(m_status);

    // Both sources lead to the same full refresh: the map supplies the connections and the switch,
    // the active project decides whether detection is offered.
    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    activeProjectRootProvider.listen(this, [this](const auto &) { refresh(); });
    refresh();
}

QString DatabaseSettings::status() const
{
    return m_statusText.value_or(QString());
}

// Passing no text hides the line again.
void DatabaseSettings::setStatus(std::optional<QString> text)
{
    m_statusText = std::move(text);
    m_status->setVisible(m_statusText.has_value());
    m_status->setText(m_statusText.value_or(QString()));
    // The colour is derived from the wording, so the texts built elsewhere matter here: "shop:
    // connected, 12 tables." and "Saved shop." count as good. Rewording either of them means
    // changing this test too. Progress such as "Testing shop…" matches neither and gets the
    // warning colour.
    const bool good = m_statusText && (m_statusText->contains(QLatin1String("connected"))
                                       || m_statusText->startsWith(QLatin1String("Saved")));
    themeText(m_status, good ? &KvColors::ok : &KvColors::warn);
}

// Returns the cached row for the id, or builds one with empty texts that refresh() fills in. The
// buttons are therefore connected once per row, not once per refresh.
SettingsRow *DatabaseSettings::connectionRow(const QString &id)
{
    if (SettingsRow *row = m_rows.value(id))
        return row;
    auto *buttons = new QWidget;
    auto *line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    // The id is part of each object name, so the same button can be told apart from row to row.
    auto *test = smallButton(QStringLiteral("Test"), QStringLiteral("test:") + id);
    auto *edit = smallButton(QStringLiteral("Edit"), QStringLiteral("edit:") + id);
    auto *remove = smallButton(QStringLiteral("Delete"), QStringLiteral("delete:") + id, true);
    for (QPushButton *b : {test, edit, remove})
        line->addWidget(b);
    // The row outlives edits of its connection: each button acts on what is stored at the click.
    const auto stored = [id]() -> std::optional<DbConnectionConfig> {
        // Looks the id up in the current list and returns a copy. If the connection has been
        // removed meanwhile the result is empty and the click does nothing.
        for (const DbConnectionConfig &c : DatabaseConnections::stored()) {
            if (c.id == id)
                return c;
        }
        return std::nullopt;
    };
    connect(test, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            testConnection(*c);
    });
    connect(edit, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            editConnection(*c);
    });
    connect(remove, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            deleteConnection(*c);
    });
    auto *row = new SettingsRow(QString(), QString(), buttons);
    row->setObjectName(QStringLiteral("connection:") + id);
    m_rows.insert(id, row);
    return row;
}

// Brings the widgets in line with the stored list in three steps: the header and placeholder, then
// one row per connection, then removal of rows whose id is gone. It can be called at any time and
// as often as needed.
void DatabaseSettings::refresh()
{
    if (!activeProjectRootProvider.read().hasData())
        return; // the open folder is being looked up again: keep what is shown
    // Remembered for later clicks: testing, editing and detection all use the project seen at the
    // last refresh.
    m_project = activeProjectRootProvider.read().valueOr(std::nullopt);
    const SettingsMap map = settingsMapProvider.read().valueOr({});
    const QList<DbConnectionConfig> list = DbConnectionConfig::listFrom(map);

    // Rows are updated where they stand, so a control keeps the keyboard focus across its own write.
    m_detect->setVisible(m_project.has_value());
    m_detect->setEnabled(!m_busy);
    m_add->setEnabled(!m_busy);
    m_none->setVisible(list.isEmpty());
    // Collects the ids in the current list; a cached row not in it is dropped below.
    QSet<QString> kept;
    for (int i = 0; i < list.size(); ++i) {
        const DbConnectionConfig &c = list.at(i);
        kept.insert(c.id);
        SettingsRow *row = connectionRow(c.id);
        // A connection without a project path applies everywhere and says so; otherwise just the
        // folder's name is shown, for example " · shop".
        const QString where = c.projectPath ? QStringLiteral(" · ") + folderName(*c.projectPath)
                                            : QStringLiteral(" · all projects");
        row->titleLabel()->setText(c.name);
        row->setSubtitle(c.summary() + where);
        // Done for every row on each pass, because connectionRow() creates buttons enabled and a
        // row may first appear while a test is running.
        for (QPushButton *b : row->findChildren<QPushButton *>())
            b->setEnabled(!m_busy);
        m_group->insertRow(1 + i, row); // after the "No connections" row, in list order
    }
    // Removes while iterating, so the loop advances either by hand or with the iterator that
    // erase() returns; the erased one must not be used again.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (kept.contains(it.key())) {
            ++it;
            continue;
        }
        // A row's own handler may be running.
        it.value()->hide();
        // Detaching takes the row out of the group now, while deleteLater() puts off the
        // destruction until control is back in the event loop.
        it.value()->setParent(nullptr);
        it.value()->deleteLater();
        it = m_rows.erase(it);
    }
    // Only the exact text "1" switches this on; a missing or different value means off.
    m_destructive->setChecked(map.value(DbKeys::destructive) == QLatin1String("1"));
    m_group->box()->update();
}

// The editor returns the edited connection, or nothing when there is nothing to save. The new list
// is not drawn here; that is left to the settings listener.
void DatabaseSettings::editConnection(std::optional<DbConnectionConfig> config)
{
    QCoro::connect(ConnectionEditor::edit(this, config, m_project), this,
                   [](const std::optional<DbConnectionConfig> &saved) {
                       if (saved)
                           (void)DatabaseConnections::save(*saved);
                   });
}

// The task is left to run by itself. The row disappears when refresh() next sees a list without
// this id.
void DatabaseSettings::deleteConnection(DbConnectionConfig config)
{
    (void)DatabaseConnections::remove(std::move(config));
}

void DatabaseSettings::testConnection(DbConnectionConfig config)
{
    // Set before refresh() so that this pass disables the buttons, which keeps a second test from
    // being started while one runs.
    m_busy = true;
    setStatus(QStringLiteral("Testing ") + config.name + QStringLiteral("…"));
    refresh();
    QCoro::connect(DatabaseConnections::test(config, m_project), this, [this](const QString &status) {
        // Cleared before refresh(), which would otherwise leave the buttons disabled. Since test()
        // reports ordinary failures as text, this point is reached after a failed connection as
        // well.
        m_busy = false;
        setStatus(status);
        refresh();
    });
}

// Goes through reading .env, asking the user and storing, and each step starts only from the
// callback of the one before.
void DatabaseSettings::detectFromEnv()
{
    if (!m_project)
        return;
    // A copy, because m_project may change to another folder while the file is read or the
    // question is open.
    const QString root = *m_project;
    QCoro::connect(DatabaseConnections::detect(root), this, [this, root](const DatabaseConnections::EnvDetection &env) {
        if (!env.readable)
            return; // an unreadable .env ends here without a message
        if (!env.found) {
            setStatus(QStringLiteral("No DB_CONNECTION in ") + root + QStringLiteral("/.env"));
            return;
        }
        // Copied out of the callback's argument, since the answer arrives after that argument is
        // gone.
        const DetectedDbConnection found = *env.found;
        QCoro::connect(DialogHost::of(this)->open(envQuestion(proposalText(found.config, root))), this,
                       [this, found](const QVariant &answer) {
                           // Closing the question without a choice may give a value that is not a
                           // bool; that counts as a refusal and nothing is stored.
                           if (answer.metaType() != QMetaType::fromType<bool>() || !answer.toBool())
                               return;
                           QCoro::connect(DatabaseConnections::adopt(found), this, [this, found](bool saved) {
                               if (saved)
                                   setStatus(QStringLiteral("Saved ") + found.config.name + QStringLiteral("."));
                           });
                       });
    });
}

// The variable exists so that its initialiser runs during static initialisation and registers the
// section. The lambda creates a new widget on each call, so none is built before one is asked for.
static const bool kvDatabaseSection =
    registerToolsSection(ToolsSection::databaseConnections, [] { return new DatabaseSettings; });

} // namespace kv
