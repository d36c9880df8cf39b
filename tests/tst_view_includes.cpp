// Views show and ask: no widget source under app/features/ includes the store's query interface, the
// secret store or a network client itself; a controller or service without widgets does that work.
// A widget source is a file that includes a Qt Widgets header or one of app/ui/, or the .h/.cpp
// partner of such a file.
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Source path (relative to the repository) → what it includes, as written: "x.h" for quoted, <x> for angled.
using SourceTable = QHash<QString, QStringList>;

// The headers a view must leave to controllers, as the includes name them, with what they are.
const QHash<QString, QString> &forbiddenHeaders()
{
    // Keys keep their quotes or angle brackets, so they compare directly with the key that
    // viewProblems builds. A header that isn't listed gives an empty value, which is read as
    // allowed; when one of these headers moves, its key must move too, or the rule stops matching
    // without a failure.
    static const QHash<QString, QString> headers{
        {QStringLiteral("\"data/app_database.h\""), QStringLiteral("store queries")},
        {QStringLiteral("\"data/store_operations.h\""), QStringLiteral("store queries")},
        {QStringLiteral("\"data/database_worker.h\""), QStringLiteral("store queries")},
        {QStringLiteral("\"data/db_context.h\""), QStringLiteral("store queries")},
        {QStringLiteral("\"data/sqlite_connection.h\""), QStringLiteral("store queries")},
        {QStringLiteral("\"core/platform/secret_store.h\""), QStringLiteral("the secret store")},
        {QStringLiteral("<qt6keychain/keychain.h>"), QStringLiteral("the secret store")},
        {QStringLiteral("\"core/client/openai_client.h\""), QStringLiteral("a network client")},
        {QStringLiteral("\"core/client/http_exchange.h\""), QStringLiteral("a network client")},
        {QStringLiteral("\"core/client/chat_once.h\""), QStringLiteral("a network client")},
        {QStringLiteral("\"core/client/probe.h\""), QStringLiteral("a network client")},
        {QStringLiteral("\"companion/server_control_client.h\""), QStringLiteral("a network client")},
        {QStringLiteral("\"tools/web/web_http.h\""), QStringLiteral("a network client")},
    };
    return headers;
}

// The class headers of Qt Widgets and Qt Network (QLabel, QNetworkReply, …).
struct QtHeaders {
    QSet<QString> widgets;
    // Both sets hold bare names without brackets or folder, the form angled() returns.
    QSet<QString> network;
};

// Qt installs each class header as a file without an extension beside its lower-case .h, so
// "QLabel" is kept while "qlabel.h" is dropped. A folder that doesn't exist gives an empty set,
// not an error.
QSet<QString> headersIn(const QString &folder)
{
    QSet<QString> names;
    for (const QString &name : QDir(folder).entryList(QDir::Files))
        if (name.startsWith(QLatin1Char('Q')) && !name.contains(QLatin1Char('.')))
            names.insert(name);
    return names;
}

// The bare class header an angled include names: <QtWidgets/QLabel> and <QLabel> are both "QLabel".
QString angled(const QString &include)
{
    // A quoted include gives an empty string, which is in neither header set because each name
    // there starts with Q.
    if (!include.startsWith(QLatin1Char('<')))
        return {};
    // <qt6keychain/keychain.h> comes out as "keychain.h" and so matches no Qt class; it is caught
    // through its full spelling in forbiddenHeaders().
    return include.mid(1, include.size() - 2).section(QLatin1Char('/'), -1);
}

// A quoted include as a path under app/: "ui/theme.h" as it stands, "../x.h" against the includer's folder.
QString quoted(const QString &from, const QString &include)
{
    // The empty result also tells viewProblems that the include was angled and has to be looked up
    // as written.
    if (!include.startsWith(QLatin1Char('"')))
        return {};
    const QString name = include.mid(1, include.size() - 2);
    if (!name.startsWith(QLatin1String("./")) && !name.startsWith(QLatin1String("../")))
        return name;
    // The section drops the leading "app" and the file name. From
    // app/features/profiles/editor.cpp, "../../core/platform/secret_store.h" becomes
    // features/profiles/../../core/platform/secret_store.h, which cleans to
    // core/platform/secret_store.h.
    return QDir::cleanPath(from.section(QLatin1Char('/'), 1, -2) + QLatin1Char('/') + name);
}

