// Titles made from a conversation's first message.
#include "engine/chat_controller.h"

#include <QTest>

using namespace kv;

class TestChatTitle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void titleFrom_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("short") << QStringLiteral("  hello there  ") << QStringLiteral("hello there");
        QTest::newRow("first line only") << QStringLiteral("first\nsecond") << QStringLiteral("first");
        // Sixty units is the longest text that comes back whole; with one unit more, the cut in
        // the next row applies.
        QTest::newRow("exactly 60") << QString(60, QLatin1Char('x')) << QString(60, QLatin1Char('x'));
        // A cut title keeps 57 units and adds the ellipsis, which is a single unit, so 61 units in
        // give 58 out, under the limit of 60.
        QTest::newRow("61 is cut") << QString(61, QLatin1Char('x')) << QString(57, QLatin1Char('x')) + QStringLiteral("…");
        // Counted in UTF-16 units, as the rest of the chat counts text.
        QTest::newRow("wide characters") << QString(31, QChar(0x00e9)) + QString(30, QLatin1Char('y'))
                                         << QString(31, QChar(0x00e9)) + QString(26, QLatin1Char('y')) + QStringLiteral("…");
        // A null text gives a title equal to a null QString; an empty title would pass too, since
        // QString treats the two as equal.
        QTest::newRow("empty") << QString() << QString();
    }

    void titleFrom()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(ChatController::titleFrom(text), title);
    }
};

QTEST_GUILESS_MAIN(TestChatTitle)
#include "tst_chat_title.moc"
