/*
 * Runs bridge operations against a scripted channel handler and compares both what the host was
 * asked and what the caller gets back. A row names an operation; run passes it through runCatching
 * to runOperation, which calls the bridge and turns the result into a QVariant, while the handler
 * records the call and gives the row's reply. Exceptions become text in Outcome, so values and
 * failures are compared alike. Further tests cover a channel without a handler, the time zone of
 * the last check and the bridge the provider gives.
 */
#include "core/platform/native_bridge.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;
using kv::test::waitTask;

namespace {

// Runs one bridge operation by name and returns its result in a comparable form.
QCoro::Task<QVariant> runOperation(NativeBridge *bridge, QString op)
{
    const QString p = QStringLiteral("/home/u/a.pdf");
    // An empty optional becomes an invalid variant, which is not equal to a variant holding an
    // empty string. The rows can therefore tell "no answer" from "an empty answer".
    const auto opt = [](const std::optional<QString> &s) { return s ? QVariant(*s) : QVariant(); };
    if (op == QLatin1String("extractText"))
        co_return opt(co_await bridge->extractText(p));
    if (op == QLatin1String("readPasteboard")) {
        const PasteboardContent c = co_await bridge->readPasteboard();
        // An absent image stays in the map as an invalid variant instead of being left out,
        // because pasteboard() builds the expected map with both keys and the maps are compared
        // whole.
        co_return QVariantMap{{QStringLiteral("files"), c.files},
                              {QStringLiteral("image"), c.image ? QVariant(*c.image) : QVariant()}};
    }
    if (op == QLatin1String("createBookmark"))
        co_return opt(co_await bridge->createBookmark(p));
    if (op == QLatin1String("resolveBookmark"))
        co_return opt(co_await bridge->resolveBookmark(QStringLiteral("Ym0=")));
    if (op == QLatin1String("downloadUbiquitousItem"))
        co_return co_await bridge->downloadUbiquitousItem(p);
    if (op == QLatin1String("updaterState")) {
        const auto s = co_await bridge->updaterState();
        // No state at all gives an invalid variant, while a state with nothing filled in gives a
        // full map of defaults as in emptyUpdater. The two cases must stay distinct.
        if (!s)
            co_return QVariant();
        co_return QVariantMap{{QStringLiteral("automatic"), s->automatic}, {QStringLiteral("asked"), s->asked},
                              {QStringLiteral("canCheck"), s->canCheck}, {QStringLiteral("version"), s->version},
                              {QStringLiteral("build"), s->build}, {QStringLiteral("feedHost"), s->feedHost},
                              {QStringLiteral("lastCheckMs"),
                               s->lastCheck ? QVariant(s->lastCheck->toMSecsSinceEpoch()) : QVariant()}};
    }
    // These operations have no result to compare, so they share the "done" at the end: reaching it
    // shows that the call finished without throwing. A new operation needs its own branch before a
    // row may name it, since runCatching does not turn the logic_error below into an outcome.
    if (op == QLatin1String("checkForUpdates"))
        co_await bridge->checkForUpdates();
    else if (op == QLatin1String("setAutomaticUpdateChecks"))
        co_await bridge->setAutomaticUpdateChecks(true);
    else if (op == QLatin1String("setLightDockIcon"))
        co_await bridge->setLightDockIcon(true);
    else if (op == QLatin1String("openPath"))
        co_await bridge->openPath(p);
    else if (op == QLatin1String("revealInFinder"))
        co_await bridge->revealInFinder(p);
    else
        throw std::logic_error("unknown operation");
    co_return QStringLiteral("done");
}

// Result of one operation. When failure is not empty, value was never assigned and is still
// invalid, so it must be read only after failure has been checked.
struct Outcome {
    QVariant value;
    QString failure; // "" or "native <code>: <message>" or "type"
};

// QCoro::waitFor never returns when the awaited task throws: catch inside the coroutine.
QCoro::Task<Outcome> runCatching(NativeBridge *bridge, QString op)
{
    Outcome outcome;
    try {
        outcome.value = co_await runOperation(bridge, op);
    } catch (const NativeException &e) {
        // Keeps both parts of the exception in one string: code "args" with message "path
        // required" becomes "native args: path required", the form the failure column uses.
        outcome.failure = QStringLiteral("native %1: %2").arg(e.code(), e.message());
    } catch (const NativeTypeError &) {
        outcome.failure = QStringLiteral("type");
    }
    co_return outcome;
}

Outcome run(NativeBridge &bridge, const QString &op)
{
    // The coroutine holds only a pointer to the bridge, which is enough because waitTask gives
    // back the finished outcome before this function returns. The name is copied into the
    // coroutine, so it survives each suspension.
    return waitTask(runCatching(&bridge, op));
}

const QString kPath = QStringLiteral("/home/u/a.pdf");
const QVariantMap kPathArgs{{QStringLiteral("path"), kPath}};

// Expected result of readPasteboard. It holds a QStringList where the scripted replies hold a
// QVariantList, so a match also shows that the bridge converted the list.
QVariantMap pasteboard(QStringList files, QVariant image = {})
{
    return {{QStringLiteral("files"), files}, {QStringLiteral("image"), image}};
}

// Expected state when the host's map lacks the other keys: flags are false, texts are empty, and
// the time is invalid unless the row passes one.
QVariantMap emptyUpdater(QVariant lastCheckMs = {})
{
    return {{QStringLiteral("automatic"), false}, {QStringLiteral("asked"), false}, {QStringLiteral("canCheck"), false},
            {QStringLiteral("version"), QString()}, {QStringLiteral("build"), QString()},
            {QStringLiteral("feedHost"), QString()}, {QStringLiteral("lastCheckMs"), lastCheckMs}};
}

} // namespace

