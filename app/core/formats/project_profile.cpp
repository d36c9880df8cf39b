/*
 * Builds a short description of a project folder from well-known file names and turns it into two
 * sentences of text. The synchronous scan fills one profile step by step: framework and test
 * runner first, then the migrations, models and compose paths, then database settings from .env.
 * In each step the first match wins, so the order of the candidate lists is a priority order. The
 * coroutine runs the same scan on the tool pool and hands failures back to the awaiting code. The
 * text functions work on the filled fields alone and do not touch the disk.
 */
#include "core/formats/project_profile.h"

#include "core/async/work_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <variant>

namespace kv {

namespace {

// Strict reader for the marker files: a file that cannot be opened or is not valid UTF-8 throws,
// which ends the whole detection instead of leaving a half-filled profile.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
    // Stateless makes a multi-byte sequence cut off at the end of the file count as an error; a
    // stateful decoder would keep it waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion runs when it is assigned to a QString.
    // The variable must keep that type, since with auto the hasError() test would run before any
    // decoding.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error(QStringLiteral("Cannot read %1: it is not UTF-8 text").arg(path).toStdString());
    return text;
}

// Matches the word together with its quotes, so "next" is found but "next-auth" is not.
bool quoted(const QString &text, const char *word)
{
    return text.contains(QLatin1Char('"') + QLatin1String(word) + QLatin1Char('"'));
}

// Returns the constraint from the "require" section without ^ and ~, so "^11.0" becomes "11.0" and
// "^6.4|^7.0" becomes "6.4|7.0". Malformed JSON gives no value rather than an error, and the
// caller then names the framework without a version.
std::optional<QString> composerVersion(const QString &text)
{
    // The false argument turns parse exceptions off; a syntax error comes back as a discarded
    // value, tested below.
    const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto require = json.value("require", nlohmann::json::object());
    if (!require.is_object())
        return std::nullopt;
    for (const char *package : {"laravel/framework", "symfony/framework-bundle"}) {
        auto it = require.find(package);
        if (it == require.end())
            continue;
        QString value = it->is_string() ? QString::fromStdString(it->get<std::string>())
                                        : QString::fromStdString(it->dump());
        value.remove(QLatin1Char('^')).remove(QLatin1Char('~'));
        return value;
    }
    return std::nullopt;
}

// The branches are exclusive and ordered. A folder with both composer.json and package.json is
// reported as a PHP project, and its package.json is not read.
void detectFramework(const QDir &dir, ProjectProfile &p)
{
    auto exists = [&](const char *name) { return QFileInfo::exists(dir.filePath(QLatin1String(name))); };
    if (exists("composer.json")) {
        const QString text = readText(dir.filePath(QStringLiteral("composer.json")));
        const auto version = composerVersion(text);
        const QString suffix = version ? QLatin1Char(' ') + *version : QString();
        // Laravel is tested first because its projects may also list symfony/ packages, which
        // would satisfy the next test.
        if (text.contains(QLatin1String("laravel/framework")))
            p.framework = QStringLiteral("Laravel") + suffix;
        else if (text.contains(QLatin1String("symfony/")))
            p.framework = QStringLiteral("Symfony") + suffix;
        else
            p.framework = QStringLiteral("PHP (composer)");
        // Pest goes first, so a project listing both pestphp/pest and phpunit/phpunit is reported
        // as Pest.
        if (text.contains(QLatin1String("pestphp/pest")))
            p.testRunner = QStringLiteral("Pest");
        else if (text.contains(QLatin1String("phpunit/phpunit")))
            p.testRunner = QStringLiteral("PHPUnit");
    } else if (exists("pubspec.yaml")) {
        p.framework = QStringLiteral("Flutter / Dart");
        p.testRunner = QStringLiteral("flutter test");
    } else if (exists("manage.py")) {
        p.framework = QStringLiteral("Django");
        p.testRunner = QStringLiteral("pytest");
    } else if (exists("Gemfile")) {
        p.framework = QStringLiteral("Rails / Ruby");
    } else if (exists("package.json")) {
        const QString text = readText(dir.filePath(QStringLiteral("package.json")));
        if (quoted(text, "next"))
            p.framework = QStringLiteral("Next.js");
        else if (quoted(text, "nuxt"))
            p.framework = QStringLiteral("Nuxt");
        else if (quoted(text, "express"))
            p.framework = QStringLiteral("Node (Express)");
        else
            p.framework = QStringLiteral("Node");
        if (quoted(text, "vitest"))
            p.testRunner = QStringLiteral("Vitest");
        else if (quoted(text, "jest"))
            p.testRunner = QStringLiteral("Jest");
    } else if (exists("pyproject.toml") || exists("requirements.txt")) {
        p.framework = QStringLiteral("Python");
    } else if (exists("go.mod")) {
        p.framework = QStringLiteral("Go");
    }
}

QString envValue(const QString &rest)
{
    QString value = rest.trimmed();
    value.remove(QLatin1Char('"')).remove(QLatin1Char('\''));
    return value;
}

} // namespace

