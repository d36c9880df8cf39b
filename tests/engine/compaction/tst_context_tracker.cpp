/*
 * Checks how full a chat's context window is reckoned to be, and against which limit. The first
 * half resolves that limit and the compaction settings from the chat, the model list and a
 * settings map. The second half feeds rows to ContextTracker::compute, which either starts from
 * the token counts a finished reply reported or estimates every text at four characters a token,
 * rounded up. The last test builds a real request from the same rows and requires the estimate to
 * match it, so a change in what the request builder sends must be followed in the tracker.
 */
#include "compaction_rows.h"
#include "engine/request/request_builder.h"
#include "engine/compaction/compaction_providers.h"
#include "engine/compaction/context_tracker.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

// Optional columns in the test tables are stored and fetched through Qt's meta-type system. The
// macro specialises a Qt template, so it stands outside every namespace.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A context of nullopt stands for a server that lists the model without saying how long its
// context is.
ModelInfo model(const QString &id, std::optional<qint64> context)
{
    ModelInfo m;
    m.id = id;
    m.contextLength = context;
    return m;
}

// Both values may be absent: a chat without a model of its own, and one that sets no limit.
Conversation conversation(std::optional<QString> modelId, std::optional<qint64> chatLimit = std::nullopt)
{
    Conversation c;
    c.id = QStringLiteral("c1");
    c.profileId = QStringLiteral("p1");
    c.model = std::move(modelId);
    c.contextLimit = chatLimit;
    return c;
}

// Wraps rows with a fixed limit. compute() does not work out the limit itself but passes on the
// one in its input, so the value matters only where a test reads it back.
ContextTracker::Input inputOf(QList<Message> rows)
{
    ContextTracker::Input in;
    in.rows = std::move(rows);
    in.limitTokens = 8192;
    in.limitSource = QStringLiteral("default");
    return in;
}

// An assistant row with reported counts, which is what lets compute() use it as an anchor. The
// counts need not fit the text, so a test can tell a reported figure from an estimated one.
Message reply(const QString &content, qint64 seq, qint64 prompt, qint64 completion)
{
    Message m = row(MessageRole::Assistant, content, seq);
    m.promptTokens = prompt;
    m.completionTokens = completion;
    return m;
}

// Builds the stored form of a single call. The arguments are JSON text held as a string inside the
// outer JSON, so their quotes are escaped when it is dumped, and that adds to the length being
// counted.
QString toolCallsText(const QString &id, const QString &arguments)
{
    const Json calls = Json::array({Json{{"id", id.toStdString()},
                                         {"type", "function"},
                                         {"function", Json{{"name", "write_file"}, {"arguments", arguments.toStdString()}}}}});
    return QString::fromStdString(calls.dump());
}

} // namespace

