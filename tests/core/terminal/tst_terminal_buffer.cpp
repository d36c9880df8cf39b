/*
 * Feeds bytes to a TerminalBuffer as a program would and checks the lines, styles and scroll-back
 * they produce, then the bytes the buffer sends back for keys and pastes. No shell runs here:
 * write plays the program's output and outputSink collects what would be its input. Each test
 * builds its own buffer, so they share nothing and run in any order.
 */
#include "core/terminal/terminal_buffer.h"

#include <QTest>

#include <vterm_keycodes.h>

using namespace kv;

class TestTerminalBuffer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void characterSplitAcrossWritesShowsOnce()
    {
        TerminalBuffer buffer;
        // The é is the bytes C3 A9, cut between the two writes: length 4 covers c, a, f and C3.
        // The buffer must hold C3 until A9 arrives.
        buffer.write("caf\xC3", 4);
        buffer.write("\xA9!", 2);
        QCOMPARE(buffer.lineText(0), QStringLiteral("café!"));
    }

    void keepsTheNewestLines()
    {
        TerminalBuffer buffer;
        QByteArray all;
        for (int i = 1; i <= 20000; ++i)
            all += "\x1b[3" + QByteArray::number(i % 8) + "mline " + QByteArray::number(i) + "\x1b[0m\r\n";
        buffer.write(all);
        QCOMPARE(buffer.lineCount(), 10000);
        QCOMPARE(buffer.lineText(0), QStringLiteral("line 10002"));
        QCOMPARE(buffer.lineText(buffer.lineCount() - 2), QStringLiteral("line 20000"));

        buffer.clear();
        QCOMPARE(buffer.scrollbackCount(), 0);
        // With no scroll-back left, the line count is just the rows of the screen.
        QCOMPARE(buffer.lineCount(), buffer.rows());
        QCOMPARE(buffer.lineText(0), QString());
    }

    // Lines that go into the scroll-back on a shrink come back, text and colours, on a grow.
    void resizeRoundTripKeepsTextAndStyle()
    {
        TerminalBuffer buffer(10, 40);
        buffer.write("\x1b[1;31mred\x1b[0m \x1b[48;2;1;2;3mrgb\x1b[0m \xe4\xb8\xad\xe6\x96\x87 x\xF0\x9F\x98\x80y\r\n");
        for (int i = 0; i < 5; ++i)
            buffer.write("filler\r\n");
        const TerminalLine before = buffer.line(0);
        // Six written lines and the cursor's row take seven rows, so three rows cannot hold them
        // and the top line moves to the scroll-back.
        buffer.resize(3, 40);
        QVERIFY(buffer.scrollbackCount() > 0);
        QCOMPARE(buffer.lineText(0), before.text.trimmed());
        buffer.resize(10, 40);
        QCOMPARE(buffer.scrollbackCount(), 0);
        const TerminalLine after = buffer.line(0);
        QCOMPARE(after.text, before.text);
        // Equal sizes are checked first, so the loop can index both lists with one counter.
        QCOMPARE(after.runs.size(), before.runs.size());
        for (std::size_t i = 0; i < after.runs.size(); ++i) {
            QCOMPARE(after.runs[i].column, before.runs[i].column);
            QVERIFY(after.runs[i].style == before.runs[i].style);
        }
        QVERIFY(before.runs.front().style.bold);
        QCOMPARE(before.runs.front().style.fg.kind, TerminalColor::Indexed);
        // Code 31 is palette entry 1, and it stays 1 although the run is bold.
        QCOMPARE(before.runs.front().style.fg.value, 1u);
    }

    // The literal is split before "ab" because a and b are hex digits and would be read as part of
    // the \x80 escape.
    void columnsMapToTextIndexes()
    {
        TerminalBuffer buffer;
        // A wide character takes two cells, an emoji two cells and two UTF-16 units.
        buffer.write("\xe4\xb8\xad\xF0\x9F\x98\x80" "ab");
        const TerminalLine line = buffer.line(0);
        // By column 中 fills 0-1, the emoji 2-3, a 4 and b 5; by UTF-16 index they start at 0, 1, 3
        // and 4. The right half of a wide character maps to that character's start.
        QCOMPARE(line.text, QStringLiteral("中😀ab"));
        QCOMPARE(line.indexOfColumn(0), 0);
        QCOMPARE(line.indexOfColumn(1), 0);
        QCOMPARE(line.indexOfColumn(2), 1);
        QCOMPARE(line.indexOfColumn(3), 1);
        QCOMPARE(line.indexOfColumn(4), 3);
        QCOMPARE(line.indexOfColumn(5), 4);
        // The end column is exclusive: 2 to 6 takes the emoji, a and b.
        QCOMPARE(buffer.text(0, 2, 0, 6), QStringLiteral("😀ab"));
    }

    void keysAndPasteFollowTheProgramsModes()
    {
        TerminalBuffer buffer;
        QByteArray sent;
        buffer.outputSink = [&sent](const char *s, std::size_t n) { sent.append(s, qsizetype(n)); };
        buffer.sendKey(VTERM_KEY_UP, 0);
        buffer.sendChar('c', VTERM_MOD_CTRL);
        // Up is ESC [ A, and Ctrl+C is the single byte 3.
        QCOMPARE(sent, QByteArray("\x1b[A\x03"));
        sent.clear();
        buffer.paste(QStringLiteral("a\nb"));
        // A pasted newline goes out as a carriage return, the byte Enter sends.
        QCOMPARE(sent, QByteArray("a\rb"));
        sent.clear();
        buffer.write("\x1b[?2004h"); // the program asks for bracketed paste
        buffer.paste(QStringLiteral("x"));
        QCOMPARE(sent, QByteArray("\x1b[200~x\x1b[201~"));
    }
};

QTEST_GUILESS_MAIN(TestTerminalBuffer)
#include "tst_terminal_buffer.moc"