// A missing folder is not an error: it gives a default profile, for which summaryLine() returns no
// value.
ProjectProfile ProjectProfile::detectNow(const QString &folder)
{
    ProjectProfile p;
    const QDir dir(folder);
    if (!dir.exists())
        return p;
    detectFramework(dir, p);

    // Only the first existing directory is used and counted, even when it is empty. Subdirectories
    // do not add to the count, while hidden files do.
    for (const char *candidate : {"database/migrations", "db/migrate", "migrations", "prisma/migrations",
                                  "alembic/versions", "src/migrations"}) {
        const QString path = dir.filePath(QLatin1String(candidate));
        if (!QFileInfo(path).isDir())
            continue;
        p.migrationsDir = QString::fromLatin1(candidate);
        int count = 0;
        const auto entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (entry.isFile()) // follows links
                ++count;
        }
        p.migrationCount = count;
        break;
    }
    // Fallback for a Prisma project without a migrations folder. The field then holds a file path
    // and the count stays 0, so the summary shows the path without a number.
    if (!p.migrationsDir && QFileInfo(dir.filePath(QStringLiteral("prisma/schema.prisma"))).isFile())
        p.migrationsDir = QStringLiteral("prisma/schema.prisma");

    for (const char *candidate : {"app/Models", "app/models", "src/Entity", "src/models", "lib/models", "models"}) {
        if (QFileInfo(dir.filePath(QLatin1String(candidate))).isDir()) {
            p.modelsDir = QString::fromLatin1(candidate);
            break;
        }
    }
    for (const char *candidate : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
        if (QFileInfo(dir.filePath(QLatin1String(candidate))).isFile()) {
            p.composeFile = QString::fromLatin1(candidate);
            break;
        }
    }
    const QString env = dir.filePath(QStringLiteral(".env"));
    if (QFileInfo::exists(env)) {
        const QStringList lines = readText(env).split(QLatin1Char('\n'));
        for (const QString &raw : lines) {
            // Trimming also drops the carriage return of CRLF files. Commented-out settings fail
            // the prefix tests, and a later assignment replaces an earlier one.
            const QString line = raw.trimmed();
            // 14 and 12 below are the lengths of the prefixes including the equals sign, and must
            // change along with them.
            if (line.startsWith(QLatin1String("DB_CONNECTION=")))
                p.envDbConnection = envValue(line.mid(14));
            else if (line.startsWith(QLatin1String("DB_DATABASE=")))
                p.envDbDatabase = envValue(line.mid(12));
        }
    }
    return p;
}

// The folder is taken by value because the coroutine can outlive the caller's string; the lambda
// holds its own copy for the pool thread.
QCoro::Task<ProjectProfile> ProjectProfile::detect(QString folder)
{
    using Outcome = std::variant<ProjectProfile, std::exception_ptr>;
    // Exceptions are carried back as a value, since QtConcurrent would deliver a
    // std::runtime_error wrapped in QUnhandledException. Rethrowing after the await keeps the
    // original type.
    auto work = [folder]() -> Outcome {
        try {
            return detectNow(folder);
        } catch (...) {
            return std::current_exception();
        }
    };
    const Outcome outcome = co_await QtConcurrent::run(toolPool(), work);
    if (const auto *error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<ProjectProfile>(outcome);
}

// Joins the known facts with semicolons, for example "Project profile: Laravel 11.0; 42 migrations
// in database/migrations; tests: Pest."
std::optional<QString> ProjectProfile::summaryLine() const
{
    // A models folder alone is not enough for a line. The test runner needs no check here, because
    // detection sets it only along with a framework.
    if (!framework && !migrationsDir && !composeFile && !envDbConnection)
        return std::nullopt;
    QStringList parts;
    if (framework)
        parts << *framework;
    if (migrationsDir) {
        const QString count = migrationCount >= 1 ? QString::number(migrationCount) + QLatin1Char(' ') : QString();
        parts << count + QStringLiteral("migrations in ") + *migrationsDir;
    }
    if (modelsDir)
        parts << QStringLiteral("models in ") + *modelsDir;
    if (composeFile)
        parts << *composeFile;
    // The database name is shown only as an addition to the connection type; without the latter it
    // is left out.
    if (envDbConnection) {
        QString part = QStringLiteral(".env database: ") + *envDbConnection;
        if (envDbDatabase)
            part += QStringLiteral(" '") + *envDbDatabase + QLatin1Char('\'');
        parts << part;
    }
    if (testRunner)
        parts << QStringLiteral("tests: ") + *testRunner;
    return QStringLiteral("Project profile: ") + parts.join(QStringLiteral("; ")) + QLatin1Char('.');
}

std::optional<QString> ProjectProfile::guidanceLine(bool connectionConfigured) const
{
    QStringList pieces;
    if (migrationsDir || modelsDir) {
        QStringList where;
        if (migrationsDir)
            where << *migrationsDir;
        if (modelsDir)
            where << *modelsDir;
        pieces << QStringLiteral("For anything involving the database, start from the project's own definitions: "
                                 "search_files / read_file in ")
                      + where.join(QStringLiteral(" and "))
                      + QStringLiteral(" for the table or model in question, so table and column names come from "
                                       "the code rather than guesses");
    }
    // A configured connection takes precedence over .env settings, so the advice to add one
    // appears only when .env names a connection that is not set up yet.
    if (connectionConfigured) {
        pieces << QStringLiteral("then confirm with db_schema and query with db_query. SQL must match what the "
                                 "migrations define");
    } else if (envDbConnection) {
        pieces << QStringLiteral("no database connection is configured in Korvane for this project yet: tell the "
                                 "user to add it under Settings → Tools → Database (Detect from .env) before running "
                                 "SQL, and do not try to reach the database another way");
    }
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.join(QStringLiteral("; ")) + QLatin1Char('.');
}

} // namespace kv
