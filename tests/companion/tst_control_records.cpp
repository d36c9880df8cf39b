/*
 * Checks, without any network, how answers of the control API are read, how an error reply becomes
 * a kind and a message, how a typed address becomes a control URL, and how versions compare. The
 * first test walks a table that pairs a JSON text with a predicate. The later table-driven tests
 * use Qt Test's data slots: the slot ending in _data fills the rows, and the slot with the same
 * name without that ending runs once per row, fetching the columns by their names.
 */
#include "companion/control_records.h"
#include "companion/server_control_client.h"
#include "core/client/wire_json.h"

#include <QTest>

#include <functional>

using namespace kv;
using Json = ControlJson;

namespace {

// A reading that must fail, named by what is wrong.
template <class Read>
bool fails(Read read)
{
    // FormatError alone counts as the expected failure. Another exception leaves this function and
    // fails the test, so a crash of a different sort cannot pass for a proper refusal.
    try {
        read();
    } catch (const FormatError &) {
        return true;
    }
    return false;
}

} // namespace

// Reading the control API's answers, its error texts and its small helpers.
class TestControlRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsEachRecordByItsRules()
    {
        struct Case {
            const char *name;
            const char *json;
            // Gets the parsed JSON and returns true if the row holds; rows that expect a failure
            // wrap their reading in fails.
            std::function<bool(const Json &)> check;
        };
        // Wrong types fall into two groups: a stray item inside a list or map is skipped, while a
        // known field of the wrong type makes the whole reading fail. An uptime of
        // 18446744073709551615 is the largest unsigned 64-bit number and fits no signed one, so it
        // reads as unknown instead of wrapping to -1.
        const QList<Case> cases{
            {"empty status takes every default", "{}",
             [](const Json &j) {
                 // Missing entries do not fail. The key version starts at 1, free disk space at 0,
                 // and an uptime that was not sent stays unknown.
                 const ServerStatus s = ServerStatus::fromJson(j);
                 return s.version.isEmpty() && s.keyVersion == 1 && !s.memory && !s.tailscale && s.diskFree == 0
                     && s.paired.isEmpty() && s.engines.isEmpty() && !s.macos && !s.uptime;
             }},
            {"an engine that is a string is skipped", R"({"engines":{"ostrel":{"running":true},"searxng":"x"}})",
             [](const Json &j) {
                 // The engine without a title takes its key as one. The size is tested first, so
                 // the index that follows is valid.
                 const ServerStatus s = ServerStatus::fromJson(j);
                 return s.engines.size() == 1 && s.engines[0].key == "ostrel" && s.engines[0].title == "ostrel"
                     && s.engines[0].running && !s.engine(ServerEngine::Searxng);
             }},
            {"paired list keeps only objects", R"({"paired":["x",{"name":"Ann Mac","pairedAt":"t"}]})",
             [](const Json &j) {
                 // The string is dropped, so the object that came second is at index 0. A user
                 // that was not sent stays absent instead of becoming an empty text.
                 const ServerStatus s = ServerStatus::fromJson(j);
                 return s.paired.size() == 1 && s.paired[0].name == "Ann Mac" && s.paired[0].pairedAt == "t"
                     && !s.paired[0].tailnetUser;
             }},
            {"uptime fraction truncates", R"({"uptime":12.9,"keyVersion":-2.7})",
             [](const Json &j) {
                 // Fractions are cut towards zero: 12.9 gives 12, and -2.7 gives -2, where
                 // rounding down would give -3.
                 const ServerStatus s = ServerStatus::fromJson(j);
                 return s.uptime == 12 && s.keyVersion == -2;
             }},
            {"uptime past any count is unknown, never zero", R"({"uptime":1e300})",
             [](const Json &j) { return !ServerStatus::fromJson(j).uptime; }},
            {"uptime past a signed count is unknown", R"({"uptime":18446744073709551615})",
             [](const Json &j) { return !ServerStatus::fromJson(j).uptime; }},
            {"uptime as a string fails", R"({"uptime":"12"})",
             [](const Json &j) { return fails([&] { (void)ServerStatus::fromJson(j); }); }},
            {"disk as a list fails", R"({"disk":[]})",
             [](const Json &j) { return fails([&] { (void)ServerStatus::fromJson(j); }); }},
            {"disk free read, total only checked", R"({"disk":{"free":5.5,"total":9}})",
             [](const Json &j) { return ServerStatus::fromJson(j).diskFree == 5; }},
            {"a not-kept entry of the wrong type still fails", R"({"time":5})",
             [](const Json &j) { return fails([&] { (void)ServerStatus::fromJson(j); }); }},
            {"text rule turns numbers and flags into text", R"({"version":1.5,"engines":{"r":{"detail":true,"flags":["-x",2]}}})",
             [](const Json &j) {
                 // Numbers and flags are written out where a text is expected, also inside a list:
                 // 2 among the flags becomes "2".
                 const ServerStatus s = ServerStatus::fromJson(j);
                 return s.version == "1.5" && s.engines[0].detail == "true" && s.engines[0].flags == QStringList{"-x", "2"};
             }},
            {"model files skip non-objects", R"({"engines":{"o":{"models":[{"id":"m","size":3.9},1]}}})",
             [](const Json &j) {
                 const ServerStatus s = ServerStatus::fromJson(j);
                 // A reference into s, which therefore has to be a named value; taken from a
                 // temporary status it would dangle.
                 const auto &e = s.engines[0];
                 return e.models.size() == 1 && e.models[0].id == "m" && e.models[0].size == 3;
             }},
            {"bundle without server", R"({"engines":{"ostrel":{"enabled":"true"}}})",
             [](const Json &j) {
                 // Flags are stricter than texts: "true" in quotes does not enable the engine. A
                 // bundle without a server part still gets a name, a key version of 1 and empty
                 // addresses.
                 const PairBundle b = PairBundle::fromJson(j);
                 return b.name == "Server" && b.host.isEmpty() && b.keyVersion == 1 && b.controlUrl.isEmpty()
                     && !b.token && b.engines.size() == 1 && b.engine(ServerEngine::Ostrel)->title == "ostrel"
                     && !b.engine(ServerEngine::Ostrel)->enabled;
             }},
            {"bundle with server as a string fails", R"({"server":"x"})",
             [](const Json &j) { return fails([&] { (void)PairBundle::fromJson(j); }); }},
            {"bundle token and engine key", R"({"server":{"name":"Mini","keyVersion":3},"token":"t","engines":{"router":{"enabled":true,"key":"k","url":"u"}}})",
             [](const Json &j) {
                 // The token stands beside "server" in the JSON, not inside it, while name and key
                 // version are read from within.
                 const PairBundle b = PairBundle::fromJson(j);
                 return b.name == "Mini" && b.keyVersion == 3 && b.token == "t" && b.engine(ServerEngine::Router)->key == "k"
                     && b.engine(ServerEngine::Router)->enabled && b.engine(ServerEngine::Router)->url == "u";
             }},
            {"limit: canSet absent, blank reason", R"({"limit":{"cannotSetReason":"   "}})",
             [](const Json &j) {
                 // Setting the limit counts as allowed unless the server says otherwise, and a
                 // reason made of blanks is treated as none.
                 const companion::ServerMemory m = companion::ServerMemory::fromJson(j);
                 return m.limit && m.limit->canSet && !m.limit->cannotSetReason && !m.limit->restartAdvised;
             }},
            {"limit: canSet false, reason trimmed", R"({"limit":{"canSet":false,"cannotSetReason":" needs root "}})",
             [](const Json &j) {
                 const companion::ServerMemory m = companion::ServerMemory::fromJson(j);
                 return !m.limit->canSet && m.limit->cannotSetReason == "needs root";
             }},
            {"memory's restart advice wins over the limit's", R"({"restartAdvised":true,"limit":{"restartAdvised":false}})",
             [](const Json &j) { return companion::ServerMemory::fromJson(j).limit->restartAdvised; }},
            {"limit that is not an object is absent", R"({"limit":[1]})",
             [](const Json &j) { return !companion::ServerMemory::fromJson(j).limit; }},
            {"event with line and error is an error", R"({"line":"a","error":"b"})",
             [](const Json &j) {
                 // The error wins, and the line sent with it is dropped, so an event holds one of
                 // the three.
                 const ServerEvent e = ServerEvent::fromJson(j);
                 return e.error == "b" && !e.line && !e.result;
             }},
            {"event with a non-object result", R"({"result":5})",
             [](const Json &j) { return ServerEvent::fromJson(j).result == Json{{"value", 5}}; }},
            {"empty event is an empty line", "{}",
             [](const Json &j) {
                 // Comparing the optional with "" also proves that the line is present, since an
                 // absent value equals no text.
                 const ServerEvent e = ServerEvent::fromJson(j);
                 return e.line == "" && !e.error && !e.result;
             }},
            {"null error falls through to result", R"({"error":null,"result":{"a":1}})",
             [](const Json &j) { return ServerEvent::fromJson(j).result == Json{{"a", 1}}; }},
            {"pairing code", R"({"code":"a-b-c-d-e-f","ttl":600})",
             [](const Json &j) { return PairingCode::fromJson(j).code == "a-b-c-d-e-f"; }},
            {"pairing code with a string ttl fails", R"({"ttl":"600"})",
             [](const Json &j) { return fails([&] { (void)PairingCode::fromJson(j); }); }},
        };
        // Parsing happens outside the predicate, so a typing error in a row's JSON raises a parse
        // error here and cannot pass as an expected failure. The first row that does not hold ends
        // the test and is named in the output.
        for (const Case &c : cases)
            QVERIFY2(c.check(Json::parse(c.json)), c.name);
    }

    void tooLowUsesTheLowerOfLowAndRecommended()
    {
        // With 8192 and 6144 the lower one, 6144, is the threshold: 6000 lies below it, while 7000
        // does not, although it is below 8192.
        ServerMemoryLimit limit = ServerMemoryLimit::fromJson(Json::parse(R"({"lowBelowMb":8192,"recommendedMb":6144})"));
        QVERIFY(limit.tooLow(6000));
        QVERIFY(!limit.tooLow(7000));
        // Zero is not reported as too low, small as it is.
        QVERIFY(!limit.tooLow(0));
        // Without the low mark there is no verdict: 10 passes even though the recommended 6144 is
        // still set.
        limit.lowBelowMb.reset();
        QVERIFY(!limit.tooLow(10));
    }

    void fromResponseByStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The kind travels as a number, so the enum needs no registration with Qt's type system to
        // serve as a column.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        using K = ServerControlErrorKind;
        QTest::newRow("400 default") << 400 << QByteArray() << int(K::badRequest) << "Bad request";
        // The one status here whose own text is passed over, because the way out is to pair again
        // whatever the server says.
        QTest::newRow("401 ignores the server's text") << 401 << QByteArray(R"({"error":"bad token"})")
                                                       << int(K::notPaired)
                                                       << "This device is not paired with mini.ts.net any more. Pair again with a new code.";
        QTest::newRow("403 with a text") << 403 << QByteArray(R"({"error":"Code expired"})")
                                         << int(K::badRequest) << "Code expired";
        QTest::newRow("403 without one") << 403 << QByteArray() << int(K::badRequest) << "Pairing code rejected";
        // An object without "error" is handled like an empty body. The rows for 409 and 429 show
        // the same for a null error and for a list.
        QTest::newRow("403 with an empty object") << 403 << QByteArray("{}") << int(K::badRequest) << "Pairing code rejected";
        QTest::newRow("404") << 404 << QByteArray("{}") << int(K::notFound)
                             << "Nothing answers at mini.ts.net:8446. Is korvaneServer installed and published?";
        QTest::newRow("409") << 409 << QByteArray(R"({"error":null})") << int(K::needsInstaller)
                             << "Run the korvaneServer installer once on mini.ts.net to allow this from the app.";
        QTest::newRow("429") << 429 << QByteArray("[]") << int(K::locked) << "Too many wrong codes; wait ten minutes";
        QTest::newRow("503") << 503 << QByteArray() << int(K::notConfigured) << "korvaneServer is not installed on mini.ts.net";
        // A body that is no JSON serves as the message itself, with the blanks and the line end
        // around it removed.
        QTest::newRow("500 with plain text") << 500 << QByteArray("  engine crashed \n") << int(K::http) << "engine crashed";
        // Statuses without a text of their own end in this general form, even one from the 2xx
        // range.
        QTest::newRow("204") << 204 << QByteArray() << int(K::http) << "HTTP 204 from mini.ts.net";
    }

    void fromResponseByStatus()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // The host, and for a 404 also the port, in the messages come from this URL, not from the
        // reply.
        const auto e = ServerControlException::fromResponse(status, QString::fromUtf8(body), QUrl("https://mini.ts.net:8446"));
        QCOMPARE(int(e.kind()), kind);
        QCOMPARE(e.message(), message);
        QCOMPARE(e.status(), std::optional<int>(status));
    }

    void controlUrlFor_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("url");
        // Of the typed text just the host survives: http becomes https, port 9000 becomes 8446,
        // and the path is dropped.
        QTest::newRow("full URL") << "http://mini.tail1234.ts.net:9000/some/path" << "https://mini.tail1234.ts.net:8446";
        QTest::newRow("host with a port") << "mini.tail1234.ts.net:8443" << "https://mini.tail1234.ts.net:8446";
        // The blank and the tab are trimmed and the host is put in lower case.
        QTest::newRow("blanks around") << "  Mini.Local \t" << "https://mini.local:8446";
        QTest::newRow("host with a path") << "mini/status" << "https://mini:8446";
        // A bare IPv6 address gets brackets, and its last group is not mistaken for a port.
        QTest::newRow(":: literal") << "fd7a::1" << "https://[fd7a::1]:8446";
        // This form has no "::", so looking for that alone would not recognise it as an address
        // and would take its last group for a port.
        QTest::newRow("full-form IPv6") << "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240"
                                        << "https://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:8446";
        QTest::newRow("bracketed IPv6 with a port") << "[fd7a::1]:9" << "https://[fd7a::1]:8446";
        QTest::newRow("IPv6 URL") << "https://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:9/x"
                                  << "https://[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:8446";
    }

    void controlUrlFor()
    {
        QFETCH(QString, typed);
        QFETCH(QString, url);
        // Compared as text, so the brackets, the port and the absence of a trailing slash all
        // count.
        QCOMPARE(ServerControlClient::controlUrlFor(typed).toString(), url);
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << 0;
        // Parts are compared as numbers: 10 is more than 9, where a comparison of texts would put
        // "1.10.0" first.
        QTest::newRow("1.10.0 > 1.9.9") << "1.10.0" << "1.9.9" << 1;
        QTest::newRow("no digits = 0.0.0") << "dev" << "0.0.0" << 0;
        // Three parts count, so 4 against 9 in the fourth place changes nothing.
        QTest::newRow("fourth part ignored") << "1.12.3.4" << "1.12.3.9" << 0;
        // Text ahead of the digits is skipped on both sides, then 9 against 10 in the third part
        // decides.
        QTest::newRow("prefixed text") << "v0.9.9" << "korvaneServer 0.9.10" << -1;
        QTest::newRow("2.0 > 1.99.99") << "2.0" << "1.99.99" << 1;
    }

    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        // The qualification is needed, as the slot of the same name hides the function inside this
        // class.
        const int c = kv::compareVersions(a, b);
        // Reduces the result to -1, 0 or 1, so the test depends on its sign and not on its size.
        QCOMPARE((c > 0) - (c < 0), sign);
    }
};

QTEST_GUILESS_MAIN(TestControlRecords)
#include "tst_control_records.moc"
