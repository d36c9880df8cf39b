/*
 * Shortens a conversation by having a model summarise its older rows and storing the result as one
 * summary row. compact() drives the path: plan() splits the stored rows into a part to summarise
 * and a part to keep, chunk() divides the first part by estimated tokens, and buildRequestFor()
 * turns each piece into a prompt. With several pieces, a last request merges their partial
 * summaries. The database is written in one step at the end, so an empty final reply leaves the
 * rows as they were.
 */
#include "engine/compaction/compactor.h"
#include "engine/request/request_builder.h"

#include "data/app_database.h"
#include "engine/compaction/context_tracker.h"
#include "data/row_id.h"

#include <QDateTime>

namespace kv {

namespace {

// The two halves of 12000 add up to this limit, which is why transcriptText() can report the
// omitted part as size minus limit.
constexpr qsizetype kRowCharLimit = 24000;
constexpr qsizetype kRowHalf = 12000;
constexpr qint64 kRowOverhead = 8;

const QString kInstructions = QStringLiteral(
    "You are compacting a chat transcript so it fits in a smaller context window. Write a dense summary for the "
    "assistant's own future reference. Keep: the user's goals and constraints, decisions made, facts and figures "
    "established, open questions, and exact identifiers (names, URLs, file names, code symbols, numbers, commands) "
    "that may be needed later. Preserve the user's stated preferences. Do not add commentary or answer anything. "
    "Plain text with short headings or bullets. At most ");

qint64 keptEstimate(const QList<Message> &rows)
{
    qint64 sum = 0;
    for (const Message &m : rows) {
        sum += estimateTokens(m.content);
        if (m.toolCallsJson)
            sum += estimateTokens(*m.toolCallsJson);
    }
    return sum;
}

// k must be at least 1, because size() - k serves as an index. With user rows at 0, 4 and 7 and k
// = 2 the cut is 4: rows 0 to 3 are compacted, the rest kept. Cutting at a user row keeps a
// question together with its replies and tool results. With k or fewer user rows nothing is
// compacted.
CompactionPlan planFor(const QList<Message> &rest, const QList<qsizetype> &userPositions,
                       const QList<Message> &summaries, int k)
{
    CompactionPlan p;
    p.previousSummaries = summaries;
    if (userPositions.size() > k) {
        const qsizetype cut = userPositions[userPositions.size() - k];
        p.toCompact = rest.mid(0, cut);
        p.kept = rest.mid(cut);
    } else {
        p.kept = rest;
    }
    return p;
}

QString labelOf(const Message &row)
{
    if (row.role == MessageRole::User)
        return QStringLiteral("User");
    if (row.role == MessageRole::Assistant)
        return QStringLiteral("Assistant");
    if (row.role == MessageRole::Tool) {
        if (row.name)
            return QStringLiteral("Tool result (") + *row.name + QLatin1Char(')');
        return QStringLiteral("Tool result");
    }
    return wordOf(row.role);
}

// A trimmed text of 30000 characters becomes its first 12000, a note that 6000 were omitted, and
// its last 12000.
QString transcriptText(const QString &content)
{
    const QString text = content.trimmed();
    if (text.size() <= kRowCharLimit)
        return text;
    return text.left(kRowHalf) + QStringLiteral("\n[… ") + QString::number(text.size() - kRowCharLimit)
           + QStringLiteral(" chars omitted …]\n") + text.right(kRowHalf);
}

// compact() stores a summary behind kSummaryLead; removing it here keeps the lead from being
// repeated inside the next transcript.
QString withoutLead(const QString &content)
{
    if (content.startsWith(Compactor::kSummaryLead))
        return content.mid(Compactor::kSummaryLead.size()).trimmed();
    return content;
}

} // namespace

Compactor::Compactor(std::shared_ptr<AppDatabase> db, Summarise summarise)
    : m_db(std::move(db))
    , m_summarise(std::move(summarise))
{
}

// Starts with keepTurns and gives up one turn at a time until the kept rows fit keepTokens. The
// latest turn stays even if it is too large alone, so a conversation with one user row yields an
// empty plan.
CompactionPlan Compactor::plan(const QList<Message> &rows, int keepTurns, qint64 keepTokens)
{
    QList<Message> summaries;
    QList<Message> rest;
    for (const Message &m : rows) {
        if (m.compacted || m.status == MessageStatus::Streaming)
            continue;
        if (m.role == MessageRole::Summary)
            summaries.append(m);
        else
            rest.append(m);
    }
    // These positions index into rest, not rows, because planFor() cuts rest.
    QList<qsizetype> userPositions;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i].role == MessageRole::User)
            userPositions.append(i);
    }
    // A value below 1 would break the index in planFor(), and the upper bound limits the steps of
    // the loop.
    int k = std::clamp(keepTurns, 1, 1000);
    for (;;) {
        CompactionPlan p = planFor(rest, userPositions, summaries, k);
        if (k <= 1 || keptEstimate(p.kept) <= keepTokens)
            return p;
        --k;
    }
}

// Fills chunks greedily in row order. With a limit of 10000, rows costing 6000, 3000 and 2000 give
// chunks of 9000 and 2000. A row above the limit gets a chunk of its own, since an empty chunk
// accepts whatever comes next.
QList<QList<Message>> Compactor::chunk(const QList<Message> &rows, qint64 chunkTokens)
{
    QList<QList<Message>> chunks;
    QList<Message> current;
    qint64 total = 0;
    for (const Message &m : rows) {
        // Counts at most the characters transcriptText() lets through, so a huge row costs no more
        // than 6000 + 8 tokens.
        const qint64 cost = estimateTokens(m.content.left(kRowCharLimit)) + kRowOverhead;
        if (!current.isEmpty() && total + cost > chunkTokens) {
            chunks.append(current);
            current.clear();
            total = 0;
        }
        current.append(m);
        total += cost;
    }
    if (!current.isEmpty())
        chunks.append(current);
    return chunks;
}

