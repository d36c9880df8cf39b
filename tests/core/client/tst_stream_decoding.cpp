/*
 * Checks the way a chat response travels from raw bytes to deltas. SseDecoder cuts the bytes into
 * events, OpenAiClient::parseChunk turns the JSON of an event into a ChatDelta, and a
 * ThinkTagSplitter passed along with it moves text between think tags from content to reasoning.
 * Decoder and splitter both keep state between calls, so input may be cut anywhere, and both need
 * a last call, finish or flush, to give up what they still hold. The first tests drive these parts
 * in memory. The later ones run a whole OpenAiClient stream against a scripted FakeModelServer and
 * look at the collected deltas and error.
 */
#include "core/client/connection_errors.h"
#include "core/client/openai_client.h"
#include "core/client/reasoning.h"
#include "core/client/sse.h"
#include "core/client/wire_json.h"
#include "fake_model_server.h"
#include "stream_collect.h"
#include "wait_for.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Selects which pair of decoder calls decodeAll uses: feed and finish, which fill SseEvent
// objects, or feedViews and finishViews, which hand out byte views. Both must give the same texts
// for the same input.
enum class Api { copies, views };

// Feeds the pieces in order to one decoder and returns the data of the events as text. The
// finishing call is part of the result, so an event without a closing blank line shows up here
// too.
QStringList decodeAll(const QList<QByteArray> &pieces, Api api = Api::copies)
{
    SseDecoder decoder;
    QStringList out;
    if (api == Api::views) {
        // Each piece is gone once fed, as a network buffer would be: views must not outlive it.
        QList<QByteArrayView> views;
        for (const QByteArray &p : pieces) {
            QByteArray piece = p;
            // QByteArray shares its buffer on copy, so the piece needs its own before it is fed.
            // Otherwise the views could point into the caller's buffer, and the fill below would
            // detach first and overwrite a different one, leaving a stale view unnoticed.
            piece.detach();
            decoder.feedViews(piece, views);
            // The views must be turned into strings here, while the bytes of the piece are still
            // intact.
            for (const QByteArrayView v : std::as_const(views))
                out.append(QString::fromUtf8(v));
            views.clear();
            // Anything the decoder still reads from the old piece now comes out as '#' and breaks
            // the comparison. An unfinished line therefore has to be kept in the decoder's own
            // storage.
            piece.fill('#');
        }
        // Delivers an event that was still open when the input ended, such as "data: last" at the
        // end of kWire.
        decoder.finishViews(views);
        for (const QByteArrayView v : std::as_const(views))
            out.append(QString::fromUtf8(v));
        return out;
    }
    QList<SseEvent> events;
    for (const QByteArray &p : pieces)
        decoder.feed(p, events);
    // Conversion to text waits until finish has run, so the events gathered from all the feeds
    // must still hold their data at that point.
    decoder.finish(events);
    for (const SseEvent &e : events)
        out.append(QString::fromUtf8(e.data));
    return out;
}

// A stream with every kind of separator, comment, field and a multi-byte text.
const QByteArray kWire = QByteArray(": keep-alive\n\n"
                                    "event: message\nid: 7\ndata: {\"a\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}\n\n"
                                    "data: one\r\ndata:two\r\n\r\n"
                                    "data\n\n"
                                    "retry: 10\n\n"
                                    "data: x\r\n\ndata: y\n\r\n"
                                    "data: [DONE]\n\n"
                                    "data: last");
// The seven events kWire must give. The comment block and the retry block have no data field and
// give none. The two data lines "one" and "two" join with a line feed, and the bare field name
// "data" gives an empty event. "[DONE]" is plain data to the decoder, and "last" has no blank line
// after it, so it comes from the finishing call.
const QStringList kWireEvents{QStringLiteral("{\"a\":\"caf\u00e9 \U0001F600\"}"), QStringLiteral("one\ntwo"), QString(),
                              QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("[DONE]"), QStringLiteral("last")};

// Builds the delta expected for a contentChunk. The model is filled in because whole deltas are
// compared, not just their text.
ChatDelta content(const QString &text)
{
    ChatDelta d;
    d.content = text;
    d.model = QStringLiteral("test-model");
    return d;
}

} // namespace

