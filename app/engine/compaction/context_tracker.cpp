/*
 * Predicts how many tokens a conversation's next request will take. compute() looks for the last
 * complete reply with a reported prompt size and adds what sentAgainTokens() says of that reply
 * plus an estimate of the later rows. Without such a reply it estimates the system prompt, the
 * rows and the tool definitions. Old tool results, tool calls and attachments are counted at their
 * shortened size, so these rules must stay in step with RequestBuilder.
 */
#include "engine/compaction/context_tracker.h"

#include "engine/request/request_builder.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace kv {

namespace {

using Json = nlohmann::ordered_json;

// An image without extracted text counts as 4000 characters, which compute() turns into 1000
// tokens.
constexpr qint64 kImageChars = 4000;
constexpr qint64 kStaleAttachmentTokens = 30;
constexpr qint64 kSummaryOverhead = 8;

// The placeholder the request builder sends in place of an old, long tool result.
QString trimmedToolText(const Message &row)
{
    return QLatin1Char('[') + row.name.value_or(QStringLiteral("tool"))
           + QStringLiteral(" result from an earlier turn trimmed to save context: ") + RequestBuilder::count(row.content)
           + QStringLiteral(" characters. Run the tool again if you need it.]");
}

} // namespace

qint64 estimateTokens(const QString &text)
{
    return (qint64(text.size()) + 3) / 4;
}

ContextTracker::AttachmentChars ContextTracker::attachmentChars(const QList<Attachment> &attachments)
{
    AttachmentChars out;
    for (const Attachment &a : attachments) {
        qint64 chars = 0;
        if (a.extractedText)
            chars = a.extractedText->size();
        else if (a.kind == QLatin1String("image"))
            chars = kImageChars;
        out[a.messageId] += chars;
    }
    return out;
}

// Completion minus reasoning is the lower bound and the completion count the upper. With 100
// completion and 60 reasoning tokens the bound is 40: a visible estimate of 30 gives 40, 50 stays
// 50, and 120 is cut to 100.
qint64 ContextTracker::sentAgainTokens(const Message &message)
{
    const qint64 completion = message.completionTokens.value_or(0);
    qint64 reasoning = 0;
    if (message.reasoningTokens)
        reasoning = *message.reasoningTokens;
    else if (message.reasoning && !message.reasoning->isEmpty())
        reasoning = estimateTokens(*message.reasoning);
    qint64 visible = estimateTokens(message.content);
    if (message.toolCallsJson)
        visible += estimateTokens(*message.toolCallsJson);
    const qint64 floor = completion - reasoning;
    if (visible >= floor)
        return std::min(visible, completion);
    return floor;
}

QString ContextTracker::stubbedToolCallsJson(const QString &text)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    const Json value = Json::parse(text.toStdString(), nullptr, false);
    if (value.is_discarded() || !value.is_array())
        return text;
    std::vector<Json> calls;
    for (const Json &element : value) {
        if (element.is_object())
            calls.push_back(element);
    }
    const Json stubbed(RequestBuilder::stubToolCalls(calls));
    // The replace handler swaps invalid UTF-8 for a replacement character where dump() would
    // otherwise throw.
    return QString::fromStdString(stubbed.dump(-1, ' ', false, Json::error_handler_t::replace));
}

ContextUsage ContextTracker::compute(const Input &in)
{
    QList<const Message *> rows;
    for (const Message &m : in.rows) {
        // The rows the request builder sends.
        if (!m.compacted && m.status != MessageStatus::Streaming && m.role != MessageRole::Unknown)
            rows.append(&m);
    }

    // An age is the number of user rows after a row. For user, reply, user, reply the ages are 1,
    // 1, 0, 0, so a question and its replies grow stale together.
    std::vector<int> ages(size_t(rows.size()));
    int counter = 0;
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        ages[size_t(i)] = counter;
        if (rows[i]->role == MessageRole::User)
            ++counter;
    }

    qsizetype anchor = -1;
    const Message *newestSummary = nullptr;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Message &row = *rows[i];
        if (row.role == MessageRole::Assistant && row.promptTokens && row.status == MessageStatus::Complete)
            anchor = i;
        if (row.role == MessageRole::Summary && (!newestSummary || row.createdAt > newestSummary->createdAt))
            newestSummary = &row;
    }
    // A reported prompt size from before the latest compaction no longer describes the rows.
    if (anchor >= 0 && newestSummary && newestSummary->createdAt > rows[anchor]->createdAt)
        anchor = -1;

    ContextUsage usage;
    usage.limit = in.limitTokens;
    usage.limitSource = in.limitSource;
    qint64 tokens = 0;
    if (anchor >= 0) {
        // The reported size already covers the rows before the anchor, so the loop below starts
        // after it. A prompt of 900, a reply of 100 and a new 40-character question give 1010.
        tokens = *rows[anchor]->promptTokens + sentAgainTokens(*rows[anchor]);
        usage.source = UsageSource::reported;
    } else {
        tokens = in.systemPrompt ? estimateTokens(*in.systemPrompt) : 0;
        usage.source = UsageSource::estimated;
    }

    const int verbatim = in.verbatimTurns;
    for (qsizetype i = anchor + 1; i < rows.size(); ++i) {
        const Message &row = *rows[i];
        const int age = ages[size_t(i)];
        const bool stale = in.trimStale && age >= verbatim;

        if (row.role == MessageRole::Tool && stale && row.content.size() > RequestBuilder::trimLimit)
            tokens += estimateTokens(trimmedToolText(row));
        else
            tokens += estimateTokens(row.content);

        // Attachments last three times as long as tool results: with 2 verbatim turns they shrink
        // at age 6. The stale cost of 30 is per row, however many attachments it has.
        const qint64 chars = in.attachmentChars.value(row.id, 0);
        if (in.trimStale && age >= 3 * verbatim)
            tokens += chars > 0 ? kStaleAttachmentTokens : 0;
        else
            tokens += chars / 4;

        if (row.toolCallsJson)
            tokens += estimateTokens(stale ? stubbedToolCallsJson(*row.toolCallsJson) : *row.toolCallsJson);

        if (row.role == MessageRole::Summary)
            tokens += kSummaryOverhead;
    }

    // A reported prompt size already includes the tool definitions, so adding them there would
    // count them twice.
    if (usage.source == UsageSource::estimated)
        tokens += in.toolDefinitionTokens;
    usage.tokens = tokens;
    return usage;
}

} // namespace kv
