/*
 * Converts database connections between the settings' JSON, config objects and what a project's
 * .env says. listFrom reads the saved list, forProject narrows and orders it for one project, and
 * encodeList writes a list back through toJson. DbEnvDetector goes from file to text to key map to
 * config. It returns the password beside the config, because toJson stores none; saved passwords
 * are looked up under DbKeys::password.
 */
#include "tools/db/db_connection_config.h"

#include "core/client/tool_args.h"
#include "tools/off_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kv {

namespace {

// Absent and null are the same to callers, which then choose a default or leave the field unset.
std::optional<QString> textOf(const nlohmann::ordered_json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    return jsonText(*it);
}

// Checks the range separately for each way the JSON library stores a number, before narrowing to
// int. A fraction is cut toward zero, so 3306.9 gives 3306, while 1e10 throws. A port given as
// text throws too.
std::optional<int> portOf(const nlohmann::ordered_json &json)
{
    const auto it = json.find("port");
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::invalid_argument("port must be a number");
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        // The finite test is needed because both comparisons are false for NaN, and casting NaN to
        // int is undefined.
        if (!std::isfinite(value) || value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
            throw std::invalid_argument("port out of range");
        return static_cast<int>(value);
    }
    // Unsigned values get their own branch: read as a signed 64-bit number, 18446744073709551615
    // would turn into -1 and pass the range check.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            throw std::invalid_argument("port out of range");
        return static_cast<int>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        throw std::invalid_argument("port out of range");
    return static_cast<int>(value);
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

// Driver and host get defaults, but port, projectPath and file stay unset when absent, because
// effectivePort, forProject and resolvedFile act on that difference. Only the port's type and
// range are checked here, by throwing.
DbConnectionConfig DbConnectionConfig::fromJson(const nlohmann::ordered_json &json)
{
    DbConnectionConfig c;
    const auto id = json.find("id");
    c.id = (id == json.end() || id->is_null()) ? QStringLiteral("null") : jsonText(*id);
    c.name = textOf(json, "name").value_or(QString());
    c.driver = textOf(json, "driver").value_or(QStringLiteral("mysql"));
    c.host = textOf(json, "host").value_or(QStringLiteral("127.0.0.1"));
    c.port = portOf(json);
    c.database = textOf(json, "database").value_or(QString());
    c.user = textOf(json, "user").value_or(QString());
    c.projectPath = textOf(json, "projectPath");
    c.file = textOf(json, "file");
    return c;
}

// Does not pass parse errors on: unreadable settings count as no connections. Items that are not
// objects are skipped one by one, but an exception from fromJson, such as for a port given as
// text, empties the whole list.
QList<DbConnectionConfig> DbConnectionConfig::listFrom(const SettingsMap &settings)
{
    const QString raw = settings.value(DbKeys::connections);
    if (raw.isEmpty())
        return {};
    try {
        const auto json = nlohmann::ordered_json::parse(raw.toStdString());
        if (!json.is_array())
            return {};
        QList<DbConnectionConfig> configs;
        for (const auto &item : json) {
            if (item.is_object())
                configs.append(fromJson(item));
        }
        return configs;
    } catch (...) {
        return {};
    }
}

QString DbConnectionConfig::encodeList(const QList<DbConnectionConfig> &configs)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto &config : configs)
        array.push_back(config.toJson());
    return QString::fromStdString(dumpJson(array));
}

// The project's own connections come first and the shared ones after them, each group in its saved
// order. This matters because DbAccess::pick takes the first config when no name is given. With a
// shared A before B of this project, the result is B, A. Connections of other projects match
// neither loop.
QList<DbConnectionConfig> DbConnectionConfig::forProject(const QList<DbConnectionConfig> &configs,
                                                         const std::optional<QString> &projectRoot)
{
    QList<DbConnectionConfig> result;
    if (projectRoot) {
        // Both sides are cleaned so that "/srv/app/" and "/srv/app" compare equal. The comparison
        // is on text only; symbolic links are not followed.
        const QString root = QDir::cleanPath(*projectRoot);
        for (const auto &config : configs) {
            if (config.projectPath && QDir::cleanPath(*config.projectPath) == root)
                result.append(config);
        }
    }
    for (const auto &config : configs) {
        if (!config.projectPath)
            result.append(config);
    }
    return result;
}

bool DbConnectionConfig::anyFor(const SettingsMap &settings, const std::optional<QString> &projectRoot)
{
    return !forProject(listFrom(settings), projectRoot).isEmpty();
}

// Unset optional fields are left out rather than written as null or a default, so a port nobody
// chose is still unset after reading it back.
nlohmann::ordered_json DbConnectionConfig::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = utf8(id);
    json["name"] = utf8(name);
    json["driver"] = utf8(driver);
    json["host"] = utf8(host);
    if (port)
        json["port"] = *port;
    json["database"] = utf8(database);
    json["user"] = utf8(user);
    if (projectPath)
        json["projectPath"] = utf8(*projectPath);
    if (file)
        json["file"] = utf8(*file);
    return json;
}

int DbConnectionConfig::effectivePort() const
{
    if (port)
        return *port;
    return driver == QLatin1String("postgres") ? 5432 : 3306;
}

