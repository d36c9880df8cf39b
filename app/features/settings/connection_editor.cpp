/*
 * Builds the dialog for one SQL connection and turns its fields back into a DbConnectionConfig.
 * edit() opens it and waits for the answer; save() takes the config from result(), stores a typed
 * password, and then finishes with the config, while Cancel finishes with no value. showDriver()
 * keeps m_driver, the driver box and the visible rows in step, and result() goes by m_driver.
 * Hidden fields keep their text, so switching drivers back and forth loses nothing.
 */
#include "features/settings/connection_editor.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/settings/database_connections.h"
#include "features/settings/settings_controls.h"
#include "ui/theme.h"
#include "data/row_id.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

QWidget *fieldRow(const QString &label, QWidget *field)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *caption = new QLabel(label);
    // The fixed width lines up the fields of all rows built here.
    caption->setFixedWidth(90);
    caption->setFont(kvFont(12.5));
    themeText(caption, &KvColors::textMuted);
    layout->addWidget(caption);
    layout->addWidget(field, 1);
    return row;
}

QString folderName(const QString &path)
{
    // cleanPath() drops a trailing slash, without which fileName() would be empty: "/work/shop/"
    // gives "shop".
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

} // namespace

ConnectionEditor::ConnectionEditor(std::optional<DbConnectionConfig> editing, std::optional<QString> projectRoot,
                                   QWidget *parent)
    : DialogCard(parent), m_editing(std::move(editing))
{
    setObjectName(QStringLiteral("connectionEditor"));
    const DbConnectionConfig start = m_editing.value_or(DbConnectionConfig{});
    m_driver = m_editing ? start.driver : QStringLiteral("mysql");
    // The box speaks of the connection's own folder, so saving never moves or widens a binding
    // the user did not touch.
    m_boxFolder = m_editing && start.projectPath ? start.projectPath : projectRoot;
    // A new connection starts ticked when a project is open. An existing one without a folder
    // starts unticked even then, so saving it leaves it available everywhere.
    const bool ticked = m_editing ? start.projectPath.has_value() : projectRoot.has_value();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    auto *title = new QLabel(m_editing ? QStringLiteral("Edit ") + start.name : QStringLiteral("Add database connection"));
    title->setObjectName(QStringLiteral("editorTitle"));
    title->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(title);

    m_select = new SettingsSelect(m_driver,
                                  {{QStringLiteral("mysql"), QStringLiteral("MySQL / MariaDB")},
                                   {QStringLiteral("postgres"), QStringLiteral("PostgreSQL")},
                                   {QStringLiteral("sqlite"), QStringLiteral("SQLite")}},
                                  [this](const QVariant &v) { showDriver(v.toString()); });
    m_select->setObjectName(QStringLiteral("driver"));
    auto *driverRow = new QHBoxLayout;
    auto *driverLabel = new QLabel(QStringLiteral("Driver"));
    driverLabel->setFont(kvFont(12.5));
    driverRow->addWidget(driverLabel);
    driverRow->addStretch(1);
    driverRow->addWidget(m_select);
    layout->addLayout(driverRow);

    const auto field = [](const char *name, const QString &text, const QString &hint = {}, bool obscure = false) {
        auto *f = new SettingsField(hint, {}, obscure);
        f->setObjectName(QString::fromLatin1(name));
        f->setText(text);
        return f;
    };
    m_name = field("name", start.name, QStringLiteral("shown to the model"));
    // Filled in for server drivers too, because the row appears as soon as SQLite is picked;
    // result() takes it over for SQLite alone.
    m_file = field("file", start.file.value_or(QStringLiteral("database/database.sqlite")),
                   QStringLiteral("path, relative to the project"));
    m_host = field("host", m_editing ? start.host : QStringLiteral("127.0.0.1"));
    m_port = field("port", start.port ? QString::number(*start.port) : QString());
    m_database = field("database", start.database);
    m_user = field("user", start.user);
    // Starts empty even when editing, because save() reads an empty field as "no change".
    m_password = field("password", QString(), m_editing ? QStringLiteral("unchanged unless typed") : QString(), true);

    layout->addWidget(fieldRow(QStringLiteral("Name"), m_name));
    m_fileRow = fieldRow(QStringLiteral("File"), m_file);
    layout->addWidget(m_fileRow);
    m_serverRows = {fieldRow(QStringLiteral("Host"), m_host), fieldRow(QStringLiteral("Port"), m_port),
                    fieldRow(QStringLiteral("Database"), m_database), fieldRow(QStringLiteral("User"), m_user),
                    fieldRow(QStringLiteral("Password"), m_password)};
    for (QWidget *row : m_serverRows)
        layout->addWidget(row);

    // With no folder to offer there is no box and m_onlyHere stays null, which result() has to
    // check.
    if (m_boxFolder) {
        m_onlyHere = new QCheckBox(QStringLiteral("Only for ") + folderName(*m_boxFolder));
        m_onlyHere->setObjectName(QStringLiteral("onlyForProject"));
        m_onlyHere->setChecked(ticked);
        layout->addWidget(m_onlyHere);
    }
    layout->addWidget(settingsNote(QStringLiteral("The password is kept in the ") + platform_text::keychain()
                                       + QStringLiteral("."),
                                   11.5, true));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("kvButton", QStringLiteral("text"));
    cancel->setAutoDefault(false);
    auto *saveButton = new QPushButton(QStringLiteral("Save"));
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setProperty("kvButton", QStringLiteral("filled"));
    saveButton->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(saveButton, &QPushButton::clicked, this, &ConnectionEditor::save);

    // 460 for the content plus the left and right margins of 24 each, 508 in all.
    setFixedWidth(460 + 48);
    // Comes last because showDriver() uses the rows, the port field and the driver box created
    // above.
    showDriver(m_driver);
}

