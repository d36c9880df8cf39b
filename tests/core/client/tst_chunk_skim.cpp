/*
 * Holds a quick chunk reader to the results of a plain reference that parses the whole JSON
 * document. The reader may turn a text down by returning nothing, but what it does accept must
 * equal the reference field by field. One sample list must be accepted and the other turned down,
 * and the damage test then breaks both lists byte by byte. A model name known beforehand can be
 * passed in as well; it may change whose storage the result uses, never what the result says.
 */
#include "core/client/chunk_skim.h"

#include <QTest>
#include <nlohmann/json.hpp>

using namespace kv;
using Json = nlohmann::ordered_json;

namespace {

// An absent key and a value that is not a string both give none, so "finish_reason":null reads the
// same as no finish_reason.
std::optional<QString> optionalString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Folds none into an empty string, for fields where the two are not told apart: "content":5,
// "content":null and no content at all compare equal.
QString string(const Json &object, const char *key)
{
    return optionalString(object, key).value_or(QString());
}

// What the chunk says, read through a whole document; none when it is not a JSON object.
std::optional<SkimmedChunk> reference(const QByteArray &text)
{
    // The last argument makes a parse failure return a discarded value instead of throwing. That
    // value is not an object, so the one check below covers broken JSON, arrays and bare values
    // alike.
    const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    SkimmedChunk out;
    out.model = optionalString(j, "model");
    const auto choices = j.find("choices");
    if (choices != j.end() && choices->is_array() && !choices->empty()) {
        // Set before the look inside, so an entry that is empty or not an object still counts as a
        // choice, while an empty array does not.
        out.hasChoice = true;
        // Later choices are ignored: the sample with a second delta must yield the first one's
        // text.
        const Json &choice = choices->front();
        if (choice.is_object()) {
            out.finishReason = optionalString(choice, "finish_reason");
            const auto delta = choice.find("delta");
            if (delta != choice.end() && delta->is_object()) {
                out.content = string(*delta, "content");
                out.reasoningContent = string(*delta, "reasoning_content");
                out.reasoning = string(*delta, "reasoning");
                out.thinking = string(*delta, "thinking");
            }
        }
    }
    return out;
}

// Chunks as servers send them, and some that only a hostile or broken server would.
const QList<QByteArray> kPlain{
    R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
    R"({"choices":[{"delta":{"reasoning_content":"think","content":null},"finish_reason":null,"logprobs":{"a":[1,2.5e-3,-0,true,false,null,{}]}}],"model":null})",
    R"( { "model" : "m" , "choices" : [ { "delta" : { "content" : "a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00" } , "finish_reason" : "stop" } , {"delta":{"content":"second"}} ] } )",
    R"({"choices":[{"delta":{"reasoning":"r","thinking":"t","content":""}}],"system_fingerprint":"x","extra":[[[[]]],{"k":{"k":[]}}]})",
    R"({"choices":[{"delta":{"content":5,"reasoning":{"x":1}},"finish_reason":"length"}]})",
    R"({"choices":[{"delta":{"tool_calls":null,"content":"caf\u00e9 中文"}}]})",
    R"({"choices":[],"model":"m"})",
    R"({"choices":[{}]})",
    R"({"error":null,"usage":null,"timings":null,"choices":[{"delta":{}}]})",
    "{\"choices\":[{\"delta\":{\"content\":\"\xf0\x9f\x98\x80 raw\"}}]}",
    // Long text, read sixteen bytes at a time: escapes and multi-byte letters on and across the block edges.
    "{\"choices\":[{\"delta\":{\"content\":\"0123456789abcde\\\"0123456789abcdef\\\\0123456789abcd\\u00e9f0123456789abcde\xc3\xa9"
    "0123456789abcdef\\n0123456789abcdef\"}}]}",
};

// Well-formed, but for the full parser: errors, usage, tool calls, message, odd types, repeats.
const QList<QByteArray> kLeftToParser{
    R"({"error":{"message":"boom"}})",
    R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1}})",
    R"({"choices":[{"delta":{"content":"a"}}],"timings":{"prompt_ms":1}})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
    R"({"choices":[{"message":{"content":"whole"}}]})",
    R"({"choices":[{"delta":null}]})",
    R"({"choices":[5]})",
    R"({"choices":null})",
    R"({"model":7,"choices":[{"delta":{}}]})",
    R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
    R"({"model":"a","model":"b","choices":[{"delta":{}}]})",
    R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})",
    R"({"ch\u006fices":[{"delta":{"content":"x"}}]})",
    R"({"choices":[{"delta":{"content":"\ud800"}}]})",
    R"({"choices":[{"delta":{"content":"\udc00x"}}]})",
    R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
    R"([{"choices":[]}])",
    R"(not json)",
    "",
};

} // namespace

