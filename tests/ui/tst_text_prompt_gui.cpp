// The multi-line text prompt sizes its field by the lines on screen: wrapped paragraphs count each
// line they wrap into, from 3 lines up to 12, and the field scrolls beyond.
#include "ui/text_prompt_dialog.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/theme.h"
#include "drain_events.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

using namespace kv;
using namespace kv::test;

namespace {

const QString kSentence = QStringLiteral("Retries pile up because each failure is re-queued at once. ");

// The lines the field itself has laid the text out in.
int laidOutLines(QPlainTextEdit *edit)
{
    int lines = 0;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) {
        (void)edit->document()->documentLayout()->blockBoundingRect(b); // lays the block out
        lines += qMax(1, b.layout()->lineCount());
    }
    return lines;
}

QString linesOf(int count, const QString &line = QStringLiteral("line"))
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << line;
    return out.join(QLatin1Char('\n'));
}

} // namespace

class TestTextPrompt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Light));
    }

    void heightFollowsTheLinesOnScreen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("blocks");    // paragraphs in the text
        QTest::addColumn<int>("minLines");  // at least this many lines on screen (wrapping)
        QTest::addColumn<int>("shown");     // lines the field is high; 0: as many as are on screen
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("empty") << QString() << 1 << 1 << 3 << false;
        QTest::newRow("one short line") << QStringLiteral("Hello") << 1 << 1 << 3 << false;
        QTest::newRow("five lines") << linesOf(5) << 5 << 5 << 5 << false;
        QTest::newRow("twelve lines") << linesOf(12) << 12 << 12 << 12 << false;
        QTest::newRow("twenty lines") << linesOf(20) << 20 << 20 << 12 << true;
        QTest::newRow("one paragraph wrapping") << kSentence.repeated(6) << 1 << 4 << 0 << false;
        QTest::newRow("short lines and a wrapping one") << linesOf(2) + QLatin1Char('\n') + kSentence.repeated(6) << 3 << 6
                                                       << 0 << false;
        QTest::newRow("one paragraph wrapping past twelve") << kSentence.repeated(30) << 1 << 13 << 12 << true;
        QTest::newRow("long lines beyond twelve") << linesOf(8, kSentence.repeated(3)) << 8 << 13 << 12 << true;
    }

    void heightFollowsTheLinesOnScreen()
    {
        QFETCH(QString, text);
        QFETCH(int, blocks);
        QFETCH(int, minLines);
        QFETCH(int, shown);
        QFETCH(bool, scrolls);
        QWidget window;
        window.resize(1000, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto prompt = showTextPrompt(&window, QStringLiteral("Resend"), text, QStringLiteral("Edit message"), true);
        auto *card = window.findChild<TextPromptCard *>();
        QVERIFY(card);
        QPlainTextEdit *edit = card->textEdit();
        QTRY_VERIFY(edit->isVisible() && QApplication::focusWidget() == edit);
        kv::test::drainEvents(); // the card's resize to its text runs from posted layout events

        const int onScreen = laidOutLines(edit);
        QCOMPARE(edit->document()->blockCount(), blocks);
        QVERIFY2(onScreen >= minLines, qPrintable(QString::number(onScreen)));
        const int expected = shown ? shown : onScreen;
        QVERIFY2(expected >= 3 && expected <= 12, qPrintable(QString::number(expected)));
        // The viewport holds exactly that many lines: each one whole, no room for another.
        const QTextBlock first = edit->document()->begin();
        const qreal line = first.layout()->lineAt(0).height();
        const qreal room = edit->viewport()->height() - 2 * edit->document()->documentMargin();
        QVERIFY2(room >= expected * line && room < (expected + 1) * line,
                 qPrintable(QStringLiteral("%1 px for %2 lines of %3 px").arg(room).arg(expected).arg(line)));
        QCOMPARE(edit->verticalScrollBar()->maximum() > 0, scrolls);
        if (QTest::currentDataTag() == QLatin1String("short lines and a wrapping one"))
            QVERIFY(kv::test::saveScreenshot(&window, QStringLiteral("text_prompt_wrapped.png")));

        // Typing follows: a new line grows the field while it is below 12 lines.
        if (onScreen >= 3 && expected < 12) {
            edit->moveCursor(QTextCursor::End);
            QTest::keyClick(edit, Qt::Key_Return);
            QTRY_VERIFY(edit->viewport()->height() - 2 * edit->document()->documentMargin() >= (expected + 1) * line);
        }
        card->finish();
        QTRY_VERIFY(prompt.isReady());
    }
};

QTEST_MAIN(TestTextPrompt)
#include "tst_text_prompt_gui.moc"