class TestStreamDecoding : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Where the network cuts the bytes must not change the events. The cuts fall inside field
    // names, between CR and LF, and within the bytes of the accented letter and the emoji, for
    // both decoder interfaces.
    void splitAtEveryOffset()
    {
        for (const Api api : {Api::copies, Api::views}) {
            QCOMPARE(decodeAll({kWire}, api), kWireEvents);
            // Both ends are included: k = 0 gives an empty first piece and k = size an empty last
            // one, so feeding nothing must be harmless as well.
            for (qsizetype k = 0; k <= kWire.size(); ++k)
                QCOMPARE(decodeAll({kWire.left(k), kWire.mid(k)}, api), kWireEvents);
            // With a three-byte middle piece a single line can be spread over three feeds:
            // "data\n" arrives as "d", "ata" and then the line feed. The bound k + 3 keeps the
            // middle piece at its full three bytes.
            for (qsizetype k = 0; k + 3 <= kWire.size(); ++k)
                QCOMPARE(decodeAll({kWire.left(k), kWire.mid(k, 3), kWire.mid(k + 3)}, api), kWireEvents);
            QList<QByteArray> bytes;
            // The extreme case: no feed holds more than one byte, so each multi-byte character and
            // CRLF has to be put together from the decoder's state.
            for (char c : kWire)
                bytes.append(QByteArray(1, c));
            QCOMPARE(decodeAll(bytes, api), kWireEvents);
        }
    }

    void blocks_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("comments only") << QByteArray(": a\n: b\n\n") << QStringList{};
        // Just the one space after the colon belongs to the separator. With two spaces in the
        // input, the second is part of the data.
        QTest::newRow("one leading space removed") << QByteArray("data:  two spaces\n\n") << QStringList{" two spaces"};
        QTest::newRow("other fields ignored") << QByteArray("event: x\nid: 1\ndata: d\nfoo: bar\n\n") << QStringList{"d"};
        QTest::newRow("CRLF CRLF like LF LF") << QByteArray("data: a\r\n\r\ndata: b\r\n\r\n") << QStringList{"a", "b"};
        // The rest after the blank line is two spaces and a line feed. It holds no data field, so
        // finishing must not add an empty event.
        QTest::newRow("trailing blank remainder") << QByteArray("data: a\n\n  \n") << QStringList{"a"};
        QTest::newRow("no final blank line") << QByteArray("data: a\n\ndata: b") << QStringList{"a", "b"};
        // The CR has no LF after it, so it stays in the data and does not split the line in two.
        QTest::newRow("lone CR is no break") << QByteArray("data: a\rb\n\n") << QStringList{"a\rb"};
    }

    void blocks()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QStringList, events);
        QCOMPARE(decodeAll({wire}), events);
        QCOMPARE(decodeAll({wire}, Api::views), events);
    }

    // Bytes that are not UTF-8 raise a FormatError once, after which the decoder is spent: further
    // calls neither throw again nor add events.
    void malformedUtf8IsOneError()
    {
        SseDecoder decoder;
        QList<SseEvent> events;
        decoder.feed("data: ok\n\n", events);
        // The bytes 0xFF and 0xFE cannot occur in UTF-8 at all, so the error is certain during the
        // feed and need not wait for more input.
        QVERIFY_THROWS_EXCEPTION(FormatError, decoder.feed("data: \xff\xfe\n\n", events));
        decoder.feed("data: more\n\n", events); // spent: nothing more
        decoder.finish(events);
        // The one event is "ok" from before the error. "more" was fed to a spent decoder and must
        // not appear.
        QCOMPARE(events.size(), 1);

        // 0xC3 opens a two-byte sequence, so this input may still become valid and the feed must
        // accept it. At finish no second byte can come, and the cut character is an error.
        SseDecoder cut;
        cut.feed("data: \xc3", events);
        QVERIFY_THROWS_EXCEPTION(FormatError, cut.finish(events));
    }

    void thinkTags_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QStringList>("delivered"); // per feed "content|reasoning", then the flush
        // "<th" could be the start of a tag, so the first feed delivers nothing. "ink>A</think>B"
        // completes the tag, and that feed gives "A" as reasoning and "B" as content.
        QTest::newRow("tag start then rest") << QStringList{"<th", "ink>A</think>B"} << QStringList{"|", "B|A", "|"};
        // "</thi" is held back as a possible closing tag. The flush releases it as reasoning
        // because the block was still open.
        QTest::newRow("open in one chunk") << QStringList{"A<think>B", "C", "D</thi"} << QStringList{"A|B", "|C", "|D", "|</thi"};
        QTest::newRow("lone < at the end") << QStringList{"A<"} << QStringList{"A|", "<|"};
        QTest::newRow("two blocks") << QStringList{"<think>r1</think>c1<think>r2</think>c2"} << QStringList{"c1c2|r1r2", "|"};
        // "</th" is held, then "z" shows that it is no tag, and both are delivered together as the
        // reasoning "</thz". Nothing is left for the flush.
        QTest::newRow("never closed") << QStringList{"x<think>y", "</th", "z"} << QStringList{"x|y", "|", "|</thz", "|"};
        QTest::newRow("case matters") << QStringList{"<THINK>a"} << QStringList{"<THINK>a|", "|"};
        QTest::newRow("plain pieces either side of tags")
            << QStringList{"a", "<think>r</think>", "b", "<think>", "c", "</think>d"}
            << QStringList{"a|", "|r", "b|", "|", "|c", "d|", "|"};
        QTest::newRow("near miss kept as text") << QStringList{"a<thinx>b"} << QStringList{"a<thinx>b|", "|"};
    }

    // One splitter takes all the pieces of a row, since whether the text is inside a think block
    // carries over from feed to feed.
    void thinkTags()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QStringList, delivered);
        ThinkTagSplitter splitter;
        QStringList got;
        for (const QString &p : pieces) {
            const auto [c, r] = splitter.feed(p);
            got.append(c + QLatin1Char('|') + r);
            // The longest tag, "</think>", has eight characters, so an incomplete one is at most
            // seven. Holding back more would delay text that can no longer be a tag.
            QVERIFY(splitter.pending().size() <= 7);
        }
        const auto [c, r] = splitter.flush();
        got.append(c + QLatin1Char('|') + r);
        QCOMPARE(got, delivered);
    }

    // The calls share one splitter, so their order matters: the think block opened in the first
    // chunk is closed there, and "whole" further down can count as content.
    void chunks()
    {
        ThinkTagSplitter s;
        // Reasoning from the tags first, then reasoning_content, reasoning, thinking.
        auto d = OpenAiClient::parseChunk(
            R"({"model":"m","choices":[{"delta":{"content":"<think>C</think>","reasoning_content":"A","reasoning":"B","thinking":"T"},"finish_reason":null}]})",
            s);
        // The content was nothing but a think block, so "C" moves to reasoning in front of "A",
        // "B" and "T", and content is absent, not empty.
        QVERIFY(d);
        QCOMPARE(d->reasoning, QStringLiteral("CABT"));
        QVERIFY(!d->content);
        QCOMPARE(d->model, QStringLiteral("m"));
        QVERIFY(!d->finishReason);

        // An empty choices list is no error. The chunk still gives its usage and model.
        d = OpenAiClient::parseChunk(
            R"({"choices":[],"model":"m","usage":{"prompt_tokens":5,"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":3}}})", s);
        QVERIFY(d);
        QCOMPARE(d->usage, (ChatUsage{5, 7, 3}));
        QVERIFY(!d->content && !d->toolCalls && d->model);

        // A missing prompt count becomes 0, while a missing reasoning count stays absent.
        d = OpenAiClient::parseChunk(R"({"usage":{"completion_tokens":2}})", s);
        QCOMPARE(d->usage, (ChatUsage{0, 2, std::nullopt}));

        // A choice with a whole "message" in place of a "delta" is read the same way.
        d = OpenAiClient::parseChunk(R"({"choices":[{"message":{"content":"whole"},"finish_reason":"stop"}],"timings":{"predicted_per_second":41.5,"prompt_ms":120}})", s);
        QCOMPARE(d->content, QStringLiteral("whole"));
        QCOMPARE(d->finishReason, QStringLiteral("stop"));
        QCOMPARE(d->timings, (ChatTimings{41.5, 120.0}));

        // The first call has no index and gets 0. The bare 7 in the list is skipped, and the index
        // 2.9 is cut to 2.
        d = OpenAiClient::parseChunk("{\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"ls\",\"arguments\":\"{\\\"p\"}},7,{\"index\":2.9,\"id\":\"c2\"}]}}]}", s);
        QCOMPARE(d->toolCalls->size(), 2);
        QCOMPARE(d->toolCalls->at(0), (ToolCallDelta{0, std::nullopt, QStringLiteral("ls"), QStringLiteral("{\"p")}));
        QCOMPARE(d->toolCalls->at(1), (ToolCallDelta{2, QStringLiteral("c2"), std::nullopt, std::nullopt}));

        // These three give no delta and no exception: text that is not JSON, JSON that is not an
        // object, and an object with none of the keys parseChunk reads.
        QVERIFY(!OpenAiClient::parseChunk("not json", s));
        QVERIFY(!OpenAiClient::parseChunk("[1,2]", s));
        QVERIFY(!OpenAiClient::parseChunk(R"({"id":"x"})", s));
        d = OpenAiClient::parseChunk(R"({"model":"m","choices":[{"delta":{"content":""}}]})", s);
        // A delta with empty content is returned but counts as carrying nothing, even though its
        // model is set.
        QVERIFY(d && !d->carriesSomething());

        // In a recognised chunk a wrong type is an error, not something to skip: a choice or delta
        // that is no object, or a token count or index given as a string.
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)OpenAiClient::parseChunk(R"({"choices":[5]})", s));
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)OpenAiClient::parseChunk(R"({"choices":[{"delta":"x"}]})", s));
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)OpenAiClient::parseChunk(R"({"usage":{"prompt_tokens":"5"}})", s));
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)OpenAiClient::parseChunk(R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", s));
    }

    void errorChunks_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QString>("message");
        QTest::newRow("object with message") << QByteArray(R"({"error":{"message":"context overflow","code":400}})") << "context overflow";
        // Without a usable message, missing here and empty in the last row, a fixed text takes its
        // place, so the error is not shown blank.
        QTest::newRow("object without message") << QByteArray(R"({"error":{"code":500}})") << "Server error";
        QTest::newRow("text") << QByteArray(R"({"error":"out of memory"})") << "out of memory";
        QTest::newRow("empty text") << QByteArray(R"({"error":""})") << "Server error";
    }

    // Text before the error arrives; the error ends the stream with no status.
    void errorChunks()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QString, message);
        FakeModelServer server(FakeModelServer::Persona::ostrel);
        server.replyChat(FakeReply::stream()
                             .event(FakeModelServer::contentChunk(QStringLiteral("so far")))
                             .event(chunk)
                             .event(FakeModelServer::contentChunk(QStringLiteral("never"))));
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::ostrel), simpleRequest()));
        // The text sent after the error chunk must not arrive.
        QCOMPARE(got.content(), QStringLiteral("so far"));
        QVERIFY(got.error);
        QCOMPARE(got.error->kind(), ConnectionErrorKind::http);
        QCOMPARE(got.error->message(), message);
        // The HTTP reply itself had begun as a normal stream, so a "code" inside the error object,
        // such as 400 in the first row, does not become a status.
        QVERIFY(!got.error->statusCode());
    }

    // "[DONE]" is skipped and reading goes on, so "b" still arrives. The chunk with just a model,
    // the broken JSON and the ping comment add no delta and no error.
    void doneDoesNotEndTheStream()
    {
        FakeModelServer server(FakeModelServer::Persona::llamaCpp);
        server.replyChat(FakeReply::stream()
                             .event(FakeModelServer::contentChunk(QStringLiteral("a")))
                             .event(QByteArray("[DONE]"))
                             .event(FakeModelServer::contentChunk(QStringLiteral("b")))
                             .chunk("data: {\"model\":\"only-model\",\"choices\":[{\"delta\":{}}]}\n\n")
                             .chunk("data: {broken\n\n")
                             .chunk(": ping\n\n"));
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::llamaCpp), simpleRequest()));
        QVERIFY(!got.error);
        QCOMPARE(got.deltas, (QList<ChatDelta>{content(QStringLiteral("a")), content(QStringLiteral("b"))}));
    }

    // The 0xFF byte ends the stream with an error of kind other. "ok" was delivered before it, and
    // "after" must not follow.
    void malformedUtf8EndsTheStreamOnce()
    {
        FakeModelServer server(FakeModelServer::Persona::openAi);
        server.replyChat(FakeReply::stream()
                             .event(FakeModelServer::contentChunk(QStringLiteral("ok")))
                             .chunk("data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n")
                             .event(FakeModelServer::contentChunk(QStringLiteral("after"))));
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest()));
        QCOMPARE(got.content(), QStringLiteral("ok"));
        QVERIFY(got.error);
        QCOMPARE(got.error->kind(), ConnectionErrorKind::other);
    }

    // One byte per chunk over the network: the same pieces, think tags and flush included.
    void bytewiseStreamOverTheNetwork()
    {
        // The events end in different ways: the first with CRLF pairs, the next two with LF pairs,
        // and "[DONE]" with nothing.
        const QByteArray body = "data: " + wire::dump(FakeModelServer::contentChunk(QStringLiteral("Hi <think>why"))) + "\r\n\r\n"
                              + "data: " + wire::dump(FakeModelServer::contentChunk(QStringLiteral("</think>caf\u00e9<thi")))
                              + "\n\ndata: " + wire::dump(FakeModelServer::usageChunk(3, 4)) + "\n\ndata: [DONE]";
        FakeReply reply = FakeReply::stream();
        for (char c : body)
            reply.chunk(QByteArray(1, c));
        FakeModelServer server(FakeModelServer::Persona::openAi);
        server.replyChat(reply);
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::openAi), simpleRequest()));
        QVERIFY(!got.error);
        // "Hi " comes before the think block and "café<thi" after it. The open "<thi" is no tag in
        // the end and has to come back as content.
        QCOMPARE(got.content(), QStringLiteral("Hi caf\u00e9<thi"));
        QCOMPARE(got.reasoning(), QStringLiteral("why"));
        QCOMPARE(got.deltas.last(), ChatDelta{QStringLiteral("<thi")}); // from the flush
        // The usage delta is last but one because the splitter is flushed after the stream has
        // ended.
        QCOMPARE(got.deltas.at(got.deltas.size() - 2).usage, (ChatUsage{3, 4, std::nullopt}));
    }

    // A tool call arrives in parts: the name first, then two pieces of argument text that are
    // valid JSON only when joined, then the finish reason.
    void toolCallFragments()
    {
        FakeModelServer server(FakeModelServer::Persona::ollama);
        server.replyChat(FakeModelServer::stream({FakeModelServer::toolCallChunk(0, QStringLiteral("call_1"), QStringLiteral("read"), QString()),
                                                  FakeModelServer::toolCallChunk(0, QString(), QString(), QStringLiteral("{\"path\":")),
                                                  FakeModelServer::toolCallChunk(0, QString(), QString(), QStringLiteral("\"a\"}")),
                                                  FakeModelServer::deltaChunk(Json::object(), "tool_calls")}));
        const Collected got = kv::test::waitFor(
            collectStream(OpenAiClient(std::nullopt, server.baseUrl(), ServerType::ollama), simpleRequest()));
        QVERIFY(!got.error);
        QCOMPARE(got.deltas.size(), 4);
        QString arguments;
        // The closing delta may have no tool calls and a fragment no arguments, so both fall back
        // to empty values.
        for (const ChatDelta &d : got.deltas) {
            for (const ToolCallDelta &t : d.toolCalls.value_or(QList<ToolCallDelta>()))
                arguments += t.arguments.value_or(QString());
        }
        QCOMPARE(arguments, QStringLiteral("{\"path\":\"a\"}"));
        QCOMPARE(got.deltas[0].toolCalls->at(0).name, QStringLiteral("read"));
        QCOMPARE(got.deltas[3].finishReason, QStringLiteral("tool_calls"));
    }
};

QTEST_GUILESS_MAIN(TestStreamDecoding)
#include "tst_stream_decoding.moc"
