// Export files byte for byte against committed golden files, under a fixed zone and clock.
#include "features/conversations/conversation_exporter.h"
#include "test_env.h"

#include <QFile>
#include <QTest>

#include <cstdlib>

using namespace kv;

namespace {

// Before anything reads the local zone.
const bool kZoneSet = [] {
    // The initialiser runs during static initialisation, ahead of main. In 2025 this zone is at
    // UTC+0 on 1 March and UTC+1 in July, so the dates used below cover both offsets.
    qputenv("TZ", "Europe/London");
    return true;
}();

QDateTime at(int month, int day, int h, int m, int s = 0, int ms = 0)
{
    // Without an explicit zone the value is local time, so the instant it stands for depends on TZ
    // being set first.
    return QDateTime(QDate(2025, month, day), QTime(h, m, s, ms));
}

Conversation conversation(const QString &title)
{
    Conversation c;
    c.id = QStringLiteral("c1");
    c.profileId = QStringLiteral("p1");
    c.title = title;
    c.kind = ConversationKind::Chat;
    c.createdAt = at(3, 1, 14, 5, 9);
    c.updatedAt = at(3, 1, 14, 6, 30, 250);
    return c;
}

Message message(const QString &id, qint64 seq, MessageRole role, const QString &content)
{
    Message m;
    m.id = id;
    m.conversationId = QStringLiteral("c1");
    m.seq = seq;
    m.role = role;
    m.content = content;
    m.status = MessageStatus::Complete;
    // Each message gets its own second: seq 1 is 14:05:11 and seq 6 is 14:05:16. Beyond seq 49 the
    // seconds would pass 59 and the time would be invalid.
    m.createdAt = at(3, 1, 14, 5, 10 + int(seq));
    m.updatedAt = m.createdAt;
    return m;
}

Attachment attachment(const QString &messageId, const QString &name, const QString &mime, qint64 size)
{
    Attachment a;
    // The name doubles as the id, so names have to differ within one case.
    a.id = name;
    a.messageId = messageId;
    a.kind = QStringLiteral("file");
    a.name = name;
    a.mime = mime;
    a.sizeBytes = size;
    a.storedPath = QStringLiteral("x/") + name;
    a.createdAt = at(3, 1, 14, 5);
    return a;
}

// The builders fill this by position, so the order of the first three members matters; profile
// keeps its default unless a builder replaces it.
struct Case {
    Conversation conversation;
    QList<Message> messages;
    ConversationExporter::AttachmentsByMessage attachments;
    QString profile = QStringLiteral("Studio");
};

// The transcript of the documented sample: a system prompt, an attachment, reasoning, figures.
Case sample()
{
    Case c{conversation(QStringLiteral("Fix the Build: step 2!")), {}, {}};
    c.conversation.model = QStringLiteral("m1");
    // The blanks around this prompt, the reply and its reasoning are deliberate input: the golden
    // files pin what the exporter does with them.
    c.conversation.systemPrompt = QStringLiteral("  Answer in English.\n");
    c.conversation.temperature = 0.7;
    c.conversation.maxTokens = 4096;
    c.conversation.thinkingEnabled = true;
    Message user = message(QStringLiteral("m1"), 1, MessageRole::User, QStringLiteral("Hello"));
    Message reply = message(QStringLiteral("m2"), 2, MessageRole::Assistant, QStringLiteral("Hi\n"));
    reply.reasoning = QStringLiteral("\nplan  ");
    reply.model = QStringLiteral("m1");
    reply.promptTokens = 12;
    reply.completionTokens = 3;
    reply.tokensPerSecond = 41.3;
    reply.timeToFirstTokenMs = 180;
    reply.durationMs = 900;
    c.messages = {user, reply};
    c.attachments[user.id] = {attachment(user.id, QStringLiteral("a.txt"), QStringLiteral("text/plain"), 1536)};
    return c;
}

Case empty()
{
    Case c{conversation(QStringLiteral("Nothing yet")), {}, {}};
    // A prompt of blanks only, together with no messages, is the smallest input an export gets
    // here.
    c.conversation.systemPrompt = QStringLiteral("   ");
    c.profile = QStringLiteral("unknown");
    return c;
}

// A tool round with sizes at each unit's edge, a reply cut off without figures, a server that
// reported only the prompt count and a stored tool-call text that is not JSON.
Case mixed()
{
    Case c{conversation(QStringLiteral("Tools & sizes")), {}, {}};
    c.conversation.pinned = true;
    c.conversation.thinkingEnabled = false;
    Message user = message(QStringLiteral("m1"), 1, MessageRole::User, QStringLiteral("Read these"));
    Message call = message(QStringLiteral("m2"), 2, MessageRole::Assistant, QString());
    // The arguments value is itself JSON held in a string, hence the escaped quotes inside it.
    call.toolCallsJson = QStringLiteral(R"([{"id":"t1","name":"read_file","arguments":"{\"path\":\"a\"}"}])");
    call.promptTokens = 40;
    Message result = message(QStringLiteral("m3"), 3, MessageRole::Tool, QStringLiteral("file text"));
    // Ties this result to the call with id t1 in the message before it.
    result.toolCallId = QStringLiteral("t1");
    Message broken = message(QStringLiteral("m4"), 4, MessageRole::Assistant, QStringLiteral("   "));
    // Cut off after a key, so parsing it as JSON fails and the exporter has to cope with the raw
    // text.
    broken.toolCallsJson = QStringLiteral("[{\"id\": \"t2\", \"name\"");
    broken.status = MessageStatus::Interrupted;
    // The accented letter and the quotes exercise UTF-8 output and JSON string escaping.
    Message summary = message(QStringLiteral("m5"), 5, MessageRole::Summary, QStringLiteral("So far: é \"quoted\""));
    summary.compacted = true;
    Message odd = message(QStringLiteral("m6"), 6, MessageRole::System, QStringLiteral("kept as stored"));
    odd.status = MessageStatus::Error;
    odd.error = QStringLiteral("boom");
    c.messages = {user, call, result, broken, summary, odd};
    // 1048576 is 1024 × 1024, the first size that makes a full mebibyte; the 1023 below is one
    // byte short of a kibibyte, and 1536 is one and a half.
    Attachment extracted = attachment(user.id, QStringLiteral("b.pdf"), QStringLiteral("application/pdf"), 1048576);
    extracted.extractedText = QStringLiteral("line\ttab");
    c.attachments[user.id] = {attachment(user.id, QStringLiteral("a.bin"), QStringLiteral("application/octet-stream"), 1023),
                              attachment(user.id, QStringLiteral("c.txt"), QStringLiteral("text/plain"), 1536), extracted};
    return c;
}