class TestChunkSkim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plainChunksAreRead()
    {
        for (const QByteArray &text : kPlain) {
            const auto skim = skimChunk(text);
            QVERIFY2(skim, text.constData());
            QCOMPARE(*skim, *reference(text));
        }
        const auto s = skimChunk(kPlain[2]);
        QCOMPARE(s->content, QString::fromUtf8("a\"b\\c/d\b\f\n\r\t\u00e9\u20ac\U0001F600"));
        QCOMPARE(s->finishReason, QStringLiteral("stop"));
    }

    // The stream's last model is shared when a chunk names it again; any other name is read as it
    // stands, and a chunk reads the same with or without it.
    void aKnownModelIsShared()
    {
        const QString known = QStringLiteral("m");
        for (const QByteArray &text : kPlain)
            QCOMPARE(*skimChunk(text, &known), *reference(text));
        const auto same = skimChunk(R"({"model":"m","choices":[]})", &known);
        // Equal pointers prove that the buffer itself is shared; comparing the strings would also
        // pass for a copy.
        QCOMPARE(same->model->constData(), known.constData());
        // Three names that must not share: a longer one beginning with the known name, an empty
        // one, and "m" written as an escape. The last decodes to equal text and still gets storage
        // of its own.
        for (const QByteArray text : {R"({"model":"m2"})", R"({"model":""})", R"({"model":"\u006d"})"}) {
            const auto other = skimChunk(text, &known);
            QCOMPARE(other->model, reference(text)->model);
            QVERIFY(other->model->constData() != known.constData());
        }
    }

    // Returning nothing is the right answer here even for valid JSON. A repeated key, a key
    // spelled with an escape, or a usage object is turned down as a whole, not read in part.
    void othersAreLeftToTheParser()
    {
        for (const QByteArray &text : kLeftToParser)
            QVERIFY2(!skimChunk(text), text.constData());
    }

    // Cut, dropped and replaced bytes: whatever the reader takes, a full parse reads the same;
    // what is not JSON it never takes.
    void damagedChunksNeverDiffer()
    {
        // JSON punctuation, a space, characters that occur in numbers, literals and escapes, and a
        // control byte that may not stand raw in a string.
        const QByteArray replacements = "\"{}[],:\\ 0n-e.u\x1f";
        int taken = 0;
        auto check = [&](const QByteArray &text) {
            // Cutting or dropping a byte inside a multi-byte letter leaves invalid UTF-8; such
            // texts are left out of the comparison and count as passed.
            if (!QByteArrayView(text).isValidUtf8())
                return true;
            static const QString known = QStringLiteral("m");
            const auto skim = skimChunk(text);
            // Both the decision to accept and the fields read must be the same with and without
            // the known name.
            if (skimChunk(text, &known) != skim)
                return false;
            // Turning a damaged text down is always allowed, so there is nothing more to compare.
            if (!skim)
                return true;
            ++taken;
            const auto ref = reference(text);
            // No reference means the text is not a JSON object, and accepting it is a failure in
            // itself.
            return ref && *ref == *skim;
        };
        for (const QByteArray &base : kPlain + kLeftToParser) {
            // Runs one past the last byte so that the undamaged text is checked too. Dropping and
            // replacing need a byte at this position, hence the break in between; an empty sample
            // gets just the first check.
            for (qsizetype i = 0; i <= base.size(); ++i) {
                QVERIFY2(check(base.left(i)), base.left(i).constData());
                if (i == base.size())
                    break;
                QByteArray dropped = base;
                dropped.remove(i, 1);
                QVERIFY2(check(dropped), dropped.constData());
                for (char c : replacements) {
                    QByteArray changed = base;
                    changed[i] = c;
                    QVERIFY2(check(changed), changed.constData());
                }
            }
        }
        // A reader that turned everything down would satisfy each check above, so at least one
        // text must have been accepted.
        QVERIFY(taken > 0);
    }

    void deepNestingIsSkippedWithoutRecursion()
    {
        // One call per level would need 200000 nested stack frames, far more than a usual stack
        // holds. The choices come after the nested value, so the reader must find its exact end to
        // read "ok".
        const int depth = 200000;
        const QByteArray deep = "{\"x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') +
                                ",\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}";
        QCOMPARE(skimChunk(deep)->content, QStringLiteral("ok"));
        // The same depth without closing brackets ends inside the skipped value, which must be
        // noticed and turned down.
        QVERIFY(!skimChunk("{\"x\":" + QByteArray(depth, '[')));
    }
};

QTEST_GUILESS_MAIN(TestChunkSkim)
#include "tst_chunk_skim.moc"
