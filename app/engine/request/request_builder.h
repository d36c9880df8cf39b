#pragma once
#include "kv_export.h"
#include "core/client/chat_request.h"
#include "data/records.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

class AttachmentService;
struct ModelInfo;

// What a model accepts besides text.
struct KV_APP_EXPORT ModelCapabilities {
    bool acceptsImages = true;
    bool acceptsPdf = false;

    // The model's input modalities; the default when there is no model or it names none.
    [[nodiscard]] static ModelCapabilities fromModel(const std::optional<ModelInfo> &model);
    friend bool operator==(const ModelCapabilities &, const ModelCapabilities &) = default;
};

// Reads the bytes of a stored attachment; throws with a readable message when it cannot.
using AttachmentLoader = std::function<QCoro::Task<QByteArray>(QString storedPath)>;

// Reads stored attachments through the service, off the UI thread. A name that is not one the service
// stores, or a file that is gone, fails as a missing file.
[[nodiscard]] KV_APP_EXPORT AttachmentLoader storedAttachmentLoader(std::shared_ptr<AttachmentService> service);

struct KV_APP_EXPORT RequestOptions {
    int agedBy = 0;                 // added to every row's age (prepare-next builds one turn ahead)
    ModelCapabilities capabilities; // what the model accepts
    bool trimStale = false;         // replace bulky content of older turns by placeholders
    int verbatimTurns = 2;          // turns during which tool output stays whole
};

class AppDatabase;

// Turns the stored rows of one conversation into the messages of a chat-completion request. Stateless.
class KV_APP_EXPORT RequestBuilder {
public:
    using AttachmentMap = QHash<QString, QList<Attachment>>; // message id -> its attachments, in order
    using Json = nlohmann::ordered_json;

    // The stored attachments of these messages, by message id.
    [[nodiscard]] static QCoro::Task<AttachmentMap> attachmentsOf(std::shared_ptr<AppDatabase> db, QList<Message> messages);

    // Fails only on a stored tool-call list that is not JSON. An attachment file that cannot be read is
    // described in the text instead of failing the request.
    [[nodiscard]] static QCoro::Task<QList<ChatMessageInput>> build(AttachmentMap attachments, QList<Message> messages,
                                                                   AttachmentLoader loader,
                                                                   std::optional<QString> systemPrompt,
                                                                   RequestOptions options = {});
    // The content parts of one user message: the text part first, then image and file parts.
    [[nodiscard]] static QCoro::Task<std::vector<Json>> buildParts(QString text, QList<Attachment> attachments,
                                                                   ModelCapabilities capabilities,
                                                                   AttachmentLoader loader);
    // <attached_file name=".." type=".." size=".."[ truncated="true"]>\n..\n</attached_file>
    [[nodiscard]] static QString fileBlock(const Attachment &attachment);
    // Long arguments of older tool calls replaced by size notes; ids and key order kept.
    [[nodiscard]] static std::vector<Json> stubToolCalls(const std::vector<Json> &toolCalls);
    // "report.pdf (1.2 MB)"
    [[nodiscard]] static QString attachmentStub(const Attachment &attachment);
    // Size of a text in characters: "999", "1.0k", "1.3k".
    [[nodiscard]] static QString count(const QString &text);
    // Double quotes become single quotes (for attribute values).
    [[nodiscard]] static QString escape(const QString &name);

    static constexpr int trimLimit = 400;
    static inline const QString notRunText =
        QStringLiteral("Error: not run (the reply ended before this tool call ran).");
};

} // namespace kv
