/*
 * Feeds fixed text to the git output code and compares whole rendered strings, so neither git nor
 * a repository is needed. Status text goes through GitStatus::parse and then render and isClean,
 * diffs built by the small helpers go through capGitDiff with a budget of 400 pieces, and blame
 * text goes through renderGitBlame. In the data-driven tests a _data slot fills the rows that the
 * slot of the same name fetches by column name.
 */
#include "tools/git/git_output.h"

#include <QTest>

using namespace kv;

namespace {

// One file's diff: its header, then `added` and `removed` change lines, `lines` pieces in all.
QStringList fileDiff(const QString &path, int lines, int removed = 0)
{
    QStringList out{QStringLiteral("diff --git a/%1 b/%1").arg(path), QStringLiteral("--- a/%1").arg(path),
                    QStringLiteral("+++ b/%1").arg(path), QStringLiteral("@@ -1 +1 @@")};
    // The four header pieces are already in place, so i - 4 counts change lines: with 401 pieces
    // and 10 removed, i runs from 4 to 400 and gives 10 old lines, then 387 new ones.
    for (int i = out.size(); i < lines; ++i)
        out << (i - 4 < removed ? QStringLiteral("-old %1").arg(i) : QStringLiteral("+new %1").arg(i));
    return out;
}

QString joined(const QList<QStringList> &parts)
{
    // The join puts no newline after the last piece; a caller that wants one adds a part holding
    // an empty string.
    QStringList all;
    for (const auto &part : parts)
        all << part;
    return all.join(QLatin1Char('\n'));
}

} // namespace

class TestGitOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parsesAndRenders_data()
    {
        QTest::addColumn<QString>("porcelain");
        QTest::addColumn<QString>("rendered");
        QTest::addColumn<bool>("clean");
        QTest::newRow("empty") << "" << "Branch: (unknown)\nStaged (0): none\nUnstaged (0): none\nUntracked (0): none"
                               << true;
        // Counts without an upstream name leave the branch line bare.
        QTest::newRow("ahead/behind without upstream")
            << "# branch.oid abc\n# branch.head main\n# branch.ab +0 -3\n"
            << "Branch: main\nStaged (0): none\nUnstaged (0): none\nUntracked (0): none" << true;
        QTest::newRow("blank in path, both lists")
            << "# branch.head main\n1 MM N... 100644 100644 100644 1111111 2222222 my file.txt\n"
            << "Branch: main\nStaged (1):\n  modified my file.txt\nUnstaged (1):\n  modified my file.txt\n"
               "Untracked (0): none"
            << false;
        // A rename entry has one more field, the score, and its path field holds the new and the
        // old name split by a tab; only the part before the tab is rendered.
        QTest::newRow("rename keeps the new path")
            << "# branch.head main\n2 R. N... 100644 100644 100644 1111111 1111111 R100 new name.txt\told.txt\n"
            << "Branch: main\nStaged (1):\n  renamed new name.txt\nUnstaged (0): none\nUntracked (0): none" << false;
        QTest::newRow("other letters stand for themselves, ignored entries skipped")
            << "# branch.head (detached)\n1 .X N... 100644 100644 100644 1 1 odd\n! ignored.log\n"
            << "Branch: HEAD (detached)\nStaged (0): none\nUnstaged (1):\n  X odd\nUntracked (0): none" << false;
        QTest::newRow("conflict section last")
            << "# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -1\n"
               "u UU N... 100644 100644 100644 100644 1 2 3 a b.txt\n? new.txt\n"
            << "Branch: main (tracking origin/main, ahead 2, behind 1)\nStaged (0): none\nUnstaged (0): none\n"
               "Untracked (1):\n  new.txt\nConflicted (1):\n  a b.txt"
            << false;
    }
    void parsesAndRenders()
    {
        QFETCH(QString, porcelain);
        QFETCH(QString, rendered);
        QFETCH(bool, clean);
        const GitStatus status = GitStatus::parse(porcelain);
        QCOMPARE(status.render(), rendered);
        QCOMPARE(status.isClean(), clean);
    }

    void capsDiffs_data()
    {
        const QString hint = QStringLiteral("Call git diff with a path for one file.");
        QTest::addColumn<QString>("diff");
        QTest::addColumn<QString>("expected");
        // 399 pieces plus an empty one make exactly 400; the expected text lacks only the final
        // newline.
        const QString exact = joined({fileDiff("a", 399), {QString()}});
        QTest::newRow("400 pieces stay whole") << exact << joined({fileDiff("a", 399)});
        QTest::newRow("401 pieces in one file")
            << joined({fileDiff("a", 401, 10)})
            << "\n[Diff truncated at 400 lines: 0 of 1 files shown. Not shown:\n  a  +387 -10\n" + hint + "]";
        QTest::newRow("three files of 150")
            << joined({fileDiff("a", 150), fileDiff("b", 150), fileDiff("c", 150)})
            << joined({fileDiff("a", 150), fileDiff("b", 150),
                       {QString(), "[Diff truncated at 400 lines: 2 of 3 files shown. Not shown:", "  c  +146 -0",
                        hint + "]"}});
        // The small file would fit the budget by itself, but once one file is left out the later
        // ones are too.
        QTest::newRow("nothing after the first left out")
            << joined({fileDiff("big", 500), fileDiff("small", 10)})
            << joined({{QString(), "[Diff truncated at 400 lines: 0 of 2 files shown. Not shown:", "  big  +496 -0",
                        "  small  +6 -0", hint + "]"}});
        // 420 pieces before the first file header are kept whole, yet they use up the budget, so
        // even a file of five pieces is left out.
        QStringList preamble;
        for (int i = 0; i < 420; ++i)
            preamble << QStringLiteral("stat line %1").arg(i);
        QTest::newRow("preamble over budget stays whole")
            << joined({preamble, fileDiff("a", 5)})
            << joined({preamble,
                       {QString(), "[Diff truncated at 400 lines: 0 of 1 files shown. Not shown:", "  a  +1 -0",
                        hint + "]"}});
        // Without a file header there is nothing to leave out: 421 pieces come back uncut, less
        // the blank end.
        QTest::newRow("no file headers at all") << joined({preamble, {"  "}}) << joined({preamble});
    }
    void capsDiffs()
    {
        QFETCH(QString, diff);
        QFETCH(QString, expected);
        QCOMPARE(capGitDiff(diff, QStringLiteral("Call git diff with a path for one file."), 400), expected);
    }

    // Authors are cut or padded to 12 so the dates line up; the date is the local one (TZ=UTC here).
    void rendersBlame()
    {
        // The two times are the last second of a day and the midnight after it in UTC, so the rows
        // get different dates. The line number shown is the second one after the hash, 12 and 13,
        // not 3 and 4.
        const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        const QString text = hash + " 3 12 1\nauthor Bartholomew Longname\nauthor-time 1700006399\nsummary x\n"
                                    "filename f\n\tint main() {\n"
            + hash + " 4 13\nauthor Al\nauthor-time 1700006400\n\t  return 0;\n";
        QCOMPARE(renderGitBlame(text), QStringLiteral("   12  0123456  Bartholomew   2023-11-14  int main() {\n"
                                                      "   13  0123456  Al            2023-11-15    return 0;"));
        QCOMPARE(renderGitBlame(QString()), QStringLiteral("No blame output."));
    }
};

QTEST_GUILESS_MAIN(TestGitOutput)
#include "tst_git_output.moc"
