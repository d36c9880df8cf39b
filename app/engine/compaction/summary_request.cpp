/*
 * Asks the model for a summary over a stream and turns the reply into a SummaryResult, and derives
 * the token budgets of a compaction from the context window. The word count governs the reply's
 * token limit through summaryMaxTokens, both in forWindow and in summariseWith, so the two agree
 * for the same number of words. Text gathers in a buffer until the stream ends; then a stop is
 * checked, then a reply of reasoning only, and last a reply cut off by the limit is shortened by
 * trimCutSummary.
 */
#include "engine/compaction/summary_request.h"

#include "core/client/stream_cancel.h"

#include <QRegularExpression>

#include <cmath>
#include <map>

namespace kv {

namespace {

qint64 roundHalfAway(double value)
{
    return std::llround(value);
}

QString withoutTrailingSpace(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

} // namespace

CompactionBudget CompactionBudget::forWindow(std::optional<qint64> window)
{
    const double l = double(window.value_or(8192));
    CompactionBudget b;
    // A window of 8192 gives 614.4, so 614 words; 2000 gives 150, raised to 200; 32768 gives
    // 2457.6, lowered to 1200.
    b.words = int(std::clamp<qint64>(roundHalfAway(l * 0.1 * 0.75), 200, 1200));
    b.chunkTokens = std::clamp<qint64>(roundHalfAway(l * 0.55), 2000, 20000);
    // This one has no floor or ceiling and follows the window in both directions: 8192 gives 2867.
    b.keptTokens = roundHalfAway(l * 0.35);
    b.replyTokens = summaryMaxTokens(b.words);
    return b;
}

int summaryMaxTokens(int words)
{
    // Word counts from forWindow lie between 200 and 1200, so they yield 600 to 3600 tokens; the
    // cap of 4000 matters only for larger counts passed in directly.
    return std::clamp(3 * words, 600, 4000);
}

QString trimCutSummary(const QString &text)
{
    const QString s = withoutTrailingSpace(text);
    const qsizetype half = s.size() / 2;
    const qsizetype lineBreak = s.lastIndexOf(QLatin1Char('\n'));
    // A break at or before the middle would cost half the text or more, so the sentence search
    // gets its turn. The same test covers -1, when there is no line break.
    if (lineBreak > half)
        return withoutTrailingSpace(s.left(lineBreak));
    // The mark counts only before white space or at the end of the text, so the point in "3.5"
    // does not end a sentence.
    static const QRegularExpression sentenceEnd(QStringLiteral("[.!?](\\s|$)"));
    qsizetype last = -1;
    auto it = sentenceEnd.globalMatch(s);
    while (it.hasNext())
        last = it.next().capturedStart();
    // The match starts at the mark, so one more character keeps it in the text.
    if (last > half)
        return s.left(last + 1);
    return s;
}

QCoro::Task<SummaryResult> summariseWith(OpenAiClient client, std::optional<QString> model,
                                         QList<ChatMessageInput> messages, int words, CancellationTokenPtr stop,
                                         std::chrono::milliseconds limit)
{
    ChatRequest request;
    request.messages = std::move(messages);
    request.model = std::move(model);
    request.temperature = 0.2;
    request.maxTokens = summaryMaxTokens(words);
    request.thinking = false;

    QString buffer;
    bool sawReasoning = false;
    SummaryResult result;
    std::optional<QString> finishReason;
    auto stream = cancelWith(endAfter(client.streamChat(request), limit, kSummaryTimeoutMessage), stop);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        const ChatDelta &delta = *it;
        if (delta.content)
            buffer += *delta.content;
        if (delta.reasoning && !delta.reasoning->isEmpty())
            sawReasoning = true;
        if (delta.model)
            result.model = delta.model;
        if (delta.usage)
            result.usage = delta.usage;
        if (delta.finishReason)
            finishReason = delta.finishReason;
    }
    // Checked before the buffer is judged: partial text must not pass for a summary, and a stop
    // during the reasoning must not be reported as a connection error.
    if (stop && stop->cancelled())
        throw CompactionStopped();

    // An empty reply without any reasoning does not throw; it is returned as it came, for the
    // caller to judge.
    if (buffer.trimmed().isEmpty() && sawReasoning) {
        const bool generic = client.type() == ServerType::auto_ || client.type() == ServerType::openAi;
        throw ConnectionException(
            ConnectionErrorKind::other,
            QStringLiteral("The model spent its whole answer thinking and wrote no summary. ")
                + (generic ? QStringLiteral("Thinking could not be switched off on this server: in Settings → "
                                            "Connections, set the connection's server type to what it is (llama.cpp, "
                                            "Ollama, Ostrel).")
                           : QStringLiteral("It was asked not to think and did anyway: try another model for this "
                                            "chat, or start a new chat.")));
    }
    result.text = finishReason == QLatin1String("length") ? trimCutSummary(buffer) : buffer;
    co_return result;
}

} // namespace kv
