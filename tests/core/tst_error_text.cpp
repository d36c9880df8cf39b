// The one failure-to-text function, over the exceptions the screens and the engine show.
#include "companion/server_control_client.h"
#include "core/client/connection_errors.h"
#include "core/error_text.h"
#include "core/providers/async_value.h"
#include "data/database_error.h"
#include "engine/request/model_choice.h"
#include "sync/sync_failure.h"

#include <QTest>

#include <functional>
#include <stdexcept>

// QTest::addColumn and QFETCH need the type known to Qt's meta-type system.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace kv;

namespace {

// Runs the function and returns what it threw as a value that can sit in a table row; the pointer
// keeps the exception alive after the catch block ends. A function that throws nothing gives a
// null pointer.
std::exception_ptr caught(const std::function<void()> &raise)
{
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

} // namespace

class TestErrorText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messageOfEachFailure_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("connection") << caught([] {
            throw ConnectionException(ConnectionErrorKind::unreachable, QStringLiteral("Can't reach 127.0.0.1:9"));
        }) << QStringLiteral("Can't reach 127.0.0.1:9");
        // The numeric code is not part of the text: just the message is expected.
        QTest::newRow("store") << caught([] { throw DatabaseException(QStringLiteral("disk I/O error"), 10); })
                               << QStringLiteral("disk I/O error");
        QTest::newRow("server control") << caught([] {
            throw ServerControlException(ServerControlErrorKind::locked, QStringLiteral("The engine is busy"));
        }) << QStringLiteral("The engine is busy");
        QTest::newRow("sync") << caught([] { throw SyncError(QStringLiteral("folder gone")); })
                              << QStringLiteral("folder gone");
        // The bytes of what() must be read as UTF-8; read as Latin-1, the ü and the dash would
        // each turn into several characters.
        QTest::newRow("plain, not ASCII") << caught([] { throw std::runtime_error("Zürich – über"); })
                                          << QStringLiteral("Zürich – über");
        // An int has no message to take, so the default words are used.
        QTest::newRow("not an exception") << caught([] { throw 42; }) << QStringLiteral("Unknown error");
        // A null pointer means there was no failure, and gives empty text instead of the default
        // words.
        QTest::newRow("none") << std::exception_ptr() << QString();
    }

    void messageOfEachFailure()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, text);
        QCOMPARE(exceptionMessage(failure), text);
    }

    // Callers that put the text inside a sentence keep their own words for an unknown failure.
    void callersKeepTheirWordsForTheUnknown()
    {
        // The same unreadable failure goes to three functions. The first is handed its words as an
        // argument, while the other two bring their own.
        const std::exception_ptr odd = caught([] { throw 42; });
        QCOMPARE(exceptionMessage(odd, QStringLiteral("no idea")), QStringLiteral("no idea"));
        QCOMPARE(sync::failureText(odd), QStringLiteral("unknown failure"));
        QCOMPARE(loadFailureText(QStringLiteral("m1"), odd), QStringLiteral("Could not load m1: unknown error"));
        const std::exception_ptr refused = caught([] {
            throw ConnectionException(ConnectionErrorKind::unreachable, QStringLiteral("refused"));
        });
        // A failure that has a message puts it after the same prefix, in place of "unknown error".
        QCOMPARE(loadFailureText(QStringLiteral("m1"), refused), QStringLiteral("Could not load m1: refused"));
        // Here too the message wins over the function's own words.
        QCOMPARE(sync::failureText(caught([] { throw DatabaseException(QStringLiteral("locked"), 5); })),
                 QStringLiteral("locked"));
    }
};

QTEST_GUILESS_MAIN(TestErrorText)
#include "tst_error_text.moc"