// Looks at the direct includes of one file and doesn't follow them further. A path missing from
// the table has an empty list and gives false, so callers may ask about a partner that doesn't
// exist.
bool includesWidgets(const SourceTable &table, const QString &path, const QtHeaders &qt)
{
    for (const QString &include : table.value(path)) {
        // The <QtWidgets/ prefix also catches spellings that the set lacks, such as
        // <QtWidgets/qlabel.h>. The ui/ test runs on the resolved path, so "../../ui/theme.h"
        // counts as well.
        if (qt.widgets.contains(angled(include)) || include.startsWith(QLatin1String("<QtWidgets/"))
            || quoted(path, include).startsWith(QLatin1String("ui/")))
            return true;
    }
    return false;
}

// Any path not ending in .cpp is taken to end in .h, which holds for the two patterns readFeatures
// collects.
QString partnerOf(const QString &path)
{
    if (path.endsWith(QLatin1String(".cpp")))
        return path.chopped(4) + QStringLiteral(".h");
    return path.chopped(2) + QStringLiteral(".cpp");
}

// "path includes header (what it is)", sorted; empty when every view leaves that work to others.
QStringList viewProblems(const SourceTable &table, const QtHeaders &qt)
{
    QStringList problems;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString &path = it.key();
        if (!path.startsWith(QLatin1String("app/features/")))
            continue;
        // The partner counts in both directions: an editor.cpp with no widget include of its own
        // is still a view when editor.h includes QDialog. Only the file's own includes are
        // reported below, so a problem is listed under the file that contains it.
        const bool widget = includesWidgets(table, path, qt) || includesWidgets(table, partnerOf(path), qt);
        if (!widget)
            continue;
        for (const QString &include : it.value()) {
            const QString named = quoted(path, include);
            // Relative quoted includes are brought to the one spelling the table uses, with the
            // quotes put back; angled ones stay as written.
            const QString key = named.isEmpty() ? include : QLatin1Char('"') + named + QLatin1Char('"');
            QString what = forbiddenHeaders().value(key);
            // The listed headers come first; Qt Network classes are the fallback, since they are
            // known only from the folder listing.
            if (what.isEmpty() && (qt.network.contains(angled(include)) || include.startsWith(QLatin1String("<QtNetwork/"))))
                what = QStringLiteral("a network client");
            if (!what.isEmpty())
                problems << QStringLiteral("%1 includes %2 (%3)").arg(path, key, what);
        }
    }
    // QHash has no fixed order, so without the sort the comparison in rules() could fail by
    // chance. A quote sorts before an angle bracket, which is why "core/client/openai_client.h"
    // precedes <QNetworkReply> in the expected list.
    problems.sort();
    return problems;
}

// Keys are made relative to the root, as in app/features/shell/sidebar.cpp, because viewProblems
// and quoted() both count on the leading app/.
SourceTable readFeatures(const QString &root)
{
    // MultilineOption lets ^ match at each line, not just at the start of the file. The capture
    // keeps the delimiters, and an include behind // doesn't match because # must be the first
    // non-blank character. The text isn't preprocessed, so an include inside an #if counts
    // whatever its condition.
    static const QRegularExpression includeLine(QStringLiteral("^\\s*#\\s*include\\s+([\"<][^\">]+[\">])"),
                                                QRegularExpression::MultilineOption);
    SourceTable table;
    QDirIterator files(root + QStringLiteral("/app/features"), {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList includes;
        auto matches = includeLine.globalMatch(QString::fromUtf8(file.readAll()));
        while (matches.hasNext())
            includes << matches.next().captured(1);
        table.insert(QDir(root).relativeFilePath(path), includes);
    }
    return table;
}

} // namespace

