/*
 * Checks the short summary drawn from a text that may still be growing, with a table of texts and
 * the wording expected for each. An invalid QVariant in the second column stands for no summary,
 * which keeps that case apart from an empty string.
 */
#include "core/client/activity_summary.h"

#include <QTest>

using namespace kv;

class TestActivitySummary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void summary_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariant>("summary"); // invalid: none
        const QVariant none;
        QTest::newRow("blank") << " \n\t " << none;
        // The text breaks off inside the second sentence, so the finished one before it is shown.
        QTest::newRow("unfinished shows the sentence before")
            << "Let me read the config file. Then I will run" << QVariant("Let me read the config file\u2026");
        QTest::newRow("finished shows the last")
            << "Let me read the config file. Then I will run the tests." << QVariant("Then I will run the tests\u2026");
        // With no finished sentence to fall back on, the open one is used, its first letter
        // raised.
        QTest::newRow("one unfinished sentence") << "looking at the" << QVariant("Looking at the\u2026");
        QTest::newRow("too short") << "OK." << none;
        QTest::newRow("only a code block") << "```js\nconsole.log(1)\n```" << none;
        // "and" is the tenth word, where the cut falls; the dot inside the file name does not end
        // a sentence.
        QTest::newRow("inline code kept, ten words")
            << "I will now check `settings.yaml` for the port value and then restart the local server"
            << QVariant("I will now check settings.yaml for the port value and\u2026");
        QTest::newRow("underscores deleted in words") << "Opening my_notes.txt now." << QVariant("Opening mynotes.txt now\u2026");
        QTest::newRow("tenth word loses its punctuation")
            << "I read the logs and found the failing request here, so next I fix the handler"
            << QVariant("I read the logs and found the failing request here\u2026");
        QTest::newRow("list marker") << "- update the docs" << QVariant("Update the docs\u2026");
        QTest::newRow("numbered marker") << "Plan:\n2) write the parser\n" << QVariant("Write the parser\u2026");
        QTest::newRow("line break finishes") << "**Step one** done\nnext we look at the" << QVariant("Step one done\u2026");
        QTest::newRow("trailing line break") << "Checking the imports\n" << QVariant("Checking the imports\u2026");
        QTest::newRow("colon finishes") << "First. Here is what I found:" << QVariant("Here is what I found\u2026");
        QTest::newRow("link keeps its text") << "See [the guide](http://x/y) for details." << QVariant("See the guide for details\u2026");
        // The quoted line is unfinished, so the heading above it is the last finished line.
        QTest::newRow("headings and quotes") << "## Summary\n> quoted words here" << QVariant("Summary\u2026");
        QTest::newRow("code fence between") << "Run this:\n```\nmake\n```\nThen the build passes." << QVariant("Then the build passes\u2026");
        // The text has 16 + 1200 + 5 = 1221 characters. The last 1200 are 1195 letters and "
        // end.", so the cut lands inside the long word, whose first kept letter is raised.
        QTest::newRow("only the last 1200 characters")
            << QString(QStringLiteral("Early sentence. ") + QString(1200, QLatin1Char('w')) + QStringLiteral(" end."))
            << QVariant(QString(QLatin1Char('W') + QString(1194, QLatin1Char('w')) + QStringLiteral(" end\u2026")));
    }
    void summary()
    {
        QFETCH(QString, text);
        QFETCH(QVariant, summary);
        const std::optional<QString> r = activitySummary(text);
        // Presence is compared first, and a mismatch leaves the test here, so the value below is
        // read with both sides agreeing.
        QCOMPARE(r.has_value(), summary.isValid());
        if (r)
            QCOMPARE(*r, summary.toString());
    }
};

QTEST_GUILESS_MAIN(TestActivitySummary)
#include "tst_activity_summary.moc"