// The transcript runs from old to new: earlier summaries, partial summaries, then rows.
// Attachments appear by name, without their contents.
QList<ChatMessageInput> Compactor::buildRequestFor(const QList<Message> &rows, int words,
                                                   const AttachmentMap &attachments,
                                                   const QStringList &partialSummaries,
                                                   const QList<Message> &previousSummaries)
{
    QString transcript;
    for (const Message &s : previousSummaries)
        transcript += QStringLiteral("[Earlier summary]\n") + withoutLead(s.content) + QStringLiteral("\n\n");
    const qsizetype n = partialSummaries.size();
    for (qsizetype i = 0; i < n; ++i) {
        transcript += QStringLiteral("[Summary of part ") + QString::number(i + 1) + QStringLiteral(" of ")
                      + QString::number(n) + QStringLiteral("]\n") + partialSummaries[i] + QStringLiteral("\n\n");
    }
    for (const Message &row : rows) {
        transcript += labelOf(row);
        const QList<Attachment> attached = attachments.value(row.id);
        if (!attached.isEmpty()) {
            QStringList names;
            for (const Attachment &a : attached)
                names.append(a.name);
            transcript += QStringLiteral(" [attached: ") + names.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        transcript += QStringLiteral(": ") + transcriptText(row.content) + QStringLiteral("\n\n");
    }
    return {
        ChatMessageInput{QStringLiteral("system"), kInstructions + QString::number(words) + QStringLiteral(" words."),
                         {}, {}, {}, {}},
        ChatMessageInput{QStringLiteral("user"), QStringLiteral("Transcript to summarise:\n\n") + transcript, {}, {}, {}, {}},
    };
}

QList<ChatMessageInput> Compactor::buildRequest(const CompactionPlan &plan, const AttachmentMap &attachments, int words)
{
    return buildRequestFor(plan.toCompact, words, attachments, {}, plan.previousSummaries);
}

// model is a fallback label for the stored row and does not reach the summarise function.
QCoro::Task<std::optional<QString>> Compactor::compact(QString conversationId, qint64 chunkTokens, int keepTurns,
                                                       qint64 keepTokens, int words, std::optional<QString> model)
{
    const QList<Message> rows = co_await m_db->getMessages(conversationId);
    const CompactionPlan p = plan(rows, keepTurns, keepTokens);
    if (p.isEmpty())
        co_return std::nullopt;

    const AttachmentMap attachments = co_await RequestBuilder::attachmentsOf(m_db, p.toCompact);

    const QList<QList<Message>> chunks = chunk(p.toCompact, chunkTokens);
    QList<ChatMessageInput> finalRequest;
    if (chunks.size() > 1) {
        QStringList partials;
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            // Earlier summaries join the first, oldest part and reach the final request through
            // its partial summary; passing them again there would repeat them.
            const QList<ChatMessageInput> request =
                buildRequestFor(chunks[i], words, attachments, {}, i == 0 ? p.previousSummaries : QList<Message>());
            const SummaryResult part = co_await m_summarise(request);
            const QString text = part.text.trimmed();
            if (!text.isEmpty())
                partials.append(text);
        }
        finalRequest = buildRequestFor({}, words, {}, partials, {});
    } else {
        finalRequest = buildRequest(p, attachments, words);
    }

    const SummaryResult result = co_await m_summarise(finalRequest);
    const QString summary = result.text.trimmed();
    if (summary.isEmpty())
        throw CompactionFailure(kEmptySummary);

    const QString id = newRowId();
    // ContextTracker::compute() compares a summary's creation time with the last reply's to decide
    // whether that reply's reported prompt size still holds.
    const QDateTime now = QDateTime::currentDateTime();
    // The summary takes the seq of the last row it replaces, not a new one at the end of the
    // conversation.
    MessagePatch row = MessagePatch::insert(id, conversationId, p.toCompact.last().seq,
                                                      MessageRole::Summary, now, now);
    row.content = kSummaryLead + QLatin1Char('\n') + summary;
    row.status = MessageStatus::Complete;
    row.model = result.model ? result.model : model;
    if (result.usage) {
        row.promptTokens = std::optional<qint64>(result.usage->promptTokens);
        row.completionTokens = std::optional<qint64>(result.usage->completionTokens);
    }

    // The ids come from the plan made at the start, so rows added while the model was working stay
    // unmarked.
    QStringList marked;
    for (const Message &m : p.toCompact)
        marked.append(m.id);
    for (const Message &s : p.previousSummaries)
        marked.append(s.id);
    // Captures copies, so the callback owns what it writes. The summary goes in before the rows
    // that point to it through compactedInto, all in one transaction.
    const auto write = [row, marked, id, now](DbContext &ctx) {
        ctx.insert(row);
        MessagePatch mark;
        mark.compacted = true;
        mark.compactedInto = std::optional<QString>(id);
        mark.updatedAt = now;
        for (const QString &markedId : marked)
            ctx.updateByKey(mark, markedId);
    };
    co_await m_db->transaction(write);
    co_return id;
}

} // namespace kv