void ConnectionEditor::showDriver(const QString &driver)
{
    m_driver = driver;
    m_select->setValue(driver);
    const bool sqlite = driver == QLatin1String("sqlite");
    m_fileRow->setVisible(sqlite);
    for (QWidget *row : m_serverRows)
        row->setVisible(!sqlite);
    // The usual port is just a hint: an empty field leaves the port unset in result() and does not
    // store 3306 or 5432.
    m_port->setPlaceholderText(driver == QLatin1String("postgres") ? QStringLiteral("5432") : QStringLiteral("3306"));
    // Showing or hiding the five server rows changes the needed height, so the dialog is fitted
    // again.
    adjustSize();
}

DbConnectionConfig ConnectionEditor::result() const
{
    DbConnectionConfig c;
    // For a new connection each call makes another id. save() therefore calls result() once and
    // uses that config for both the password and the answer; a second call would leave the
    // password under an id that no connection has.
    c.id = m_editing ? m_editing->id : newRowId();
    c.driver = m_driver;
    c.name = m_name->text().trimmed();
    // An empty name falls back to the database and then to the driver: with database "shop" it
    // becomes "shop", and with both fields empty it becomes, say, "sqlite".
    if (c.name.isEmpty())
        c.name = m_database->text().trimmed();
    if (c.name.isEmpty())
        c.name = m_driver;
    c.host = m_host->text().trimmed();
    if (c.host.isEmpty())
        c.host = QStringLiteral("127.0.0.1");
    bool ok = false;
    // "3307" sets the port to 3307; an empty field or "abc" fails to parse and leaves it unset.
    const int port = m_port->text().trimmed().toInt(&ok);
    if (ok)
        c.port = port;
    c.database = m_database->text().trimmed();
    c.user = m_user->text().trimmed();
    // Uses the folder named on the box, which for an edited connection may differ from the open
    // project. Unticked, the config carries no folder.
    if (m_onlyHere && m_onlyHere->isChecked())
        c.projectPath = m_boxFolder;
    if (m_driver == QLatin1String("sqlite"))
        c.file = m_file->text().trimmed();
    return c;
}

void ConnectionEditor::save()
{
    const DbConnectionConfig c = result();
    // Stored as typed: spaces may be part of a password. An empty field keeps the stored one.
    const QString password = m_password->text();
    // A password typed before switching to SQLite is ignored here, as its row is hidden.
    if (c.driver == QLatin1String("sqlite") || password.isEmpty()) {
        finish(QVariant::fromValue(c));
        return;
    }
    // The config is handed over after the keyring has accepted the password, so the caller does
    // not store a connection whose typed password was lost. If the dialog is destroyed meanwhile,
    // this callback does not run.
    QCoro::connect(DatabaseConnections::storePassword(c.id, password), this, [this, c](bool stored) {
        if (stored) // else the dialog stays open
            finish(QVariant::fromValue(c));
    });
}

QCoro::Task<std::optional<DbConnectionConfig>> ConnectionEditor::edit(QWidget *context,
                                                                      std::optional<DbConnectionConfig> editing,
                                                                      std::optional<QString> projectRoot)
{
    const QVariant answer = co_await DialogHost::of(context)->open(new ConnectionEditor(editing, projectRoot));
    // Anything that holds no config, such as the answer after Cancel, counts as cancelled.
    if (!answer.canConvert<DbConnectionConfig>() || answer.isNull())
        co_return std::nullopt;
    co_return answer.value<DbConnectionConfig>();
}

} // namespace kv
