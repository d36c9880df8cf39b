#include "features/settings/database_settings.h"

#include "core/platform/platform_text.h"
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "features/settings/connection_editor.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "tools/state/active_project.h"
#include "tools/state/tool_providers.h"
#include "tools/db/db_driver.h"
#include "tools/db/db_pool.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace kv {

namespace {

constexpr std::chrono::seconds kOpenLimit{15};

QPushButton *smallButton(const QString &text, const QString &name, bool danger = false)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kvButton", danger ? QStringLiteral("danger") : QStringLiteral("text"));
    b->setFont(kvFont(12, QFont::Medium));
    b->setAutoDefault(false);
    return b;
}

QString folderName(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

SettingsMap settingsNow()
{
    return settingsMapProvider.read().valueOr({});
}

// The open of one test, raced against its time limit; whichever comes first fires done.
struct TestOpen {
    std::shared_ptr<DbDriver> driver;
    std::exception_ptr error;
    bool finished = false;
    bool abandoned = false;
};

QCoro::Task<> openInto(std::shared_ptr<DbPool> pool, DbConnectionConfig config, QString password,
                       std::optional<QString> root, std::shared_ptr<TestOpen> state, QPointer<QTimer> done)
{
    try {
        state->driver = co_await pool->acquire(config, password, root);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    if (state->abandoned) {
        co_await pool->closeAll(); // the test gave up waiting; nothing of it stays open
        co_return;
    }
    if (done)
        done->start(0);
}

// "Use the connection from .env?": true only from "Save connection".
DialogCard *envQuestion(const DatabaseSettings::EnvProposalText &proposal)
{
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

DatabaseSettings::EnvProposalText DatabaseSettings::proposalText(const DbConnectionConfig &config,
                                                                 const QString &projectRoot)
{
    EnvProposalText out;
    out.text = config.summary();
    if (config.driver == QLatin1String("sqlite")) {
        // The db tools write to this file, so say which file it is and whether it is the project's.
        const QString file = config.resolvedFile(projectRoot).value_or(config.file.value_or(QString()));
        const QString resolved = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
        const QString root = QDir::cleanPath(QFileInfo(projectRoot).absoluteFilePath());
        out.text += QStringLiteral("\nFile: ") + resolved;
        if (!resolved.startsWith(root + QLatin1Char('/')))
            out.warning = QStringLiteral("This file lies outside the project folder ") + root
                + QStringLiteral("; the database tools can change it.");
    }
    out.text += QStringLiteral("\n\nThe password is stored in the ") + platform_text::keychain()
        + QStringLiteral(", never in settings or in chat context.");
    return out;
}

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
    connect(m_detect, &QPushButton::clicked, this, [this] { (void)detectFromEnv(); });
    headerLayout->addWidget(m_detect);
    m_add = smallButton(QStringLiteral("Add…"), QStringLiteral("addConnection"));
    connect(m_add, &QPushButton::clicked, this, [this] { (void)editConnection(std::nullopt); });
    headerLayout->addWidget(m_add);

    m_group = new SettingsGroup(QStringLiteral("Database"), {}, header);
    m_group->setObjectName(QStringLiteral("databaseGroup"));
    m_none = new SettingsRow(QStringLiteral("No connections"),
                             QStringLiteral("Add one, or open a Laravel project chat and use \"Detect from "
                                            ".env\". Passwords go to the ")
                                 + platform_text::keychainShort() + QStringLiteral("."));
    m_group->addRow(m_none);
    m_destructive = new ToggleSwitch;
    m_destructive->setObjectName(QStringLiteral("dbDestructive"));
    connect(m_destructive, &ToggleSwitch::clicked, this, [](bool on) {
        writeSetting(DbKeys::destructive, on ? QStringLiteral("1") : QStringLiteral("0"));
    });
    m_group->addRow(new SettingsRow(QStringLiteral("Allow destructive SQL"),
                                    QStringLiteral("Lets db_execute run DROP DATABASE and TRUNCATE (still confirmed each "
                                                   "time)."),
                                    m_destructive));
    m_layout->addWidget(m_group);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("dbStatus"));
    m_status->setWordWrap(true);
    m_status->setFont(kvFont(11.5));
    m_status->hide();
    m_layout->addWidget(m_status);

    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    activeProjectRootProvider.listen(this, [this](const auto &) { refresh(); });
    refresh();
}

QString DatabaseSettings::status() const
{
    return m_statusText.value_or(QString());
}

void DatabaseSettings::setStatus(std::optional<QString> text)
{
    m_statusText = std::move(text);
    m_status->setVisible(m_statusText.has_value());
    m_status->setText(m_statusText.value_or(QString()));
    const bool good = m_statusText && (m_statusText->contains(QLatin1String("connected"))
                                       || m_statusText->startsWith(QLatin1String("Saved")));
    themeText(m_status, good ? &KvColors::ok : &KvColors::warn);
}

SettingsRow *DatabaseSettings::connectionRow(const QString &id)
{
    if (SettingsRow *row = m_rows.value(id))
        return row;
    auto *buttons = new QWidget;
    auto *line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    auto *test = smallButton(QStringLiteral("Test"), QStringLiteral("test:") + id);
    auto *edit = smallButton(QStringLiteral("Edit"), QStringLiteral("edit:") + id);
    auto *remove = smallButton(QStringLiteral("Delete"), QStringLiteral("delete:") + id, true);
    for (QPushButton *b : {test, edit, remove})
        line->addWidget(b);
    // The row outlives edits of its connection: each button acts on what is stored at the click.
    const auto stored = [id]() -> std::optional<DbConnectionConfig> {
        for (const DbConnectionConfig &c : DbConnectionConfig::listFrom(settingsNow())) {
            if (c.id == id)
                return c;
        }
        return std::nullopt;
    };
    connect(test, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            (void)testConnection(*c);
    });
    connect(edit, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            (void)editConnection(*c);
    });
    connect(remove, &QPushButton::clicked, this, [this, stored] {
        if (const auto c = stored())
            (void)deleteConnection(*c);
    });
    auto *row = new SettingsRow(QString(), QString(), buttons);
    row->setObjectName(QStringLiteral("connection:") + id);
    m_rows.insert(id, row);
    return row;
}