QString DbConnectionConfig::summary() const
{
    if (driver == QLatin1String("sqlite"))
        return QStringLiteral("sqlite · ") + file.value_or(QString());
    return QStringLiteral("%1 · %2@%3:%4/%5").arg(driver, user, host).arg(effectivePort()).arg(database);
}

// "database/database.sqlite" under the root "/srv/app" becomes
// "/srv/app/database/database.sqlite". An absolute path, or a relative one without a project,
// comes back unchanged.
std::optional<QString> DbConnectionConfig::resolvedFile(const std::optional<QString> &projectRoot) const
{
    if (!file)
        return std::nullopt;
    if (QDir::isAbsolutePath(*file) || !projectRoot)
        return file;
    return QDir::cleanPath(*projectRoot + QLatin1Char('/') + *file);
}

// The key depends on the id alone, so renaming a connection keeps its password, while changing its
// id does not.
QString DbKeys::password(const QString &id)
{
    return QStringLiteral("db.") + id + QStringLiteral(".password");
}

// When a key occurs twice, the later line wins, because insert replaces the value. Trimming each
// line also removes the carriage return of Windows line ends.
QMap<QString, QString> DbEnvDetector::parseEnv(const QString &text)
{
    QMap<QString, QString> values;
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines without "=" and those with nothing before it. Only the first "=" splits, so
        // "KEY=a=b" gives "a=b".
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();
        if (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) {
            const QChar quote = value.front();
            const qsizetype end = value.indexOf(quote, 1);
            // The value ends at the next quote of the same kind, and the rest of the line is
            // dropped: "p#1 x" # note gives p#1 x, with end at 6 and five characters taken.
            // Without a closing quote, everything after the opening one is kept.
            value = end < 0 ? value.mid(1) : value.mid(1, end - 1);
        } else {
            // A "#" starts a comment only after a space, so an unquoted password such as abc#1
            // stays whole.
            const qsizetype comment = value.indexOf(QLatin1String(" #"));
            if (comment >= 0)
                value = value.left(comment).trimmed();
        }
        values.insert(key, value);
    }
    return values;
}

// Returns nullopt when DB_CONNECTION is missing or names a database that is not supported here, so
// no half-filled config is offered. MariaDB is handled by the mysql driver.
std::optional<DetectedDbConnection> DbEnvDetector::fromEnvText(const QString &text, const QString &id,
                                                               const QString &projectRoot)
{
    const auto env = parseEnv(text);
    const QString connection = env.value(QStringLiteral("DB_CONNECTION")).toLower();
    QString driver;
    if (connection == QLatin1String("mysql") || connection == QLatin1String("mariadb"))
        driver = QStringLiteral("mysql");
    else if (connection == QLatin1String("pgsql") || connection == QLatin1String("postgres")
             || connection == QLatin1String("postgresql"))
        driver = QStringLiteral("postgres");
    else if (connection == QLatin1String("sqlite"))
        driver = QStringLiteral("sqlite");
    else
        return std::nullopt;

    DetectedDbConnection detected;
    DbConnectionConfig &c = detected.config;
    c.id = id;
    // The path is cleaned first because fileName() is empty for a path ending in a slash:
    // "/srv/shop/" should give "shop".
    c.name = QFileInfo(QDir::cleanPath(projectRoot)).fileName();
    c.driver = driver;
    c.projectPath = projectRoot;
    if (driver == QLatin1String("sqlite")) {
        c.host = QStringLiteral("127.0.0.1");
        const auto database = env.constFind(QStringLiteral("DB_DATABASE"));
        // The path is kept as written, possibly relative; resolvedFile joins it to the project
        // root later.
        c.file = database != env.constEnd() ? *database : QStringLiteral("database/database.sqlite");
        return detected;
    }
    c.host = env.value(QStringLiteral("DB_HOST"), QStringLiteral("127.0.0.1"));
    if (env.contains(QStringLiteral("DB_PORT"))) {
        bool ok = false;
        const int port = env.value(QStringLiteral("DB_PORT")).toInt(&ok, 10);
        // A port that is not a whole number is ignored and stays unset, so effectivePort falls
        // back to the driver's usual one.
        if (ok)
            c.port = port;
    }
    c.database = env.value(QStringLiteral("DB_DATABASE"));
    c.user = env.value(QStringLiteral("DB_USERNAME"));
    detected.password = env.value(QStringLiteral("DB_PASSWORD"));
    return detected;
}

// An empty result means either that there is no .env or that it names no supported database. A
// file that exists but cannot be opened or decoded throws instead, so the two cases stay apart.
QCoro::Task<std::optional<DetectedDbConnection>> DbEnvDetector::fromProject(QString projectRoot, QString id)
{
    const QString path = projectRoot + QStringLiteral("/.env");
    // The lambda captures the path by value and touches nothing else of this coroutine, since it
    // is handed to runOffThread.
    const auto read = [path]() -> std::optional<QString> {
        if (!QFileInfo::exists(path))
            return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
        const QByteArray bytes = file.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder(bytes);
        // Without this check, damaged bytes would quietly become replacement characters, for
        // instance inside a password.
        if (decoder.hasError())
            throw std::runtime_error(QStringLiteral("%1 is not UTF-8 text").arg(path).toStdString());
        return text;
    };
    const auto text = co_await runOffThread(read);
    if (!text)
        co_return std::nullopt;
    co_return fromEnvText(*text, id, projectRoot);
}

} // namespace kv