QByteArray golden(const QString &name)
{
    QFile f(test::dataPath(QStringLiteral("export/") + name));
    // A missing file yields this text instead of an empty array, so the comparison fails with the
    // name in its output, even if the export were empty.
    if (!f.open(QIODevice::ReadOnly))
        return "missing golden file " + name.toUtf8();
    return f.readAll();
}

} // namespace

// Feeds hand-built conversations straight to the exporter, with no store behind them. One test
// compares whole Markdown and JSON exports with the golden files; the others check how a file name
// stem is formed from the title and the creation date.
class TestConversationExport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void files_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("sample") << QStringLiteral("sample");
        QTest::addRow("empty") << QStringLiteral("empty");
        QTest::addRow("mixed") << QStringLiteral("mixed");
    }

    void files()
    {
        QFETCH(QString, name);
        // Any name other than the first two falls through to mixed(), so a new data row also needs
        // its own branch here.
        const Case c = name == QLatin1String("sample") ? sample() : name == QLatin1String("empty") ? empty() : mixed();
        const QByteArray md = ConversationExporter::markdown(c.attachments, c.conversation, c.messages, c.profile).toUtf8();
        // The export time is passed in rather than read from the clock, which keeps the JSON
        // repeatable. It lies in summer time, unlike the message times: 09:30:05.042 local is
        // 08:30:05.042 UTC.
        const QByteArray json =
            ConversationExporter::json(c.attachments, c.conversation, c.messages, c.profile, at(7, 2, 9, 30, 5, 42))
                .toUtf8();
        QCOMPARE(md, golden(name + QStringLiteral(".md")));
        QCOMPARE(json, golden(name + QStringLiteral(".json")));
    }

    void fileStems_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("stem");
        // Letters are lowercased, each run of other characters becomes one hyphen, and none is
        // left at the end: ": " gives a single hyphen and the final "!" gives nothing.
        QTest::addRow("words") << QStringLiteral("Fix the Build: step 2!") << QStringLiteral("2025-03-01-fix-the-build-step-2");
        // With no usable character left in the title, the stem falls back to "chat".
        QTest::addRow("punctuation only") << QStringLiteral("?!… --") << QStringLiteral("2025-03-01-chat");
        QTest::addRow("accented only") << QStringLiteral("Éé Ññ ü") << QStringLiteral("2025-03-01-chat");
        // Accented letters act as separators and are not reduced to their base letter: "é", the
        // space and "Ü" together form the one hyphen between "caf" and "ber".
        QTest::addRow("accents split") << QStringLiteral("Café Über 9") << QStringLiteral("2025-03-01-caf-ber-9");
        QTest::addRow("empty") << QString() << QStringLiteral("2025-03-01-chat");
    }

    void fileStems()
    {
        QFETCH(QString, title);
        QFETCH(QString, stem);
        Conversation c = conversation(title);
        QCOMPARE(ConversationExporter::fileStem(c), stem);
    }

    void localDateOfSummerTime()
    {
        Conversation c = conversation(QStringLiteral("x"));
        // 00:30 local on 1 July is 23:30 UTC on 30 June. The value is held in UTC, so a stem built
        // without converting back to local time would start with 2025-06-30.
        c.createdAt = QDateTime(QDate(2025, 7, 1), QTime(0, 30)).toUTC();
        QCOMPARE(ConversationExporter::fileStem(c), QStringLiteral("2025-07-01-x"));
    }
};

QTEST_GUILESS_MAIN(TestConversationExport)
#include "tst_conversation_export.moc"
