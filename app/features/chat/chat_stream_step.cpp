// One streamed step of a reply, and the life of its assistant row.
#include "features/chat/chat_controller.h"

#include "core/connection_errors.h"
#include "core/generation_stats.h"
#include "data/app_database.h"
#include "features/chat/reply_run.h"
#include "core/stream_cancel.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

namespace kv {

namespace {

// The text of a running step and its flush bookkeeping, shared with the flush timer.
struct StepShared {
    // The step and the timer's callback both hold this through a shared pointer, so a write still
    // waiting on the database keeps the text alive after the step has returned.
    explicit StepShared(QDateTime start) : acc(std::move(start)) {}
    StepAccumulator acc;
    bool dirty = false;
    std::exception_ptr flushFailure;
};

// Writes the text so far when it changed since the last write.
QCoro::Task<> flushStep(std::shared_ptr<AppDatabase> db, std::shared_ptr<StepShared> step, QString messageId)
{
    if (!step->dirty)
        co_return;
    // Cleared before the await: a chunk that arrives while the write is pending sets it again and
    // so gets a write of its own. Cleared afterwards, the flag would hide that chunk from the next
    // flush.
    step->dirty = false;
    MessagesCompanion text;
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

// Tells whether the server refused the request because of its images, going by status and wording
// together. A 422 with "Image input is not supported" counts; a 500 with the same text does not,
// nor does a 400 that mentions neither word. Without a status, the error kind decides in its
// place.
bool rejectsImages(const ConnectionException &e)
{
    static const QRegularExpression words(QStringLiteral("image|vision"), QRegularExpression::CaseInsensitiveOption);
    const auto status = e.statusCode();
    const bool rejection = status ? (*status == 400 || *status == 415 || *status == 422)
                                  : e.kind() == ConnectionErrorKind::http; // an in-stream error chunk
    return rejection && words.match(e.message()).hasMatch();
}

} // namespace

QCoro::Task<QString> ChatController::newAssistantRow(QString conversationId, std::optional<QString> model)
{
    auto db = database();
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    MessagesCompanion row = MessagesCompanion::insert(id, conversationId, -1, QStringLiteral("assistant"), now, now);
    row.status = QStringLiteral("streaming");
    row.model = model;
    (void)co_await db->insertMessageWithNextSeq(row);
    // The row is in the database before it gets a live entry. The entry starts with no text, and
    // its start time is the one streamStep later counts from.
    setLive(id, LiveMessage{QString(), QString(), now, std::nullopt});
    co_return id;
}

void ChatController::setLive(const QString &messageId, const LiveMessage &live)
{
    // The map is copied, changed in one entry and published whole, so the live text of other
    // messages stays as it is.
    auto map = state().live;
    map.insert(messageId, live);
    publish({.live = map});
}

// Runs one request and gathers its chunks. An outcome is returned only when the stream ended
// normally, and the row is then still live and unfinished. On a stop or a stream error the row has
// already been ended through finish or fail, and the result is empty.
QCoro::Task<std::optional<StepOutcome>> ChatController::streamStep(std::shared_ptr<ReplyRun> reply, ChatRequest request)
{
    QPointer<ChatController> self(this);
    const QString conversationId = reply->conversationId;
    const QString messageId = reply->messageId;
    if (reply->stop->cancelled()) {
        co_await finish(conversationId, messageId, QStringLiteral("stopped"), {});
        co_return std::nullopt;
    }
    // Counting from the live entry includes the time between making the row and sending the
    // request. The current time is only the fallback for a row without an entry.
    const QDateTime start = state().live.contains(messageId) ? state().live.value(messageId).startedAt
                                                             : QDateTime::currentDateTime();
    auto step = std::make_shared<StepShared>(start);
    auto streamRun = std::make_shared<StreamRun>();
    // Registered before the request goes out, so the run can be found by message id and stopped
    // from its first moment.
    m_runs.insert(messageId, streamRun);
    auto db = database();

    // At most one row write per interval, whatever the chunk rate; the screen follows every chunk.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(limits.flushInterval);
    const auto onFlush = [db, step, messageId] { (void)flushStep(db, step, messageId); };
    QObject::connect(timer.get(), &QTimer::timeout, this, onFlush);

    std::exception_ptr failure;
    try {
        auto stream = cancelWith(reply->client->streamChat(std::move(request)), streamRun->token);
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            // The controller may have been destroyed while the loop waited for this chunk. No
            // member may be touched once self is null.
            if (!self)
                co_return std::nullopt;
            step->acc.add(*it, QDateTime::currentDateTime());
            setLive(messageId, LiveMessage{step->acc.content(), step->acc.reasoning(), step->acc.startedAt(),
                                           step->acc.firstTokenAt()});
            step->dirty = true;
            // A running timer is left alone. Restarting it with each chunk would put off the write
            // for as long as chunks come faster than the interval.
            if (!timer->isActive())
                timer->start();
            co_await ++it;
        }
    } catch (...) {
        // Only kept here, because C++ allows no co_await inside a catch handler and ending the row
        // needs several.
        failure = std::current_exception();
    }
    timer->stop();
    if (!self)
        co_return std::nullopt;
    m_runs.remove(messageId);
    // Writes what came in since the last timer flush; with nothing new it returns at once. The
    // timer is stopped first, so it starts no further write beside this one.
    co_await flushStep(db, step, messageId);
    if (step->flushFailure)
        std::rethrow_exception(step->flushFailure); // the reply loop ends the row as an error

