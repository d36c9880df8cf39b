// The include lines of app/ and host/ against the layer order: host → features → ui → services (core,
// sync, adapters, agents, tools, companion, engine) → data. An include never points up a layer, and no two folders
// include each other.
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <map>
#include <set>

namespace {

// Source path (relative to the repository) → the paths it includes, as written.
using IncludeTable = QHash<QString, QStringList>;

// The layer's number counts from the top, 0 for the highest, so a smaller number means a higher
// layer. The path must have at least two parts, since anything outside host/ that is not directly
// in its top folder is judged by its second part.
int layerOf(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    // Files directly under app/ have just two parts, as in app/kv_export.h, and share layer 0 with
    // all of host/, however deep.
    if (parts.first() == QLatin1String("host") || parts.size() == 2)
        return 0; // the program and the application object
    const QString &top = parts.at(1);
    if (top == QLatin1String("features"))
        return 1;
    if (top == QLatin1String("ui"))
        return 2;
    // The services share one number, so an include from one to another never counts as going up.
    // Between them only the check for folders that include each other applies.
    static const QSet<QString> services{QStringLiteral("core"), QStringLiteral("sync"), QStringLiteral("adapters"),
                                        QStringLiteral("agents"), QStringLiteral("tools"), QStringLiteral("companion"),
                                        QStringLiteral("engine")};
    if (services.contains(top))
        return 3;
    if (top == QLatin1String("data"))
        return 4;
    // -1 is smaller than every real layer, so when a file of a known layer includes one from a
    // folder not named here, it is reported as reaching upwards.
    return -1;
}

QString folderOf(const QString &path)
{
    // Drops only the file name, so app/core/state/b.h gives app/core/state. Subfolders of one
    // service thus count as separate folders.
    return path.section(QLatin1Char('/'), 0, -2);
}

// The file an include names: beside the includer, else under app/ or host/ (the include roots).
QString resolve(const IncludeTable &table, const QString &from, const QString &include)
{
    // The first match wins, so a neighbour hides a file of the same name under a root. Only the
    // first candidate is cleaned: from app/core/state/b.cpp, "../client/a.h" becomes
    // app/core/client/a.h, the form the table's keys have.
    const QString candidates[] = {QDir::cleanPath(folderOf(from) + QLatin1Char('/') + include),
                                  QStringLiteral("app/") + include, QStringLiteral("host/") + include};
    for (const QString &candidate : candidates)
        if (table.contains(candidate))
            return candidate;
    return {};
}

// Every break of the rules, one line each; empty when the tree is sound.
QStringList layerViolations(const IncludeTable &table)
{
    QStringList problems;
    // Keyed from the including folder to the included one. The maps are ordered, but the example
    // kept is the first one met.
    std::map<QString, std::map<QString, QString>> folderEdges; // folder → folder → one example
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString &from = it.key();
        for (const QString &include : it.value()) {
            const QString to = resolve(table, from, include);
            // By its path the export header would be layer 0, so without this exception each data
            // or service header that includes it would be reported.
            if (to.isEmpty() || to == QLatin1String("app/kv_export.h"))
                continue; // system and generated headers; the export macro sits below every layer
            const int fromLayer = layerOf(from);
            const int toLayer = layerOf(to);
            if (toLayer < fromLayer)
                problems << QStringLiteral("%1 includes %2, a higher layer").arg(from, to);
            else if (toLayer == 2 && fromLayer > 2)
                problems << QStringLiteral("%1 includes %2: widgets serve features only").arg(from, to);
            // emplace keeps an edge that is already there, so many includes between two folders
            // still give one example. Includes within one folder make no edge.
            if (folderOf(from) != folderOf(to))
                folderEdges[folderOf(from)].emplace(folderOf(to), from + QStringLiteral(" → ") + to);
        }
    }
    for (const auto &[a, targets] : folderEdges)
        for (const auto &[b, example] : targets) {
            // A mutual pair is met twice, once from each side. Only the visit with the smaller
            // name first goes on, so the pair gives one line.
            if (!(a < b))
                continue;
            // find leaves the map as it is, while operator[] would add empty entries to the map
            // being walked.
            const auto back = folderEdges.find(b);
            if (back == folderEdges.end())
                continue;
            const auto reverse = back->second.find(a);
            if (reverse != back->second.end())
                problems << QStringLiteral("%1 and %2 include each other: %3; %4").arg(a, b, example, reverse->second);
        }
    // QHash promises no order, so the problems come in any sequence. Sorting lets the tests
    // compare whole lists.
    problems.sort();
    return problems;
}

