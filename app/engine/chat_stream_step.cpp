// One streamed step of a reply, and the life of its assistant row.
#include "engine/chat_controller.h"

#include "core/client/connection_errors.h"
#include "core/client/generation_stats.h"
#include "data/app_database.h"
#include "engine/reply_run.h"
#include "core/client/stream_cancel.h"
#include "data/row_id.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

namespace kv {

namespace {

// The text of a running step and its flush bookkeeping, shared with the flush timer.
struct StepShared {
    // The first chunk is timed against this start, which streamStep takes from the live row when
    // there is one.
    explicit StepShared(QDateTime start) : acc(std::move(start)) {}
    StepAccumulator acc;
    bool dirty = false;
    // Only the first failed write is kept; streamStep rethrows it once the stream is over.
    std::exception_ptr flushFailure;
};

// Writes the text so far when it changed since the last write.
QCoro::Task<> flushStep(std::shared_ptr<AppDatabase> db, std::shared_ptr<StepShared> step, QString messageId)
{
    if (!step->dirty)
        co_return;
    // Cleared before the write is awaited, so a chunk that arrives meanwhile marks the step dirty
    // again and a later flush writes it. Clearing it afterwards would lose that chunk's text until
    // the next one came.
    step->dirty = false;
    MessagePatch text;
    text.content = step->acc.content();
    text.reasoning = step->acc.reasoning().isEmpty() ? std::optional<QString>() : step->acc.reasoning();
    text.updatedAt = QDateTime::currentDateTime();
    try {
        co_await db->updateMessage(messageId, text);
    } catch (...) {
        // the timer's flush has nobody to tell; the step reports it when the stream ends
        if (!step->flushFailure)
            step->flushFailure = std::current_exception();
    }
}

// Decides whether sending the request again without images is worth a try. Both the kind of
// failure and the wording must fit: status 422 with "Image input is not supported" passes, status
// 500 with the same text does not.
bool rejectsImages(const ConnectionException &e)
{
    static const QRegularExpression words(QStringLiteral("image|vision"), QRegularExpression::CaseInsensitiveOption);
    const auto status = e.statusCode();
    const bool rejection = status ? (*status == 400 || *status == 415 || *status == 422)
                                  : e.kind() == ConnectionErrorKind::http; // an in-stream error chunk
    return rejection && words.match(e.message()).hasMatch();
}

} // namespace

// Stores the new row first and points the run at it only afterwards, so a failed insert leaves the
// run on its previous row. The live entry begins empty with the row's creation time, which
// streamStep then uses as the start of the step.
QCoro::Task<> ChatController::newAssistantRow(RunPtr run, std::optional<QString> model)
{
    auto db = database();
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = newRowId();
    MessagePatch row = MessagePatch::insert(id, run->conversationId, -1, MessageRole::Assistant, now, now);
    row.status = MessageStatus::Streaming;
    row.model = model;
    (void)co_await db->insertMessageWithNextSeq(row);
    run->messageId = id;
    setLive(*run, LiveMessage{QString(), QString(), now, std::nullopt});
}

// Keeps the text twice: on the run, where finish finds it for the final write, and in the
// published map for the screen. The map is copied and extended, so entries of other rows stay.
void ChatController::setLive(ReplyRun &run, LiveMessage live)
{
    run.live = live;
    auto map = state().live;
    map.insert(run.messageId, std::move(live));
    publish({.live = map});
}

// Streams one request into the current row and tells the caller how it ended. On success the row
// is left unfinished, for the loop to end with the outcome; a stopped or failed step has already
// ended its row here, which is why retry resets it before the next attempt.
QCoro::Task<StepResult> ChatController::streamStep(RunPtr run, ChatRequest request)
{
    QPointer<ChatController> self(this);
    const QString messageId = run->messageId;
    // A stop that came between two steps ends the row without sending a request.
    if (run->stopped()) {
        co_await finish(run, MessageStatus::Stopped);
        co_return StepResult{StepFailure{.stopped = true}};
    }
    const QDateTime start = run->live ? run->live->startedAt : QDateTime::currentDateTime();
    auto step = std::make_shared<StepShared>(start);
    auto stream = std::make_shared<StreamRun>();
    // The run refers to this stream while the step lasts, and the reference is dropped again
    // below.
    run->stream = stream;
    auto db = database();

    // At most one row write per interval, whatever the chunk rate; the screen follows every chunk.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(limits.flushInterval);
    // The handler owns copies of all it needs and drops the task, so a write that is still running
    // does not depend on this function's variables. Its errors land in flushFailure.
    const auto onFlush = [db, step, messageId] { (void)flushStep(db, step, messageId); };
    QObject::connect(timer.get(), &QTimer::timeout, this, onFlush);

    std::exception_ptr failure;
    try {
        // The request is this function's own copy, so moving it leaves the caller's intact; a
        // connection retry sends that one again unchanged.
        auto chunks = cancelWith(run->client->streamChat(std::move(request)), stream->token);
        auto it = co_await chunks.begin();
        while (it != chunks.end()) {
            // The controller may have been destroyed while a chunk was awaited, so this is checked
            // before its state is touched.
            if (!self)
                co_return StepResult{StepFailure{.stopped = true}};
            step->acc.add(*it, QDateTime::currentDateTime());
            setLive(*run, LiveMessage{step->acc.content(), step->acc.reasoning(), step->acc.startedAt(),
                                      step->acc.firstTokenAt()});
            step->dirty = true;
            // A running timer is not restarted, or a steady stream would keep pushing the write
            // back. With a chunk every 20 ms and an interval of 500 ms, say, one write covers
            // about 25 chunks.
            if (!timer->isActive())
                timer->start();
            co_await ++it;
        }
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a catch block, and ending the row
        // needs one.
        failure = std::current_exception();
    }
    timer->stop();
    if (!self)
        co_return StepResult{StepFailure{.stopped = true}};
    // Cleared only if it is still this step's stream, so one set by another step would stay.
    if (run->stream == stream)
        run->stream.reset();
    // Writes what came in after the last timer flush; it does nothing when no chunk is waiting.
    co_await flushStep(db, step, messageId);
    if (step->flushFailure)
        std::rethrow_exception(step->flushFailure); // the reply loop ends the row as an error

    // Tested before the failure, because cancelling can surface as an exception and must end the
    // row as stopped, not as an error.
    if (stream->stopped) {
        co_await finish(run, MessageStatus::Stopped);
        co_return StepResult{StepFailure{.stopped = true}};
    }
    if (failure) {
        StepFailure out;
        try {
            std::rethrow_exception(failure);
        } catch (const ConnectionException &e) {
            out.message = e.message();
            // Only a step that wrote no answer yet is tried again.
            if (step->acc.content().isEmpty()) {
                static const QRegularExpression effort(QStringLiteral("reasoning[ _]effort"),
                                                       QRegularExpression::CaseInsensitiveOption);
                // The kinds add up: one message can ask for several retries, and retry works
                // through them one at a time, effort first, then images, then connection.
                // Reasoning text alone does not count as an answer, so such a step may still be
                // repeated.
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
        // The row ends as an error even when a retry follows, with the usage and model seen so
        // far.
        co_await fail(run, out.message, step->acc.usage(), step->acc.model());
        co_return StepResult{out};
    }
    co_return StepResult{step->acc.outcome(messageId, QDateTime::currentDateTime())};
}

QCoro::Task<> ChatController::finish(RunPtr run, MessageStatus status, Finish details)
{
    // The step's own text: the outcome's, else what the run streamed into the row; a row already
    // ended keeps the text it has.
    if (details.outcome) {
        LiveMessage text;
        text.content = details.outcome->content;
        text.reasoning = details.outcome->reasoning;
        run->live = text;
    }
    MessagePatch row;
    if (run->live) {
        row.content = run->live->content;
        row.reasoning = run->live->reasoning.isEmpty() ? std::optional<QString>() : run->live->reasoning;
    }
    co_await writeEnd(run->conversationId, run->messageId, std::move(row), status, std::move(details));
    run->live.reset(); // only once written: a failure after a refused write still has the text
}

// Writes the final row and then takes it out of the live state. The order matters: with the live
// text removed first, the screen would briefly have only the last flushed text.
QCoro::Task<> ChatController::writeEnd(QString conversationId, QString messageId, MessagePatch row, MessageStatus status,
                                       Finish details)
{
    QPointer<ChatController> self(this);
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
        // Values from the outcome win; those passed in details fill the gaps.
        usage = o.usage ? o.usage : usage;
        model = o.model ? o.model : model;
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
    // Set only when known, so the model stored when the row was created is kept otherwise.
    if (model)
        row.model = model;
    if (usage) {
        row.promptTokens = std::optional<qint64>(usage->promptTokens);
        row.completionTokens = std::optional<qint64>(usage->completionTokens);
        row.reasoningTokens = usage->reasoningTokens;
    }
    row.updatedAt = QDateTime::currentDateTime();
    auto db = database();
    co_await db->updateMessage(messageId, row);
    co_await db->touchConversation(conversationId);
    if (!self)
        co_return;
    // Read after the writes, not before, so changes published by other conversations in the
    // meantime are not overwritten.
    auto live = state().live;
    live.remove(messageId);
    auto streaming = state().streamingByConversation;
    // The conversation no longer counts as streaming, so the loop has to mark it again before it
    // goes on with tools or another row.
    streaming.remove(conversationId);
    publish({.live = live, .streamingByConversation = streaming});
}

// Passes no outcome, so finish keeps the partial text the run has streamed and adds the error to
// it.
QCoro::Task<> ChatController::fail(RunPtr run, QString text, std::optional<ChatUsage> usage,
                                   std::optional<QString> model)
{
    Finish details;
    details.error = text;
    details.usage = usage;
    details.model = model;
    co_await finish(run, MessageStatus::Error, details);
}

} // namespace kv