    // Looked at before the failure: cancelling can itself end the stream with an exception, and a
    // reply the user stopped must read "stopped", not "error".
    if (streamRun->stopped) {
        co_await finish(conversationId, messageId, QStringLiteral("stopped"), {});
        co_return std::nullopt;
    }
    if (failure) {
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const ConnectionException &e) {
            text = e.message();
            // Only a step that wrote no answer yet is tried again.
            if (step->acc.content().isEmpty()) {
                static const QRegularExpression effort(QStringLiteral("reasoning[ _]effort"),
                                                       QRegularExpression::CaseInsensitiveOption);
                // The three marks are independent, so one error can set several of them. Reasoning
                // does not count as an answer: a step that streamed only reasoning can still be
                // marked.
                if (e.isRetryable())
                    m_retryConnection.insert(messageId);
                if (effort.match(text).hasMatch())
                    m_retryEffort.insert(messageId);
                if (rejectsImages(e))
                    m_retryImages.insert(messageId);
            }
        } catch (const std::exception &e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
            text = QStringLiteral("Unknown error");
        }
        // Usage and model go along as far as the chunks had reported them before the error.
        co_await fail(conversationId, messageId, text, step->acc.usage(), step->acc.model());
        co_return std::nullopt;
    }
    co_return step->acc.outcome(messageId, QDateTime::currentDateTime());
}

// Ends a row for good: takes it out of the bookkeeping, writes its last text, status and figures,
// then drops its live entry. Values left empty in details are mostly just not set.
QCoro::Task<> ChatController::finish(QString conversationId, QString messageId, QString status, Finish details)
{
    QPointer<ChatController> self(this);
    m_runs.remove(messageId);
    m_stopRequested.remove(conversationId);
    MessagesCompanion row;
    // The live entry holds the newest text, including what no flush has written. Without an entry
    // the content is left unset in the update.
    if (state().live.contains(messageId)) {
        const LiveMessage live = state().live.value(messageId);
        row.content = live.content;
        row.reasoning = live.reasoning.isEmpty() ? std::optional<QString>() : live.reasoning;
    }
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
        // What the step itself reported wins over the usage and model given in details, which
        // serve as the fallback.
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
    if (model)
        row.model = model;
    if (usage) {
        row.promptTokens = std::optional<qint64>(usage->promptTokens);
        row.completionTokens = std::optional<qint64>(usage->completionTokens);
        row.reasoningTokens = usage->reasoningTokens;
    }
    row.updatedAt = QDateTime::currentDateTime();
    auto db = database();
    // The row is written before the live entry goes. The other way round, the screen would fall
    // back to a stored row that still lacks the final text and status.
    co_await db->updateMessage(messageId, row);
    co_await db->touchConversation(conversationId);
    if (!self)
        co_return;
    // Read afresh after the awaits, since other conversations may have published in the meantime
    // and an older copy would undo their changes.
    auto live = state().live;
    live.remove(messageId);
    auto streaming = state().streamingByConversation;
    streaming.remove(conversationId);
    publish({.live = live, .streamingByConversation = streaming});
}

// Ends the row as an error. The partial text is kept, because finish takes it from the live entry.
QCoro::Task<> ChatController::fail(QString conversationId, QString messageId, QString text,
                                   std::optional<ChatUsage> usage, std::optional<QString> model)
{
    Finish details;
    details.error = text;
    details.usage = usage;
    details.model = model;
    co_await finish(conversationId, messageId, QStringLiteral("error"), details);
}

} // namespace kv