class TestViewIncludes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<SourceTable>("table");
        QTest::addColumn<QStringList>("expected");
        // Builds a table from literals, so a row reads like a small source tree.
        const auto t = [](std::initializer_list<std::pair<const char *, QStringList>> rows) {
            SourceTable table;
            for (const auto &[path, includes] : rows)
                table.insert(QString::fromLatin1(path), includes);
            return table;
        };
        // data/records.h passes although it lies in data/: single headers are forbidden, not the
        // folder.
        QTest::newRow("a view asking a controller")
            << t({{"app/features/notes/notes_panel.cpp", {"\"features/notes/notes_controller.h\"", "<QLabel>", "\"data/records.h\""}}})
            << QStringList{};
        // Neither QObject nor the store header marks a widget, and the .h partner isn't in the
        // table, so the file isn't a view.
        QTest::newRow("a controller querying the store")
            << t({{"app/features/notes/notes_controller.cpp", {"\"data/app_database.h\"", "<QObject>"}}}) << QStringList{};
        QTest::newRow("a view querying the store")
            << t({{"app/features/notes/notes_panel.cpp", {"<QWidget>", "\"data/app_database.h\""}}})
            << QStringList{QStringLiteral(
                   "app/features/notes/notes_panel.cpp includes \"data/app_database.h\" (store queries)")};
        // Covers two steps at once: the widget is known only through the partner header, and the
        // forbidden include is relative.
        QTest::newRow("a view whose header is the widget one")
            << t({{"app/features/profiles/editor.h", {"<QtWidgets/QDialog>"}},
                  {"app/features/profiles/editor.cpp", {"\"features/profiles/editor.h\"", "\"../../core/platform/secret_store.h\""}}})
            << QStringList{QStringLiteral(
                   "app/features/profiles/editor.cpp includes \"core/platform/secret_store.h\" (the secret store)")};
        // Here ui/theme.h alone makes the file a view; one problem comes from the listed headers
        // and the other from the Qt Network set.
        QTest::newRow("a view built from the widget kit, on the network")
            << t({{"app/features/server/panel.cpp", {"\"ui/theme.h\"", "<QNetworkReply>", "\"core/client/openai_client.h\""}}})
            << QStringList{
                   QStringLiteral("app/features/server/panel.cpp includes \"core/client/openai_client.h\" (a network client)"),
                   QStringLiteral("app/features/server/panel.cpp includes <QNetworkReply> (a network client)")};
        QTest::newRow("widgets outside the features")
            << t({{"app/ui/list.cpp", {"<QWidget>", "\"data/app_database.h\""}}}) << QStringList{};
    }

    void rules()
    {
        QFETCH(SourceTable, table);
        QFETCH(QStringList, expected);
        // Small sets made by hand keep the rows independent of the installed Qt.
        const QtHeaders qt{{QStringLiteral("QWidget"), QStringLiteral("QLabel"), QStringLiteral("QDialog")},
                           {QStringLiteral("QNetworkReply")}};
        QCOMPARE(viewProblems(table, qt), expected);
    }

    void viewsLeaveTheWorkToControllers()
    {
        const QString headers = QLibraryInfo::path(QLibraryInfo::HeadersPath);
        const QtHeaders qt{headersIn(headers + QStringLiteral("/QtWidgets")), headersIn(headers + QStringLiteral("/QtNetwork"))};
        // With empty sets the real check would find few views or none and pass for nothing, so one
        // known class from each module must be there first.
        QVERIFY2(qt.widgets.contains(QStringLiteral("QLabel")) && qt.network.contains(QStringLiteral("QNetworkReply")),
                 qPrintable(headers));
        const QString root = QDir::cleanPath(kv::test::dataPath(QStringLiteral("../..")));
        const SourceTable table = readFeatures(root);
        // The same guard for the sources: a wrong root gives an empty table, which would have no
        // problems to report.
        QVERIFY2(table.contains(QStringLiteral("app/features/shell/sidebar.cpp")), qPrintable(root));

        const QStringList problems = viewProblems(table, qt);
        // One line each: a failure message alone is cut short.
        for (const QString &problem : problems)
            qWarning("view doing a controller's work: %s", qPrintable(problem));
        QVERIFY2(problems.isEmpty(), "views doing a controller's work, listed above");
    }
};

// Only text and file names are handled, so no GUI application is needed even though the subject is
// widgets.
QTEST_GUILESS_MAIN(TestViewIncludes)
#include "tst_view_includes.moc"