void DatabaseSettings::refresh()
{
    if (!activeProjectRootProvider.read().hasData())
        return; // the open folder is being looked up again: keep what is shown
    m_project = activeProjectRootProvider.read().valueOr(std::nullopt);
    const SettingsMap map = settingsNow();
    const QList<DbConnectionConfig> list = DbConnectionConfig::listFrom(map);

    // Rows are updated where they stand, so a control keeps the keyboard focus across its own write.
    m_detect->setVisible(m_project.has_value());
    m_detect->setEnabled(!m_busy);
    m_add->setEnabled(!m_busy);
    m_none->setVisible(list.isEmpty());
    QSet<QString> kept;
    for (int i = 0; i < list.size(); ++i) {
        const DbConnectionConfig &c = list.at(i);
        kept.insert(c.id);
        SettingsRow *row = connectionRow(c.id);
        const QString where = c.projectPath ? QStringLiteral(" · ") + folderName(*c.projectPath)
                                            : QStringLiteral(" · all projects");
        row->titleLabel()->setText(c.name);
        row->setSubtitle(c.summary() + where);
        for (QPushButton *b : row->findChildren<QPushButton *>())
            b->setEnabled(!m_busy);
        m_group->insertRow(1 + i, row); // after the "No connections" row, in list order
    }
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (kept.contains(it.key())) {
            ++it;
            continue;
        }
        // A row's own handler may be running.
        it.value()->hide();
        it.value()->setParent(nullptr);
        it.value()->deleteLater();
        it = m_rows.erase(it);
    }
    m_destructive->setChecked(map.value(DbKeys::destructive) == QLatin1String("1"));
    m_group->box()->update();
}

QCoro::Task<> DatabaseSettings::store(QList<DbConnectionConfig> list)
{
    try {
        co_await databaseProvider.read()->setSetting(DbKeys::connections, DbConnectionConfig::encodeList(list));
    } catch (const std::exception &) {
        co_return;
    }
    toolRegistryProvider.invalidate();
}

QCoro::Task<> DatabaseSettings::editConnection(std::optional<DbConnectionConfig> config)
{
    QPointer<DatabaseSettings> guard(this);
    const std::optional<DbConnectionConfig> saved = co_await ConnectionEditor::edit(this, config, m_project);
    if (!saved)
        co_return;
    QList<DbConnectionConfig> list = DbConnectionConfig::listFrom(settingsNow());
    list.removeIf([&](const DbConnectionConfig &c) { return c.id == saved->id; });
    list.append(*saved);
    co_await store(list);
    // No tool may go on using a session opened with the old host, database or user.
    co_await dbPool().releaseConnection(saved->id);
}

