/*
 * Checks how a project folder confines paths and lists its files, against real temporary folders
 * with real symbolic links. The path tests send a user-style path through resolve() or
 * resolveEntry() and read the outcome back relative to the root, so absolute temporary paths stay
 * out of the expectations. The ignore rules are first tried alone on plain strings, then again
 * through walk(), where a .gitignore on disk, the built-in patterns and the size cap act together.
 * Test functions share no state, since each builds the folders it needs.
 */
#include "temp_dir.h"
#include "tools/project/git_ignore.h"
#include "tools/project/project_root.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Keeps the order of the list, so a comparison with an expected list checks the sorting of walk()
// as well as its contents.
QStringList relativePaths(const QList<ProjectFile> &files)
{
    QStringList out;
    for (const ProjectFile &f : files)
        out.append(f.relativePath);
    return out;
}

} // namespace

class TestProjectRoot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this first and then calls resolveConfines() once per row, with fresh folders
    // for each.
    void resolveConfines_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // relative, or "-" for absent

        QTest::newRow("empty") << "" << ".";
        QTest::newRow("dot") << "." << ".";
        QTest::newRow("slash") << "/" << ".";
        QTest::newRow("plain") << "src/a.c" << "src/a.c";
        QTest::newRow("blanks trimmed") << "  src/a.c " << "src/a.c";
        // A leading slash means the project root, not the file system root, so the path lands
        // inside the project.
        QTest::newRow("absolute read as relative") << "/etc/passwd" << "etc/passwd";
        // "src/.." cancels out and leaves b.txt. That file is not created below, so resolving must
        // also work for paths that do not exist yet.
        QTest::newRow("folded inside") << "src/../b.txt" << "b.txt";
        QTest::newRow("parent") << "../x" << "-";
        // Folding "a/.." leaves "../x", which is outside even though the path starts with an
        // ordinary folder name.
        QTest::newRow("parent after folding") << "a/../../x" << "-";
        // The folder proj2 begins with the text "proj", so comparing bare string prefixes without
        // a separator would wrongly accept it.
        QTest::newRow("sibling with same prefix") << "../proj2/x" << "-";
        // The result keeps the name inner and is not rewritten to src, the folder the link points
        // to.
        QTest::newRow("link inside") << "inner/a.c" << "inner/a.c";
        QTest::newRow("link escaping") << "docs" << "-";
        QTest::newRow("through escaping link") << "docs/secret.txt" << "-";
        // Neither new nor deep.txt exists, so the refusal has to come from docs, the part of the
        // path that does exist and leads outside.
        QTest::newRow("new file under escaping link") << "docs/new/deep.txt" << "-";
        // Neither dangling link has an existing target, so the verdict depends on where the link
        // points: outside for this one, into src for the next.
        QTest::newRow("dangling link leaving") << "dangling" << "-";
        QTest::newRow("dangling link inside") << "later" << "later";
    }
    void resolveConfines()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        TempDir outside;
        outside.write("secret.txt", "s");
        TempDir base;
        const QString rootPath = base.mkdir("proj");
        base.mkdir("proj2");
        base.write("proj/src/a.c", "int x;\n");
        QVERIFY(QFile::link(rootPath + "/src", rootPath + "/inner"));
        QVERIFY(QFile::link(outside.path(), rootPath + "/docs"));
        QVERIFY(QFile::link(outside.path() + "/nothing-yet.txt", rootPath + "/dangling"));
        QVERIFY(QFile::link(rootPath + "/src/later.c", rootPath + "/later"));

        ProjectRoot root(ProjectRoot::normalise(rootPath));
        const auto resolved = root.resolve(path);
        if (expected == "-") {
            QVERIFY2(!resolved, qPrintable(resolved.value_or("")));
        } else {
            // QVERIFY returns from the test on failure, so the next line does not dereference an
            // empty optional.
            QVERIFY(resolved);
            QCOMPARE(root.relativeOf(*resolved), expected);
        }
    }

    // resolve() follows the last component and so refuses docs, while resolveEntry() leaves it
    // unfollowed and returns the link's own path. Parents are still followed: in "docs/x" the link
    // is a parent, and the path is refused.
    void resolveEntryKeepsFinalLink()
    {
        TempDir outside;
        TempDir base;
        const QString rootPath = base.mkdir("p");
        QVERIFY(QFile::link(outside.path(), rootPath + "/docs"));
        ProjectRoot root(rootPath);
        QVERIFY(!root.resolve("docs"));
        QCOMPARE(root.resolveEntry("docs"), rootPath + "/docs");
        QVERIFY(!root.resolveEntry("docs/x"));
    }

    // The name g hides that the target is .git; the real relative path brings it back. The file
    // pre-commit does not exist, so the links in its parents must be resolved without it.
    void realRelativeSeesThroughLinks()
    {
        TempDir base;
        base.mkdir(".git/hooks");
        QVERIFY(QFile::link(base.path() + "/.git", base.path() + "/g"));
        ProjectRoot root(base.path());
        QCOMPARE(root.realRelativeOf(base.path() + "/g/hooks/pre-commit"), QString(".git/hooks/pre-commit"));
    }

    void gitIgnoreRules_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("ignored");

        const QStringList builtIn = GitIgnore::builtInPatterns();
        QTest::newRow("node_modules deep") << builtIn << "a/b/node_modules" << true << true;
        QTest::newRow("inside node_modules") << builtIn << "node_modules/x/y.js" << false << true;
        // The same name gives two answers: a plain file called build is kept, while a file below a
        // build folder is ignored because of its parent.
        QTest::newRow("file named build") << builtIn << "build" << false << false;
        QTest::newRow("file in build folder") << builtIn << "build/out.o" << false << true;
        QTest::newRow("lock file") << builtIn << "sub/yarn.lock" << false << true;
        // The negated pattern comes after the built-in ones, and the later match decides.
        QTest::newRow("keep lock") << (builtIn + QStringList{"!keep.lock"}) << "keep.lock" << false << false;
        QTest::newRow("star log deep") << QStringList{"*.log"} << "a/b/c.log" << false << true;
        QTest::newRow("anchored log top") << QStringList{"/*.log"} << "c.log" << false << true;
        QTest::newRow("anchored log deep") << QStringList{"/*.log"} << "a/c.log" << false << false;
        QTest::newRow("inner slash anchors") << QStringList{"docs/*.md"} << "docs/a.md" << false << true;
        QTest::newRow("inner slash not deep") << QStringList{"docs/*.md"} << "x/docs/a.md" << false << false;
        QTest::newRow("double star") << QStringList{"lib/**/*.py"} << "lib/a/b/c.py" << false << true;
        // The double star also matches zero folders, so lib/c.py counts as well as lib/a/b/c.py.
        QTest::newRow("double star direct") << QStringList{"lib/**/*.py"} << "lib/c.py" << false << true;
        QTest::newRow("question mark") << QStringList{"a?.txt"} << "ab.txt" << false << true;
        QTest::newRow("question not slash") << QStringList{"a?b"} << "a/b" << false << false;
        // The path is the very text of the first line, so it would match if that line were taken
        // as a pattern instead of a comment.
        QTest::newRow("comment and blank") << QStringList{"# x", "", "   "} << "# x" << false << false;
        QTest::newRow("trailing blanks") << QStringList{"tmp   "} << "tmp" << false << true;
        QTest::newRow("dot escaped") << QStringList{"a.c"} << "abc" << false << false;
        // a.txt is ignored by the first rule, brought back by the second and ignored again by the
        // third.
        QTest::newRow("last rule wins") << QStringList{"*.txt", "!a.txt", "a.txt"} << "a.txt" << false << true;
        // In common regular expression dialects a closing $ also matches just before a final
        // newline, which would let "x" match "x\n".
        QTest::newRow("no match before newline") << QStringList{"x"} << "x\n" << false << false;
    }
    void gitIgnoreRules()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(bool, ignored);
        QCOMPARE(GitIgnore(lines).isIgnored(path, isDir), ignored);
    }

    // Of the files written here, .env, the .hidden folder, b.log, the top-level top.tmp, yarn.lock
    // and the contents of sub are left out. src/top.tmp stays because /top.tmp is anchored to the
    // root, and keep.log stays because of its negation.
    void walkHonoursIgnores()
    {
        TempDir base;
        base.write(".gitignore", "*.log\n!keep.log\n/top.tmp\n");
        base.write(".env", "SECRET=1");
        base.write(".env.example", "SECRET=");
        base.write(".hidden/x.txt", "x");
        base.write("a.txt", "a");
        base.write("b.log", "b");
        base.write("keep.log", "k");
        base.write("top.tmp", "t");
        base.write("src/top.tmp", "t");
        base.write("build", "a file named build");
        base.write("sub/build/o.o", "o");
        base.write("sub/node_modules/m.js", "m");
        base.write("yarn.lock", "l");
        base.write("src/main.c", "int main;");
        base.write("src/A.c", "upper sorts first");
        // Were the link followed, the files of src would be listed a second time under srclink.
        QVERIFY(QFile::link(base.path() + "/src", base.path() + "/srclink"));

        ProjectRoot root(base.path());
        const auto files = waitTask(root.walk());
        QCOMPARE(relativePaths(files), (QStringList{".env.example", ".gitignore", "a.txt", "build", "keep.log",
                                                    "src/A.c", "src/main.c", "src/top.tmp"}));
        // "SECRET=" is 7 bytes long.
        QCOMPARE(files.first().size, 7);
        QCOMPARE(files.first().path, base.path() + "/.env.example");

        // Starting in src does not change the base of the names: they still count from the project
        // root. A start folder that is missing gives an empty list rather than an error.
        const auto filtered = waitTask(root.walk([](const QString &rel) { return rel.endsWith(".c"); },
                                                 base.path() + "/src"));
        QCOMPARE(relativePaths(filtered), (QStringList{"src/A.c", "src/main.c"}));
        QVERIFY(waitTask(root.walk({}, base.path() + "/missing")).isEmpty());
    }

    void walkStopsAtTheCap()
    {
        TempDir base;
        base.mkdir("many");
        for (int i = 0; i < 3000; ++i) {
            // Padding to four digits makes name order equal number order, so the 2000th file is
            // f1999.txt. The QFile closes at the end of each round, so open handles do not pile
            // up.
            QFile f(base.filePath(QString("many/f%1.txt").arg(i, 4, 10, QChar('0'))));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        base.write("z1/a.txt", "a");
        base.write("z1/b.txt", "b");
        base.write("z2/a.txt", "a");
        ProjectRoot root(base.path());
        const QStringList files = relativePaths(waitTask(root.walk()));
        // 2000 files from many, plus one each from z1 and z2; z1/b.txt is the one held back.
        QCOMPARE(files.size(), 2002);
        QCOMPARE(files.at(1999), QString("many/f1999.txt"));
        // Each later folder still adds one file before the cap stops it again.
        QCOMPARE(files.mid(2000), (QStringList{"z1/a.txt", "z2/a.txt"}));
    }
};

QTEST_GUILESS_MAIN(TestProjectRoot)
#include "tst_project_root.moc"