class TestContextTracker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows cover the order of precedence: the chat's own limit, then the setting for the
    // model, then the length the server lists, then 8192. Only the server's length is subject to
    // the automatic cap.
    void limit_data()
    {
        QTest::addColumn<bool>("hasConversation");
        QTest::addColumn<std::optional<qint64>>("chatLimit");
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<QString>("modelSetting");
        QTest::addColumn<QString>("autoCap");
        QTest::addColumn<QList<ModelInfo>>("models");
        QTest::addColumn<std::optional<qint64>>("tokens");
        QTest::addColumn<QString>("source");

        const std::optional<qint64> none;
        const QList<ModelInfo> big{model(QStringLiteral("m"), 131072), model(QStringLiteral("other"), 4096)};
        // Plain literals are stored as QString by Qt Test, but the optional columns need their
        // exact type, since a value of another type is rejected when the row is filled.
        QTest::newRow("no conversation") << false << none << "m" << "" << "" << big << none << "default";
        QTest::newRow("chat wins, never capped")
            << true << std::optional<qint64>(200000) << "m" << "2000" << "" << big << std::optional<qint64>(200000)
            << "chat";
        QTest::newRow("model setting, not capped")
            << true << none << "m" << "100000" << "" << big << std::optional<qint64>(100000) << "model setting";
        // Zero or unreadable text counts as no setting, so the search goes on to the server's
        // 131072, which the default cap cuts to 65536. The source then reads "capped" instead of
        // "model".
        QTest::newRow("model setting 0 ignored")
            << true << none << "m" << "0" << "" << big << std::optional<qint64>(65536) << "capped";
        QTest::newRow("model setting text ignored")
            << true << none << "m" << "lots" << "" << big << std::optional<qint64>(65536) << "capped";
        QTest::newRow("listed under its id")
            << true << none << "other" << "" << "" << big << std::optional<qint64>(4096) << "model";
        QTest::newRow("server value below the cap")
            << true << none << "m" << "" << "" << QList<ModelInfo>{model(QStringLiteral("m"), 32768)}
            << std::optional<qint64>(32768) << "model";
        // A cap of 0 switches capping off, and a negative one is treated the same, so the full
        // 131072 comes through.
        QTest::newRow("cap 0: nothing capped")
            << true << none << "m" << "" << "0" << big << std::optional<qint64>(131072) << "model";
        QTest::newRow("negative cap counts as 0")
            << true << none << "m" << "" << "-5" << big << std::optional<qint64>(131072) << "model";
        // When the server lists a single model, its length is used even if the chat names another
        // model or none. With two or more listed, the name has to match.
        QTest::newRow("one model listed, another named")
            << true << none << "elsewhere" << "" << "" << QList<ModelInfo>{model(QStringLiteral("x"), 16384)}
            << std::optional<qint64>(16384) << "model";
        QTest::newRow("one model listed, none named")
            << true << none << "" << "" << "" << QList<ModelInfo>{model(QStringLiteral("x"), 16384)}
            << std::optional<qint64>(16384) << "model";
        QTest::newRow("not listed among two") << true << none << "elsewhere" << "" << "" << big
                                              << std::optional<qint64>(8192) << "default";
        // The named model is found but has no length. The 9000 of the other one must not be
        // borrowed, so the default applies.
        QTest::newRow("listed without a length among two")
            << true << none << "m" << "" << "" << QList<ModelInfo>{model(QStringLiteral("m"), none), model(QStringLiteral("n"), 9000)}
            << std::optional<qint64>(8192) << "default";
        QTest::newRow("empty list") << true << none << "m" << "" << "" << QList<ModelInfo>()
                                    << std::optional<qint64>(8192) << "default";
    }

    void limit()
    {
        QFETCH(bool, hasConversation);
        QFETCH(std::optional<qint64>, chatLimit);
        QFETCH(QString, modelId);
        QFETCH(QString, modelSetting);
        QFETCH(QString, autoCap);
        QFETCH(QList<ModelInfo>, models);
        QFETCH(std::optional<qint64>, tokens);
        QFETCH(QString, source);

        SettingsMap settings;
        // An empty column means the key is left out of the map, which is not the same case as a
        // key with an unusable value.
        if (!modelSetting.isEmpty())
            settings.insert(CompactionKeys::modelLimit(modelId), modelSetting);
        if (!autoCap.isEmpty())
            settings.insert(QStringLiteral("context.autoCap"), autoCap);
        std::optional<Conversation> c;
        if (hasConversation)
            c = conversation(modelId.isEmpty() ? std::nullopt : std::optional(modelId), chatLimit);
        const ContextLimit limit = ContextLimit::resolve(c, models, settings);
        QCOMPARE(limit.tokens, tokens);
        QCOMPARE(limit.source, source);
    }

    // The id goes into the key as it is, with slash, colon, space and capitals, so ids that differ
    // only in these do not share a setting.
    void modelLimitKeyKeepsTheId()
    {
        QCOMPARE(CompactionKeys::modelLimit(QStringLiteral("org/Model:Q4 v2")),
                 QStringLiteral("model.org/Model:Q4 v2.contextLimit"));
    }

    void settings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("keepTurns");
        QTest::addColumn<qint64>("autoCap");

        // The cast is needed because the column is declared as qint64 and a plain int literal
        // would not match it.
        QTest::newRow("defaults") << "" << "" << 0.75 << 6 << qint64(65536);
        // Values that parse but lie outside the range are moved to its nearest end, 0.2 or 0.98.
        // Text that does not parse gives the default of 0.75.
        QTest::newRow("threshold above") << "compaction.threshold" << "1.5" << 0.98 << 6 << qint64(65536);
        QTest::newRow("threshold below") << "compaction.threshold" << "0.1" << 0.2 << 6 << qint64(65536);
        QTest::newRow("threshold text") << "compaction.threshold" << "half" << 0.75 << 6 << qint64(65536);
        // Qt reads "nan" as a valid number, and comparisons with it are false, so limiting the
        // range alone would let it through. It has to end as the default.
        QTest::newRow("threshold nan") << "compaction.threshold" << "nan" << 0.75 << 6 << qint64(65536);
        QTest::newRow("threshold set") << "compaction.threshold" << "0.8" << 0.8 << 6 << qint64(65536);
        // Turns to keep are held between 1 and 50. A fraction such as 3.5 is not rounded but
        // refused, which gives the default of 6.
        QTest::newRow("keep 0") << "compaction.keepTurns" << "0" << 0.75 << 1 << qint64(65536);
        QTest::newRow("keep 100") << "compaction.keepTurns" << "100" << 0.75 << 50 << qint64(65536);
        QTest::newRow("keep real") << "compaction.keepTurns" << "3.5" << 0.75 << 6 << qint64(65536);
        QTest::newRow("cap negative") << "context.autoCap" << "-1" << 0.75 << 6 << qint64(0);
        QTest::newRow("cap set") << "context.autoCap" << "32768" << 0.75 << 6 << qint64(32768);
    }

    void settings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(double, threshold);
        QFETCH(int, keepTurns);
        QFETCH(qint64, autoCap);
        SettingsMap map;
        if (!key.isEmpty())
            map.insert(key, value);
        const CompactionSettings s = CompactionSettings::fromMap(map);
        QCOMPARE(s.threshold, threshold);
        QCOMPARE(s.keepTurns, keepTurns);
        QCOMPARE(s.autoCap, autoCap);
    }

    // Tokens of a reply that go out again with the next request: the completion less its
    // reasoning, but at least the estimate of the visible text and at most the completion itself.
    void sentAgain_data()
    {
        QTest::addColumn<qint64>("completion");
        QTest::addColumn<std::optional<qint64>>("reasoningTokens");
        QTest::addColumn<QString>("reasoning");
        QTest::addColumn<int>("visibleChars");
        QTest::addColumn<qint64>("expected");

        const std::optional<qint64> none;
        // 500 − 400 leaves 100, which is above the 40 estimated for 160 visible characters, so 100
        // stands.
        QTest::newRow("reasoning counted") << qint64(500) << std::optional<qint64>(400) << "" << 160 << qint64(100);
        QTest::newRow("no reasoning") << qint64(500) << none << "" << 160 << qint64(500);
        // 2400 characters would be 600 tokens, but a reply cannot send back more than the 500 it
        // was reported to have.
        QTest::newRow("visible above completion") << qint64(500) << none << "" << 2400 << qint64(500);
        // Here the visible text wins: 1000 characters are 250 tokens, more than the 100 left after
        // reasoning.
        QTest::newRow("visible between") << qint64(500) << std::optional<qint64>(400) << "" << 1000 << qint64(250);
        // Without a reported reasoning count, the reasoning text is estimated instead: 1600
        // characters are 400 tokens, and 500 − 400 = 100.
        QTest::newRow("reasoning text estimated") << qint64(500) << none << chars(1600) << 40 << qint64(100);
        QTest::newRow("no counts") << qint64(0) << none << "" << 400 << qint64(0);
    }

    void sentAgain()
    {
        QFETCH(qint64, completion);
        QFETCH(std::optional<qint64>, reasoningTokens);
        QFETCH(QString, reasoning);
        QFETCH(int, visibleChars);
        QFETCH(qint64, expected);
        Message m = reply(chars(visibleChars), 1, 1000, completion);
        // A 0 in the table stands for a reply without a completion count. The result is then 0,
        // although the visible text is not empty.
        if (completion == 0)
            m.completionTokens = std::nullopt;
        m.reasoningTokens = reasoningTokens;
        if (!reasoning.isEmpty())
            m.reasoning = reasoning;
        QCOMPARE(ContextTracker::sentAgainTokens(m), expected);
    }

    void stubbedToolCalls()
    {
        // The content argument alone has 900 characters, so a result under 400 shows that it was
        // cut. The id must survive, because the tool result refers to the call by it.
        const QString longArgs = QString::fromStdString(Json{{"path", "a.txt"}, {"content", chars(900).toStdString()}}.dump());
        const QString stubbed = ContextTracker::stubbedToolCallsJson(toolCallsText(QStringLiteral("c1"), longArgs));
        QVERIFY(stubbed.size() < 400);
        QVERIFY(stubbed.contains(QStringLiteral("\"id\":\"c1\"")));
        QVERIFY(stubbed.contains(QStringLiteral("characters from an earlier turn trimmed")));
        // Input that is not a list of calls comes back untouched: an object, broken JSON and an
        // empty string. Old rows may hold such text, and the estimate must not fail on it.
        for (const QString &unchanged : {QStringLiteral("{\"a\":1}"), QStringLiteral("not json ["), QString()})
            QCOMPARE(ContextTracker::stubbedToolCallsJson(unchanged), unchanged);
    }

    void newConversationIsEstimated()
    {
        ContextTracker::Input in = inputOf({row(MessageRole::User, chars(400), 1), row(MessageRole::User, chars(41), 2)});
        in.systemPrompt = chars(40);
        in.toolDefinitionTokens = 700;
        const ContextUsage usage = ContextTracker::compute(in);
        QCOMPARE(usage.source, UsageSource::estimated);
        // The prompt gives 10 and the first row 100. The second has 41 characters, which round up
        // to 11, and the tool definitions are added as they are, for 821 in all.
        QCOMPARE(usage.tokens, qint64(10 + 100 + 11 + 700));
        QCOMPARE(usage.limit, std::optional<qint64>(8192));
        QCOMPARE(usage.limitSource, std::optional<QString>(QStringLiteral("default")));
    }

    void reportedReplyAnchors()
    {
        ContextTracker::Input in = inputOf({row(MessageRole::User, chars(4000), 1),
                                            reply(chars(160), 2, 3000, 40),
                                            row(MessageRole::User, chars(80), 3)});
        in.systemPrompt = chars(4000);
        in.toolDefinitionTokens = 700;
        const ContextUsage usage = ContextTracker::compute(in);
        QCOMPARE(usage.source, UsageSource::reported);
        // The reported 3000 already cover the system prompt, the tool definitions and the first
        // row, so these are not added again. Only the reply's own 40 and the 80 characters after
        // it, 20 tokens, come on top.
        QCOMPARE(usage.tokens, qint64(3000 + 40 + 20));
    }

    // A reply that did not end normally keeps its text in the estimate, but its counts are not
    // used.
    void unfinishedRepliesAreNoAnchor_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("error") << "error";
        QTest::newRow("stopped") << "stopped";
        QTest::newRow("interrupted") << "interrupted";
    }

    void unfinishedRepliesAreNoAnchor()
    {
        QFETCH(QString, status);
        Message r = reply(chars(40), 2, 3000, 10);
        r.status = fromWord<MessageStatus>(status);
        const ContextUsage usage =
            ContextTracker::compute(inputOf({row(MessageRole::User, chars(40), 1), r}));
        QCOMPARE(usage.source, UsageSource::estimated);
        // Two texts of 40 characters give 10 tokens each. Had the reply been the anchor, the
        // result would have been above 3000.
        QCOMPARE(usage.tokens, qint64(20));
    }

    void newerSummaryDropsTheAnchor()
    {
        Message summary = row(MessageRole::Summary, chars(400), 1);
        Message compacted = row(MessageRole::User, chars(4000), 1);
        compacted.compacted = true;
        Message answer = reply(chars(40), 3, 5000, 10);
        ContextTracker::Input in = inputOf({compacted, summary, row(MessageRole::User, chars(40), 2), answer});
        // Written after the reply, though listed before it.
        in.rows[1].createdAt = rowTime(10);
        const ContextUsage usage = ContextTracker::compute(in);
        QCOMPARE(usage.source, UsageSource::estimated);
        // The reply's 5000 were counted before the history was shortened, so they no longer
        // describe what will be sent. The estimate takes 100 for the summary's text plus 8 on top,
        // and 10 for each of the two live rows. The compacted row adds nothing.
        QCOMPARE(usage.tokens, qint64(100 + 8 + 10 + 10));

        // Only the time changes here. Once the summary is older than the reply, the reported count
        // includes it and is an anchor again.
        in.rows[1].createdAt = rowTime(0);
        QCOMPARE(ContextTracker::compute(in).source, UsageSource::reported);
    }

    void streamingAndCompactedRowsAreLeftOut()
    {
        Message streaming = row(MessageRole::Assistant, chars(4000), 3);
        streaming.status = MessageStatus::Streaming;
        Message compacted = row(MessageRole::User, chars(4000), 1);
        compacted.compacted = true;
        const ContextUsage usage =
            ContextTracker::compute(inputOf({compacted, row(MessageRole::User, chars(8), 2), streaming}));
        // Only the row of 8 characters counts. Either of the long rows would have added 1000.
        QCOMPARE(usage.tokens, qint64(2));
    }

    void attachments_data()
    {
        QTest::addColumn<bool>("trimStale");
        QTest::addColumn<int>("laterTurns");
        QTest::addColumn<qint64>("expected");
        // verbatimTurns 2: attachments go stale once their row is 6 user turns old.
        QTest::newRow("fresh image") << true << 0 << qint64(1000);
        QTest::newRow("five turns old") << true << 5 << qint64(1000);
        // The limit falls exactly at six later user turns. The image then drops from 1000 tokens
        // to 30, unless trimming is off.
        QTest::newRow("six turns old") << true << 6 << qint64(30);
        QTest::newRow("six turns, trimming off") << false << 6 << qint64(1000);
    }

    void attachments()
    {
        QFETCH(bool, trimStale);
        QFETCH(int, laterTurns);
        QFETCH(qint64, expected);
        Attachment image;
        image.id = QStringLiteral("a1");
        image.kind = QStringLiteral("image");
        image.name = QStringLiteral("shot.png");
        QList<Message> rows{row(MessageRole::User, QString(), 1)};
        // The link can be set only now, since the row gets its id when it is made. The rows have
        // no text, so the whole count comes from the image.
        image.messageId = rows[0].id;
        for (int i = 0; i < laterTurns; ++i)
            rows.append(row(MessageRole::User, QString(), 2 + i));
        ContextTracker::Input in = inputOf(rows);
        in.attachmentChars = ContextTracker::attachmentChars({image});
        in.trimStale = trimStale;
        QCOMPARE(ContextTracker::compute(in).tokens, expected);
    }

    // Sizes are added up per message. An image with extracted text counts by that text, and one
    // without it counts as 4000 characters, the 1000 tokens seen in the test before.
    void attachmentChars()
    {
        Attachment text;
        text.messageId = QStringLiteral("m1");
        text.kind = QStringLiteral("file");
        text.extractedText = chars(123);
        Attachment imageWithText = text;
        imageWithText.kind = QStringLiteral("image");
        imageWithText.extractedText = chars(7);
        Attachment binary = text;
        // Without text and not an image, this one adds 0, so m1 comes to 123 + 7 = 130.
        binary.extractedText.reset();
        Attachment image = binary;
        image.kind = QStringLiteral("image");
        image.messageId = QStringLiteral("m2");
        const auto out = ContextTracker::attachmentChars({text, imageWithText, binary, image});
        QCOMPARE(out.value(QStringLiteral("m1")), qint64(130));
        QCOMPARE(out.value(QStringLiteral("m2")), qint64(4000));
    }

    // The estimate counts what the request builder sends: placeholders for old tool output and
    // stubbed arguments of old tool calls, whole text for the latest turn.
    void matchesWhatTheBuilderSends_data()
    {
        QTest::addColumn<bool>("trimStale");
        QTest::addColumn<int>("verbatimTurns");
        QTest::newRow("trimming, 1 turn") << true << 1;
        QTest::newRow("trimming, 2 turns") << true << 2;
        QTest::newRow("no trimming") << false << 1;
    }

    void matchesWhatTheBuilderSends()
    {
        QFETCH(bool, trimStale);
        QFETCH(int, verbatimTurns);
        const QString longArgs =
            QString::fromStdString(Json{{"path", "notes.md"}, {"content", chars(2000).toStdString()}}.dump());
        QList<Message> rows;
        int seq = 0;
        // Each turn has a question, a tool call, its result and an answer. Most lengths are not
        // multiples of four, which shows whether texts are rounded one by one: 13 and 51
        // characters give 4 + 13 = 17 tokens, but 16 if joined first.
        for (int turn = 0; turn < 3; ++turn) {
            rows.append(row(MessageRole::User, QStringLiteral("Turn %1: ").arg(turn) + chars(77), ++seq));
            Message call = row(MessageRole::Assistant, chars(13), ++seq);
            const QString id = QStringLiteral("call_%1").arg(turn);
            call.toolCallsJson = toolCallsText(id, longArgs);
            rows.append(call);
            Message result = row(MessageRole::Tool, chars(1500 + turn), ++seq);
            // The result carries the id of the call before it, which is how the two belong
            // together in a request.
            result.toolCallId = id;
            result.name = QStringLiteral("write_file");
            rows.append(result);
            rows.append(row(MessageRole::Assistant, chars(51), ++seq));
        }
        const QString prompt = QStringLiteral("Be brief.");

        RequestOptions options;
        options.trimStale = trimStale;
        options.verbatimTurns = verbatimTurns;
        // No row has an attachment, so a function that yields empty bytes is enough for the
        // builder.
        const auto noBytes = [](QString) -> QCoro::Task<QByteArray> { co_return QByteArray(); };
        const QList<ChatMessageInput> sent = waitTask(RequestBuilder::build({}, rows, noBytes, prompt, options));
        qint64 expected = 0;
        // Text and tool calls are rounded separately for each message, the same way the tracker
        // has to do it. Nothing is added per message.
        for (const ChatMessageInput &m : sent) {
            expected += estimateTokens(m.content.value_or(QString()));
            if (m.toolCalls)
                expected += estimateTokens(QString::fromStdString(Json(*m.toolCalls).dump()));
        }

        // Both sides must get the same prompt and trimming options, or the totals differ for that
        // reason alone. No reply here carries reported counts, so compute() has no anchor and
        // estimates everything.
        ContextTracker::Input in = inputOf(rows);
        in.systemPrompt = prompt;
        in.trimStale = trimStale;
        in.verbatimTurns = verbatimTurns;
        QCOMPARE(ContextTracker::compute(in).tokens, expected);
    }
};

QTEST_GUILESS_MAIN(TestContextTracker)
#include "tst_context_tracker.moc"
