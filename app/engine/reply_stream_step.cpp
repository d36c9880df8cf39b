// One streamed step of a reply, and the life of its assistant row.
#include "engine/reply_loop.h"

#include "core/client/connection_errors.h"
#include "core/client/generation_stats.h"
#include "data/app_database.h"
#include "engine/reply_run.h"
#include "core/client/stream_cancel.h"
#include "core/state/app_providers.h"

#include <QRegularExpression>
#include <QTimer>

namespace kv {

namespace {

// The running step and its flush bookkeeping, shared with the flush timer.
struct StepShared {
    // Holds the accumulated text, the stream's token and the failure that ended the read, if there
    // was one.
    std::shared_ptr<StepRead> read;
    // Set by each chunk and cleared by flushStep, so a flush with nothing new writes nothing.
    bool dirty = false;
    // The first failed write, kept until streamStep rethrows it after the stream has ended.
    std::exception_ptr flushFailure;
};

// Writes the text so far when it changed since the last write.
QCoro::Task<> flushStep(std::shared_ptr<AppDatabase> db, std::shared_ptr<StepShared> step, QString messageId)
{
    if (!step->dirty)
        co_return;
    // Cleared before the write suspends: a chunk that arrives during the write sets it again and
    // is picked up by the next flush. Clearing it afterwards would lose that chunk.
    step->dirty = false;
    MessagePatch text;
    const StepAccumulator &acc = step->read->acc;
    text.content = acc.content();
    text.reasoning = acc.reasoning().isEmpty() ? std::optional<QString>() : acc.reasoning();
    text.updatedAt = QDateTime::currentDateTime();
    try {
        co_await db->updateMessage(messageId, text);
    } catch (...) {
        // the timer's flush has nobody to tell; the step reports it when the stream ends
        if (!step->flushFailure)
            step->flushFailure = std::current_exception();
    }
}

// Needs both a fitting status and a message that mentions images. A 422 saying "image input not
// supported" counts; a 500 with the same text does not, as it says nothing about the input. An
// error without a status counts only when its kind is http.
bool rejectsImages(const ConnectionException &e)
{
    static const QRegularExpression words(QStringLiteral("image|vision"), QRegularExpression::CaseInsensitiveOption);
    const auto status = e.statusCode();
    const bool rejection = status ? (*status == 400 || *status == 415 || *status == 422)
                                  : e.kind() == ConnectionErrorKind::http; // an in-stream error chunk
    return rejection && words.match(e.message()).hasMatch();
}

} // namespace

QCoro::Task<> ReplyLoop::newAssistantRow(std::optional<QString> model)
{
    auto db = databaseProvider.read();
    const QDateTime now = QDateTime::currentDateTime();
    // The id must be in the step before setLive runs, because setLive files the text under that
    // id.
    m_run->step().messageId = co_await insertAssistantRow(db, m_run->conversationId(), model, now);
    setLive(LiveMessage{QString(), QString(), now, std::nullopt});
}

// Keeps the text in two places: the step's copy is what finish writes to the row, and the
// published map is what the screen reads. Both are replaced as a whole on each chunk.
void ReplyLoop::setLive(LiveMessage live)
{
    m_run->step().live = live;
    auto map = state().live;
    map.insert(m_run->messageId(), std::move(live));
    publish({.live = map});
}

// Runs one request from opening the stream to the step's result. On success the row is left open,
// and its outcome goes back to the caller to be ended with finish. A stop or a server failure ends
// the row here, before the StepFailure is returned. A loop that is no longer alive gets a stopped
// result with no further row write.
QCoro::Task<StepResult> ReplyLoop::streamStep(ChatRequest request)
{
    const QString messageId = m_run->messageId();
    // Stop may have come while the request was being built, when there was no stream yet for
    // cancel() to end.
    if (m_run->stopped()) {
        co_await finish(MessageStatus::Stopped);
        co_return StepResult{StepFailure{.stopped = true}};
    }
    // Uses the time newAssistantRow gave the row, so the timings count from when the row appeared
    // and not from when the stream was opened.
    const QDateTime start = m_run->step().live ? m_run->step().live->startedAt : QDateTime::currentDateTime();
    auto step = std::make_shared<StepShared>();
    step->read = std::make_shared<StepRead>(start, CancellationToken::create());
    const CancellationTokenPtr stream = step->read->token;
    // Registered on the step so that ReplyRun::cancel can reach the open stream.
    m_run->step().stream = stream;
    auto db = databaseProvider.read();

    // At most one row write per interval, whatever the chunk rate; the screen follows every chunk.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(limits().flushInterval);
    // Captures no loop pointer, only shared objects and the id, so a write still under way does
    // not depend on the loop being there.
    const auto onFlush = [db, step, messageId] { (void)flushStep(db, step, messageId); };
    // The host object is the connection's context: when it is destroyed, Qt drops the connection
    // and the timer can no longer call the flush.
    QObject::connect(timer.get(), &QTimer::timeout, m_hostObject.data(), onFlush);

    const auto onChunk = [this, step, timer] {
        // Returning false tells the reader to stop, as there is no longer anyone to show the text
        // to.
        if (!alive())
            return false;
        const StepAccumulator &acc = step->read->acc;
        setLive(LiveMessage{acc.content(), acc.reasoning(), acc.startedAt(), acc.firstTokenAt()});
        step->dirty = true;
        // A running timer is left alone. Restarting it on each chunk would push the write back
        // again and again: with a 200 ms interval and a chunk every 50 ms, nothing would be
        // written until the stream paused.
        if (!timer->isActive())
            timer->start();
        return true;
    };
    auto chunks = cancelWith(m_run->context().client->streamChat(std::move(request)), stream);
    const bool read = co_await readStep(step->read, std::move(chunks), onChunk);
    if (!read)
        co_return StepResult{StepFailure{.stopped = true}};
    // From here the step writes the rest itself, so a late timeout must not start another flush.
    timer->stop();
    if (!alive())
        co_return StepResult{StepFailure{.stopped = true}};
    // Cleared only while it is still this step's stream, so a newer one is not lost.
    if (m_run->step().stream == stream)
        m_run->step().stream.reset();
    // Writes the text that came after the last timed flush. A failure here or in an earlier flush
    // is in flushFailure by now.
    co_await flushStep(db, step, messageId);
    if (step->flushFailure)
        std::rethrow_exception(step->flushFailure); // the reply loop ends the row as an error

    const StepAccumulator &acc = step->read->acc;
    // Checked before the failure, so a step that was stopped and also failed ends as stopped and
    // is not offered for a retry.
    if (stream->cancelled()) {
        co_await finish(MessageStatus::Stopped);
        co_return StepResult{StepFailure{.stopped = true}};
    }
    const std::exception_ptr failure = step->read->failure;
    if (failure) {
        // The exception is rethrown only to learn its type. The handlers fill in the result, and
        // fail() is awaited after them because a handler cannot contain co_await.
        StepFailure out;
        try {
            std::rethrow_exception(failure);
        } catch (const ConnectionException &e) {
            out.message = e.message();
            // Only a step that wrote no answer yet is tried again.
            if (acc.content().isEmpty()) {
                // Matches "reasoning_effort" and "Reasoning effort", whatever the case.
                static const QRegularExpression effort(QStringLiteral("reasoning[ _]effort"),
                                                       QRegularExpression::CaseInsensitiveOption);
                // The flags are independent and can be set together; the caller sees every reason
                // that applies. Reasoning text alone does not rule out a retry, since only the
                // content is checked.
                if (e.isRetryable())
                    out.retry |= RetryKind::connection;
                if (effort.match(out.message).hasMatch())
                    out.retry |= RetryKind::effort;
                if (rejectsImages(e))
                    out.retry |= RetryKind::images;
            }
        } catch (const std::exception &e) {
            out.message = QString::fromUtf8(e.what());
        } catch (...) {
            out.message = QStringLiteral("Unknown error");
        }
        // Usage and model received before the failure are still recorded on the row.
        co_await fail(out.message, acc.usage(), acc.model());
        co_return StepResult{out};
    }
    co_return StepResult{acc.outcome(messageId, QDateTime::currentDateTime())};
}

// Ends the current row with the given status. It chooses the text and leaves the rest of the row
// to writeEnd.
QCoro::Task<> ReplyLoop::finish(MessageStatus status, Finish details)
{
    // The step's own text: the outcome's, else what the run streamed into the row; a row already
    // ended keeps the text it has.
    if (details.outcome) {
        LiveMessage text;
        text.content = details.outcome->content;
        text.reasoning = details.outcome->reasoning;
        // Stored in the step before the write, so that if the write throws, a following fail()
        // still finds the full text.
        m_run->step().live = text;
    }
    MessagePatch row;
    if (m_run->step().live) {
        row.content = m_run->step().live->content;
        row.reasoning = m_run->step().live->reasoning.isEmpty() ? std::optional<QString>() : m_run->step().live->reasoning;
    }
    co_await writeEnd(m_run->conversationId(), m_run->messageId(), std::move(row), std::move(status), std::move(details));
    m_run->step().live.reset(); // only once written: a failure after a refused write still has the text
}

// The single place that closes a row: it gathers the final fields, writes them, then takes the row
// off the live state. It takes the ids as parameters and does not read the current step.
QCoro::Task<> ReplyLoop::writeEnd(QString conversationId, QString messageId, MessagePatch row, MessageStatus status,
                                       Finish details)
{
    std::optional<ChatUsage> usage = details.usage;
    std::optional<QString> model = details.model;
    if (details.outcome) {
        const StepOutcome &o = *details.outcome;
        if (!o.toolCalls.isEmpty()) {
            nlohmann::ordered_json calls = nlohmann::ordered_json::array();
            for (const ToolCall &c : o.toolCalls)
                calls.push_back(c.toJson());
            row.toolCallsJson = std::optional<QString>(QString::fromStdString(calls.dump()));
        }
        // Values from the outcome win over those passed in the details, which serve as a fallback,
        // as on the failure path where there is no outcome.
        usage = o.usage ? o.usage : usage;
        model = o.model ? o.model : model;
        // Speed and duration are computed only for a step with an outcome; a stopped or failed row
        // gets none from here.
        const GenerationStats stats = GenerationStats::compute(o.endedAt, o.firstTokenAt, o.startedAt, o.timings, o.usage);
        row.tokensPerSecond = stats.tokensPerSecond;
        row.timeToFirstTokenMs = stats.timeToFirstTokenMs;
        row.durationMs = std::optional<qint64>(stats.durationMs);
    }
    if (!details.sources.isEmpty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const QString &s : details.sources)
            list.push_back(s.toStdString());
        row.sourcesJson = std::optional<QString>(QString::fromStdString(list.dump()));
    }
    row.status = status;
    row.error = details.error;
    // Unknown model and usage are left out of the patch, so they are not set to made-up values
    // such as zero tokens.
    if (model)
        row.model = model;
    if (usage) {
        row.promptTokens = std::optional<qint64>(usage->promptTokens);
        row.completionTokens = std::optional<qint64>(usage->completionTokens);
        row.reasoningTokens = usage->reasoningTokens;
    }
    row.updatedAt = QDateTime::currentDateTime();
    auto db = databaseProvider.read();
    // Written before the alive check, so the row gets its end status even when the loop has gone;
    // only the publishing is skipped.
    co_await db->updateMessage(messageId, row);
    co_await db->touchConversation(conversationId);
    if (!alive())
        co_return;
    // Copied after the awaits, because the state may have changed during them and an older copy
    // would undo that. Both maps go out in one publish, so no screen update shows one without the
    // other.
    auto live = state().live;
    live.remove(messageId);
    auto streaming = state().streamingByConversation;
    streaming.remove(conversationId);
    publish({.live = live, .streamingByConversation = streaming});
}

// An error end without an outcome: finish keeps whatever text was streamed and adds the error to
// it.
QCoro::Task<> ReplyLoop::fail(QString text, std::optional<ChatUsage> usage,
                                   std::optional<QString> model)
{
    Finish details;
    details.error = text;
    details.usage = usage;
    details.model = model;
    co_await finish(MessageStatus::Error, details);
}

} // namespace kv