class TestNativeBridge : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The op column is the name runOperation knows, and method is the name that must arrive on the
    // channel; they can differ, as updaterState and "updates.state" do. For an error reply, the
    // reply column holds a string list with the code first and the message second. The expected
    // column counts only when failure is empty.
    void scriptedHost_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("args");
        QTest::addColumn<int>("replyKind"); // MethodReply::Kind
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("failure");

        // The kinds are stored as int to match the replyKind column, and scriptedHost casts them
        // back. QFETCH there has to name the same type as the column.
        const int ok = int(MethodReply::Kind::Success), err = int(MethodReply::Kind::Error),
                  none = int(MethodReply::Kind::NotImplemented);
        // Six bytes: 0x89, the letters PNG, CR and LF. The hex escape ends by itself at P, which
        // is not a hex digit.
        const QByteArray png("\x89PNG\r\n", 6);
        const QVariantMap bookmarkArgs{{QStringLiteral("bookmark"), QStringLiteral("Ym0=")}};
        const QString done = QStringLiteral("done");

        QTest::newRow("extractText text") << "extractText" << "extractText" << QVariant(kPathArgs) << ok
                                          << QVariant(QStringLiteral("--- page 1 ---\nHi\n"))
                                          << QVariant(QStringLiteral("--- page 1 ---\nHi\n")) << "";
        QTest::newRow("extractText null") << "extractText" << "extractText" << QVariant(kPathArgs) << ok << QVariant()
                                          << QVariant() << "";
        // A reply of the wrong type must raise the type error; the number is not to be turned into
        // the text "42".
        QTest::newRow("extractText number") << "extractText" << "extractText" << QVariant(kPathArgs) << ok
                                            << QVariant(42) << QVariant() << "type";
        // A host that does not know the method looks to the caller like one that answered null: no
        // text and no exception.
        QTest::newRow("extractText not implemented") << "extractText" << "extractText" << QVariant(kPathArgs) << none
                                                     << QVariant() << QVariant() << "";
        QTest::newRow("readPasteboard files win")
            << "readPasteboard" << "readPasteboard" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("files"), QVariantList{QStringLiteral("/a"), QStringLiteral("/b")}}})
            << QVariant(pasteboard({QStringLiteral("/a"), QStringLiteral("/b")})) << "";
        QTest::newRow("readPasteboard image")
            << "readPasteboard" << "readPasteboard" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("image"), png}}) << QVariant(pasteboard({}, png)) << "";
        // An empty map and the null reply of the next row must give the same content, no files and
        // no image, so callers need not handle a missing answer.
        QTest::newRow("readPasteboard empty map") << "readPasteboard" << "readPasteboard" << QVariant() << ok
                                                  << QVariant(QVariantMap()) << QVariant(pasteboard({})) << "";
        QTest::newRow("readPasteboard null") << "readPasteboard" << "readPasteboard" << QVariant() << ok << QVariant()
                                             << QVariant(pasteboard({})) << "";
        // The list itself has the right type here and only its element is wrong: the 7 must raise
        // the type error rather than be skipped or become "7".
        QTest::newRow("readPasteboard bad files")
            << "readPasteboard" << "readPasteboard" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("files"), QVariantList{7}}}) << QVariant() << "type";
        QTest::newRow("createBookmark") << "createBookmark" << "createBookmark" << QVariant(kPathArgs) << ok
                                        << QVariant(QStringLiteral("Ym0=")) << QVariant(QStringLiteral("Ym0=")) << "";
        QTest::newRow("createBookmark error")
            << "createBookmark" << "createBookmark" << QVariant(kPathArgs) << err
            << QVariant(QStringList{QStringLiteral("bookmark"), QStringLiteral("The file does not exist.")})
            << QVariant() << "native bookmark: The file does not exist.";
        // The stale flag does not change the outcome: the path is returned even when the host
        // marks the bookmark as stale.
        QTest::newRow("resolveBookmark path")
            << "resolveBookmark" << "resolveBookmark" << QVariant(bookmarkArgs) << ok
            << QVariant(QVariantMap{{QStringLiteral("path"), QStringLiteral("/p")}, {QStringLiteral("stale"), true}})
            << QVariant(QStringLiteral("/p")) << "";
        QTest::newRow("resolveBookmark no path") << "resolveBookmark" << "resolveBookmark" << QVariant(bookmarkArgs)
                                                 << ok << QVariant(QVariantMap()) << QVariant() << "";
        QTest::newRow("resolveBookmark bad base64")
            << "resolveBookmark" << "resolveBookmark" << QVariant(bookmarkArgs) << err
            << QVariant(QStringList{QStringLiteral("args"), QStringLiteral("bookmark required")}) << QVariant()
            << "native args: bookmark required";
        // A bare string is refused even though it looks like a path, because this method's answer
        // has to be a map. A map without a path, as two rows above, is valid and means no result.
        QTest::newRow("resolveBookmark string") << "resolveBookmark" << "resolveBookmark" << QVariant(bookmarkArgs)
                                                << ok << QVariant(QStringLiteral("/p")) << QVariant() << "type";
        QTest::newRow("download true") << "downloadUbiquitousItem" << "downloadUbiquitousItem" << QVariant(kPathArgs)
                                       << ok << QVariant(true) << QVariant(true) << "";
        // Null counts as false, while the text "yes" in the next row is a type error: only a
        // missing value is replaced, a wrong one is not interpreted.
        QTest::newRow("download null") << "downloadUbiquitousItem" << "downloadUbiquitousItem" << QVariant(kPathArgs)
                                       << ok << QVariant() << QVariant(false) << "";
        QTest::newRow("download text") << "downloadUbiquitousItem" << "downloadUbiquitousItem" << QVariant(kPathArgs)
                                       << ok << QVariant(QStringLiteral("yes")) << QVariant() << "type";
        QTest::newRow("updates.state null") << "updaterState" << "updates.state" << QVariant() << ok << QVariant()
                                            << QVariant() << "";
        // Shows how the fields differ in strictness. The number 1 for asked does not count as
        // true, so false is expected, but the number 212 for build is accepted and becomes "212".
        // The host gives lastCheck in seconds, so 2.5 becomes 2500 ms.
        QTest::newRow("updates.state full")
            << "updaterState" << "updates.state" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("automatic"), true}, {QStringLiteral("asked"), 1},
                                    {QStringLiteral("canCheck"), true}, {QStringLiteral("version"), QStringLiteral("1.4")},
                                    {QStringLiteral("build"), 212}, {QStringLiteral("feedHost"), QStringLiteral("u.test")},
                                    {QStringLiteral("lastCheck"), 2.5}})
            << QVariant(QVariantMap{{QStringLiteral("automatic"), true}, {QStringLiteral("asked"), false},
                                    {QStringLiteral("canCheck"), true}, {QStringLiteral("version"), QStringLiteral("1.4")},
                                    {QStringLiteral("build"), QStringLiteral("212")},
                                    {QStringLiteral("feedHost"), QStringLiteral("u.test")},
                                    {QStringLiteral("lastCheckMs"), qint64(2500)}})
            << "";
        // 1.0006 s is 1000.6 ms, which has to round to 1001; cutting off the fraction would give
        // 1000.
        QTest::newRow("updates.state rounds ms")
            << "updaterState" << "updates.state" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("lastCheck"), 1.0006}}) << QVariant(emptyUpdater(qint64(1001)))
            << "";
        // Inside the map a wrong type is milder than for the whole reply: a text for lastCheck
        // means no time is known and raises nothing, whereas the list in the next row is a type
        // error.
        QTest::newRow("updates.state lastCheck text")
            << "updaterState" << "updates.state" << QVariant() << ok
            << QVariant(QVariantMap{{QStringLiteral("lastCheck"), QStringLiteral("2.5")}}) << QVariant(emptyUpdater())
            << "";
        QTest::newRow("updates.state list") << "updaterState" << "updates.state" << QVariant() << ok
                                            << QVariant(QVariantList()) << QVariant() << "type";
        QTest::newRow("updates.check") << "checkForUpdates" << "updates.check" << QVariant() << ok << QVariant()
                                       << QVariant(done) << "";
        QTest::newRow("updates.setAutomatic")
            << "setAutomaticUpdateChecks" << "updates.setAutomatic"
            << QVariant(QVariantMap{{QStringLiteral("enabled"), true}}) << ok << QVariant() << QVariant(done) << "";
        QTest::newRow("appIcon.setLight") << "setLightDockIcon" << "appIcon.setLight"
                                          << QVariant(QVariantMap{{QStringLiteral("light"), true}}) << ok << QVariant()
                                          << QVariant(done) << "";
        QTest::newRow("openPath") << "openPath" << "openPath" << QVariant(kPathArgs) << ok << QVariant()
                                  << QVariant(done) << "";
        // An error reply must reach the caller even for an operation without a result, so that a
        // failed open is not taken for "done".
        QTest::newRow("openPath error")
            << "openPath" << "openPath" << QVariant(kPathArgs) << err
            << QVariant(QStringList{QStringLiteral("args"), QStringLiteral("path required")}) << QVariant()
            << "native args: path required";
        QTest::newRow("revealInFinder") << "revealInFinder" << "revealInFinder" << QVariant(kPathArgs) << ok
                                        << QVariant() << QVariant(done) << "";
        // A command the host does not implement still ends as "done": only an error reply makes
        // these operations throw.
        QTest::newRow("revealInFinder not implemented") << "revealInFinder" << "revealInFinder" << QVariant(kPathArgs)
                                                        << none << QVariant() << QVariant(done) << "";
    }

    void scriptedHost()
    {
        QFETCH(QString, op);
        QFETCH(QString, method);
        QFETCH(QVariant, args);
        QFETCH(int, replyKind);
        QFETCH(QVariant, reply);
        QFETCH(QVariant, expected);
        QFETCH(QString, failure);

        MethodChannel channel(QStringLiteral("test/native"));
        QStringList calls;
        QVariantList received;
        // The lambda is not a coroutine itself. It records the call, picks the reply at once and
        // leaves the task to ready, so its captures are not needed after it returns. The two lists
        // are captured by reference and outlive the run below.
        auto handler = [&, replyKind, reply](QString m, QVariant a) -> QCoro::Task<MethodReply> {
            calls << m;
            received << a;
            switch (MethodReply::Kind(replyKind)) {
            case MethodReply::Kind::Success:
                return ready(MethodReply::success(reply));
            case MethodReply::Kind::Error:
                // value() gives an empty string when the list is too short, so an incomplete row
                // shows up as a failed comparison instead of an index out of range.
                return ready(MethodReply::error(reply.toStringList().value(0), reply.toStringList().value(1)));
            case MethodReply::Kind::NotImplemented:
                break;
            }
            return ready(MethodReply::notImplemented());
        };
        channel.setMethodCallHandler(handler);
        NativeBridge bridge(channel);

        const Outcome outcome = run(bridge, op);
        // The whole list is compared, so a second call or none fails here as well. It comes before
        // the check of the arguments, where a missing call would look like a call without
        // arguments.
        QCOMPARE(calls, QStringList{method});
        QCOMPARE(received.value(0), args);
        QCOMPARE(outcome.failure, failure);
        // A row that expects an exception has no value to compare.
        if (failure.isEmpty())
            QCOMPARE(outcome.value, expected);
    }

    void noHostGivesDefaults_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QVariant>("expected");
        const QString done = QStringLiteral("done");
        QTest::newRow("extractText") << "extractText" << QVariant();
        QTest::newRow("readPasteboard") << "readPasteboard" << QVariant(pasteboard({}));
        QTest::newRow("createBookmark") << "createBookmark" << QVariant();
        QTest::newRow("resolveBookmark") << "resolveBookmark" << QVariant();
        QTest::newRow("downloadUbiquitousItem") << "downloadUbiquitousItem" << QVariant(false);
        QTest::newRow("updaterState") << "updaterState" << QVariant();
        for (const char *op : {"checkForUpdates", "setAutomaticUpdateChecks", "setLightDockIcon", "openPath",
                               "revealInFinder"})
            QTest::newRow(op) << QString::fromLatin1(op) << QVariant(done);
    }

    void noHostGivesDefaults()
    {
        QFETCH(QString, op);
        QFETCH(QVariant, expected);
        // No handler is set on this channel, so calls on it end as not implemented, and the bridge
        // has to replace that with its own defaults.
        MethodChannel channel(QStringLiteral("test/nobody"));
        NativeBridge bridge(channel);
        const Outcome outcome = run(bridge, op);
        // Checked before the value, so that an exception caused by the missing host is shown with
        // its text.
        QCOMPARE(outcome.failure, QString());
        QCOMPARE(outcome.value, expected);
    }

    void lastCheckIsLocalTime()
    {
        const UpdaterState s = NativeBridge::updaterStateFromMap({{QStringLiteral("lastCheck"), 2.5}});
        QVERIFY(s.lastCheck.has_value());
        QCOMPARE(s.lastCheck->timeSpec(), Qt::LocalTime);
        // Compared in UTC, so the result does not depend on the time zone of the machine: 2.5 s
        // after the epoch is 00:00:02.500 on 1 January 1970. The local time spec needs its own
        // check above because QDateTime equality compares the moment, not the spec.
        QCOMPARE(s.lastCheck->toUTC(), QDateTime(QDate(1970, 1, 1), QTime(0, 0, 2, 500), Qt::UTC));
    }

    void providerGivesOneBridgeOnTheNativeChannel()
    {
        ProviderScope scope;
        const auto bridge = nativeBridgeProvider.read();
        QVERIFY(bridge);
        // Equal pointers show that a second read gives the bridge already made instead of building
        // another.
        QCOMPARE(nativeBridgeProvider.read().get(), bridge.get());
        // Without a host handler on "korvane/native" the bridge answers its defaults.
        QCOMPARE(waitTask(bridge->downloadUbiquitousItem(QStringLiteral("/x"))), false);
    }

private:
    // Wraps a known reply in a task. Taking it by value keeps it in the coroutine's own frame, so
    // the handler may pass a temporary.
    static QCoro::Task<MethodReply> ready(MethodReply r) { co_return r; }
};

QTEST_GUILESS_MAIN(TestNativeBridge)
#include "tst_native_bridge.moc"
