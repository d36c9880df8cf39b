// Tool calls of a reply: the tool set, concurrent runs, one run per identical call, the rows.
#include "engine/reply_loop.h"

#include "core/state/app_providers.h"
#include "core/state/attachment_service.h"
#include "data/app_database.h"
#include "data/row_id.h"
#include "engine/reply_run.h"
#include "tools/state/permission_prompts.h"
#include "core/async/completion_latch.h"
#include "tools/permission_resolver.h"
#include "tools/tool_settings.h"

#include <QFile>
#include <QFileInfo>

namespace kv {

namespace {

} // namespace

// A rough token count for the tool definitions: four characters of JSON per token, rounded up for
// each tool. Ten characters give (10 + 3) / 4 = 3, eight give 2.
int toolDefinitionEstimate(const std::vector<std::shared_ptr<Tool>> &tools)
{
    int total = 0;
    for (const auto &tool : tools) {
        const auto length = QString::fromStdString(tool->toDefinition().dump()).size();
        total += static_cast<int>((length + 3) / 4);
    }
    return total;
}

std::shared_ptr<PermissionResolver> ReplyLoop::resolver() const
{
    // One resolver for every chat and agent: answers for the session are shared, questions queue.
    return std::make_shared<CancellableResolver>(permissionResolverProvider.read(), m_run->stopToken());
}

// Runs one call and keeps it listed as running for as long as it takes. Call ids must be unique
// within the step, as the token and the running mark are both found by id.
QCoro::Task<ToolResult> ReplyLoop::runTool(ToolCall call)
{
    // Each call has a token of its own, registered on the step, so that one call can be cancelled
    // alone and ReplyRun::cancel can go through them all.
    auto token = CancellationToken::create();
    m_run->step().toolTokens.insert(call.id, token);
    auto running = state().runningTools;
    running.insert(call.id);
    publish({.runningTools = running});

    ToolContext context;
    context.conversationId = m_run->conversationId();
    context.messageId = m_run->messageId();
    context.profileId = m_run->context().conversation.profileId;
    context.projectRoot = m_run->context().projectRoot;
    context.resolver = m_run->context().resolver;
    std::exception_ptr failure;
    ToolResult result;
    try {
        const ToolContext callContext = context.copyWith(token);
        result = co_await m_run->tools().dispatch(call, callContext);
    } catch (...) {
        // Held back so that the token and the running mark are removed after a failure as well; it
        // is rethrown once that is done.
        failure = std::current_exception();
    }
    m_run->step().toolTokens.remove(call.id);
    if (alive()) {
        // Read again and not taken from the copy above: other calls may have started or ended
        // during the dispatch, and the old set would bring back finished ones.
        auto now = state().runningTools;
        now.remove(call.id);
        publish({.runningTools = now});
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Started without being awaited, so an exception would reach nobody. It becomes an error result
// the model can read.
QCoro::Task<> ReplyLoop::runShared(ToolCall call, std::shared_ptr<SharedRun> shared)
{
    try {
        shared->result = co_await runTool(call);
    } catch (const std::exception &e) {
        shared->result = ToolResult::error(QString::fromUtf8(e.what()));
    } catch (...) {
        shared->result = ToolResult::error(QStringLiteral("the tool failed"));
    }
    // Must be reached on every path, since runToolCalls waits on this latch and would otherwise
    // never continue.
    shared->done->set();
}

// Starts the calls of a step side by side, waits for them all, then writes one row per call.
// Results stay in the order of the calls, whichever tool finishes first.
QCoro::Task<ReplyLoop::StepTools> ReplyLoop::runToolCalls(QList<ToolCall> calls)
{
    StepTools out;
    QHash<QString, std::shared_ptr<SharedRun>> bySignature;
    QList<std::shared_ptr<SharedRun>> perCall;
    for (const ToolCall &call : calls) {
        const QString signature = LoopGuard::signature(call);
        // An identical call joins the run already started. For calls A, B, A there are two runs
        // but three entries in perCall, the first and third pointing to the same run, so each call
        // still gets its own answer row.
        if (auto existing = bySignature.value(signature)) {
            perCall << existing;
            continue;
        }
        auto shared = std::make_shared<SharedRun>();
        bySignature.insert(signature, shared);
        perCall << shared;
        bool stop = false;
        // The loop guard may answer a repeated call itself. The tool is then not run, and the
        // latch is set at once so the wait below passes it.
        if (auto answer = m_run->tools().answerRepeat(call, stop)) {
            // The first call that asks for a stop is the one reported; later ones do not replace
            // it.
            if (stop && !out.stopCall)
                out.stopCall = call;
            shared->result = std::move(*answer);
            shared->done->set();
        } else {
            (void)runShared(call, shared);
        }
    }
    // The runs are already under way, so waiting for them one after another takes about as long as
    // the slowest.
    for (const auto &shared : std::as_const(bySignature))
        co_await shared->done->wait();
    // No rows are written for a loop that has ended, and the results come back empty.
    if (!alive())
        co_return out;

    auto db = databaseProvider.read();
    const QDateTime now = QDateTime::currentDateTime();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const ToolCall &call = calls[i];
        const ToolResult &result = perCall[i]->result;
        m_run->addToolResult(result);
        // The image attachments need this row's id, so the row is inserted first.
        const QString id = co_await ToolStep::insertRow(db, m_run->conversationId(), call, result, now);
        co_await attachToolImages(id, result.images);
        out.results << result;
    }
    co_return out;
}

QCoro::Task<> ReplyLoop::attachOutputs(QString messageId)
{
    // Taking the files empties the run's list, so a second call does not attach them again.
    const QList<ProducedFile> files = m_run->takeProducedFiles();
    auto db = databaseProvider.read();
    const QDateTime now = QDateTime::currentDateTime();
    for (const ProducedFile &file : files) {
        co_await db->insertAttachment(AttachmentPatch::insert(file.id, messageId, QStringLiteral("output"),
                                                                   file.filename, file.mime, file.size, file.path, now));
    }
}

// Imports a copy of each image through the attachment service and links it to the tool's row, so
// the row refers to the stored copy and not to the tool's own file.
QCoro::Task<> ReplyLoop::attachToolImages(QString toolMessageId, QList<ToolImage> images)
{
    auto db = databaseProvider.read();
    auto service = attachmentServiceProvider.read();
    for (const ToolImage &image : images) {
        try {
            QFile file(image.path);
            // A file that cannot be opened is skipped and the remaining images are still attached.
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            const PendingAttachment copy = co_await service->importBytes(bytes, image.filename, false);
            // The kind records whether the image is meant for the model as well or not.
            const QString kind = image.sendToModel ? QStringLiteral("tool_image_send") : QStringLiteral("tool_image");
            co_await db->insertAttachment(AttachmentPatch::insert(copy.id, toolMessageId, kind, image.filename,
                                                                       copy.mime, static_cast<qint64>(bytes.size()),
                                                                       copy.storedPath, QDateTime::currentDateTime()));
        } catch (...) {
            // one lost image does not cost the row
        }
    }
}

} // namespace kv