QCoro::Task<> DatabaseSettings::deleteConnection(DbConnectionConfig config)
{
    try {
        co_await secretStoreProvider.read()->remove(DbKeys::password(config.id));
    } catch (const std::exception &) {
        // a keyring that fails leaves the item; the connection still goes
    }
    QList<DbConnectionConfig> list = DbConnectionConfig::listFrom(settingsNow());
    list.removeIf([&](const DbConnectionConfig &c) { return c.id == config.id; });
    co_await store(list);
    co_await dbPool().releaseConnection(config.id);
}

QCoro::Task<> DatabaseSettings::testConnection(DbConnectionConfig config)
{
    QPointer<DatabaseSettings> guard(this);
    const std::optional<QString> root = m_project;
    m_busy = true;
    setStatus(QStringLiteral("Testing ") + config.name + QStringLiteral("…"));
    refresh();

    // A pool of its own, so the tools' sessions are not touched; always closed at the end.
    auto pool = std::make_shared<DbPool>(std::chrono::seconds(1));
    QString password;
    if (config.driver != QLatin1String("sqlite")) {
        try {
            password = (co_await secretStoreProvider.read()->read(DbKeys::password(config.id))).value_or(QString());
        } catch (const std::exception &) {
            password.clear();
        }
    }
    QString status;
    try {
        QTimer limit;
        limit.setSingleShot(true);
        limit.start(kOpenLimit);
        auto state = std::make_shared<TestOpen>();
        (void)openInto(pool, config, password, root, state, QPointer<QTimer>(&limit));
        if (!state->finished)
            co_await qCoro(&limit, &QTimer::timeout);
        if (!state->finished) {
            state->abandoned = true;
            throw std::runtime_error("Timed out after 15 seconds while connecting.");
        }
        if (state->error)
            std::rethrow_exception(state->error);
        const QList<TableEntry> tables = co_await state->driver->tables();
        status = config.name + QStringLiteral(": connected, ") + QString::number(tables.size())
            + QStringLiteral(" tables.");
    } catch (const std::exception &e) {
        QString text = QString::fromUtf8(e.what());
        const qsizetype at = text.indexOf(QLatin1String("Exception: "));
        if (at >= 0)
            text.remove(at, 11);
        status = config.name + QStringLiteral(": ") + text;
    }
    co_await pool->closeAll();
    if (!guard)
        co_return;
    guard->m_busy = false;
    guard->setStatus(status);
    guard->refresh();
}

QCoro::Task<> DatabaseSettings::detectFromEnv()
{
    QPointer<DatabaseSettings> guard(this);
    if (!m_project)
        co_return;
    const QString root = *m_project;
    std::optional<DetectedDbConnection> found;
    try {
        found = co_await DbEnvDetector::fromProject(root, QUuid::createUuid().toString(QUuid::WithoutBraces));
    } catch (const std::exception &) {
        co_return; // an unreadable .env ends here without a message
    }
    if (!guard)
        co_return;
    if (!found) {
        guard->setStatus(QStringLiteral("No DB_CONNECTION in ") + root + QStringLiteral("/.env"));
        co_return;
    }
    const QVariant answer = co_await DialogHost::of(guard)->open(envQuestion(proposalText(found->config, root)));
    if (answer.metaType() != QMetaType::fromType<bool>() || !answer.toBool())
        co_return;
    try {
        co_await secretStoreProvider.read()->write(DbKeys::password(found->config.id), found->password);
    } catch (const std::exception &) {
        co_return;
    }
    QList<DbConnectionConfig> list = DbConnectionConfig::listFrom(settingsNow());
    QStringList replaced;
    for (const DbConnectionConfig &c : list) {
        if (c.projectPath == found->config.projectPath && c.name == found->config.name)
            replaced << c.id;
    }
    list.removeIf([&](const DbConnectionConfig &c) { return replaced.contains(c.id); });
    list.append(found->config);
    co_await store(list);
    // The replaced connection's open sessions and its stored password go with it.
    for (const QString &id : replaced) {
        co_await dbPool().releaseConnection(id);
        try {
            co_await secretStoreProvider.read()->remove(DbKeys::password(id));
        } catch (const std::exception &) {
            // Left behind only until Delete all data, which removes every item of the program.
        }
    }
    if (guard)
        guard->setStatus(QStringLiteral("Saved ") + found->config.name + QStringLiteral("."));
}

static const bool kvDatabaseSection =
    registerToolsSection(ToolsSection::databaseConnections, [] { return new DatabaseSettings; });

} // namespace kv