// Builds the same kind of table from the files on disk that the test rows build by hand.
IncludeTable readTree(const QString &root)
{
    // The multiline option lets ^ match at each line start, so one pass over the whole text finds
    // every include. Only the quoted form is captured; names in angle brackets never enter the
    // table.
    static const QRegularExpression includeLine(QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""),
                                                QRegularExpression::MultilineOption);
    IncludeTable table;
    for (const QString top : {QStringLiteral("app"), QStringLiteral("host")}) {
        QDirIterator files(root + QLatin1Char('/') + top, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QStringList includes;
            auto matches = includeLine.globalMatch(QString::fromUtf8(file.readAll()));
            while (matches.hasNext())
                includes << matches.next().captured(1);
            // Keys are relative to the root, as resolve() and layerOf() expect. A file without
            // includes is entered too, because resolve() finds only files that are keys.
            table.insert(QDir(root).relativeFilePath(path), includes);
        }
    }
    return table;
}

} // namespace

class TestLayers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<IncludeTable>("table");
        QTest::addColumn<QStringList>("expected");
        // Each row stands for an existing file. An included file needs a row of its own, even with
        // an empty list, or the include is passed over like a system header.
        const auto t = [](std::initializer_list<std::pair<const char *, QStringList>> rows) {
            IncludeTable table;
            for (const auto &[path, includes] : rows)
                table.insert(QString::fromLatin1(path), includes);
            return table;
        };
        // Layer 1 includes 3, 2 and 4, and layer 3 includes 4, so no number falls. The last
        // include meets the exception for the export header.
        QTest::newRow("downward includes") << t({{"app/features/chat/a.cpp", {"core/b.h", "ui/c.h", "data/d.h"}},
                                                 {"app/core/b.h", {"data/d.h"}},
                                                 {"app/ui/c.h", {}},
                                                 {"app/data/d.h", {"kv_export.h"}},
                                                 {"app/kv_export.h", {}}})
                                           << QStringList{};
        // From layer 4 to layer 1. The edge runs one way only, so no second line about the folders
        // follows.
        QTest::newRow("data reaching a feature")
            << t({{"app/data/d.cpp", {"features/chat/a.h"}}, {"app/features/chat/a.h", {}}})
            << QStringList{QStringLiteral("app/data/d.cpp includes app/features/chat/a.h, a higher layer")};
        QTest::newRow("a service reaching a widget")
            << t({{"app/tools/t.cpp", {"ui/w.h"}}, {"app/ui/w.h", {}}})
            << QStringList{QStringLiteral("app/tools/t.cpp includes app/ui/w.h, a higher layer")};
        QTest::newRow("the engine reaching a widget")
            << t({{"app/engine/e.cpp", {"ui/w.h"}}, {"app/ui/w.h", {}}})
            << QStringList{QStringLiteral("app/engine/e.cpp includes app/ui/w.h, a higher layer")};
        QTest::newRow("the engine reaching a screen")
            << t({{"app/engine/e.cpp", {"features/chat/a.h"}}, {"app/features/chat/a.h", {}}})
            << QStringList{QStringLiteral("app/engine/e.cpp includes app/features/chat/a.h, a higher layer")};
        // Both folders are layer 3, so only the folder check can speak. No file here includes
        // itself in a circle; the circle exists between the folders alone.
        QTest::newRow("two folders both ways")
            << t({{"app/core/client/a.h", {"core/state/b.h"}}, {"app/core/state/b.cpp", {"../client/a.h"}},
                  {"app/core/state/b.h", {}}})
            << QStringList{QStringLiteral("app/core/client and app/core/state include each other: "
                                          "app/core/client/a.h → app/core/state/b.h; "
                                          "app/core/state/b.cpp → app/core/client/a.h")};
    }

    void rules()
    {
        // The alias also keeps the comma of QHash's two type arguments out of the macro, which
        // would split there.
        QFETCH(IncludeTable, table);
        QFETCH(QStringList, expected);
        QCOMPARE(layerViolations(table), expected);
    }

    void sourceTreeKeepsItsLayers()
    {
        const QString root = QDir::cleanPath(kv::test::dataPath(QStringLiteral("../..")));
        const IncludeTable table = readTree(root);
        // With a wrong root the table would be empty and show no problems. A file known to exist
        // must be in it before the result means anything.
        QVERIFY2(table.contains(QStringLiteral("app/data/app_database.h")), qPrintable(root));
        const QStringList problems = layerViolations(table);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestLayers)
#include "tst_layers.moc"
