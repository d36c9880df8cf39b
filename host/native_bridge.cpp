/*
 * Answers the App's calls on the native channel: one coroutine compares the method name with the
 * known names in turn, unpacks the arguments, awaits the matching helper and wraps the outcome in
 * a MethodReply. A call that needs a path is refused with the code "args" before any work starts
 * when the path is missing or not a string. Document reading is pushed to the worker pool, and its
 * failure travels back as data, not as an exception. A name that matches nothing ends in
 * notImplemented.
 */
#include "native_bridge.h"

#include "app_icon.h"
#include "core/async/work_pool.h"
#include "desktop_open.h"
#include "document_text.h"
#include "pasteboard.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>

namespace kv::host {
namespace {

// The argument value must be a map; a value of the wrong type counts as missing.
std::optional<QVariant> argument(const QVariant &arguments, const QString &key, QMetaType::Type type)
{
    QVariant value;
    if (arguments.metaType().id() == QMetaType::QVariantMap)
        value = arguments.toMap().value(key);
    else if (arguments.metaType().id() == QMetaType::QVariantHash)
        value = arguments.toHash().value(key);
    else
        return std::nullopt;
    // An absent key gives an invalid QVariant, whose type differs from the one asked for, so this
    // test covers both missing and mistyped values. Nothing is converted: the string "true" is not
    // accepted as a Bool.
    if (value.metaType().id() != type)
        return std::nullopt;
    return value;
}

std::optional<QString> pathArgument(const QVariant &arguments)
{
    const auto value = argument(arguments, QStringLiteral("path"), QMetaType::QString);
    if (!value)
        return std::nullopt;
    return value->toString();
}

// Carries the outcome of the pool job back to the coroutine. No text together with an empty
// failure is an answer too: it reaches the App as success with a null value.
struct ExtractReply {
    std::optional<QString> text;
    QString failure; // the reader could not be loaded
};

MethodReply pathRequired()
{
    return MethodReply::error(QStringLiteral("args"), QStringLiteral("path required"));
}

} // namespace

void NativeBridge::registerWith(MethodChannel &channel)
{
    channel.setMethodCallHandler(&NativeBridge::handle);
}

// Both parameters are taken by value because the coroutine can suspend, and references to the
// caller's objects could be dead when it resumes.
QCoro::Task<MethodReply> NativeBridge::handle(QString method, QVariant arguments)
{
    if (method == QLatin1String("extractText")) {
        const auto path = pathArgument(arguments);
        if (!path)
            co_return pathRequired();
        const QString file = *path;
        auto extract = [file]() -> ExtractReply {
            try {
                return {extractDocumentText(file), {}};
            } catch (const DocumentReaderError &e) {
                return {std::nullopt, QString::fromStdString(e.what())};
            }
        };
        const ExtractReply extracted = co_await QtConcurrent::run(toolPool(), extract);
        if (!extracted.failure.isEmpty())
            co_return MethodReply::error(QStringLiteral("extract"), extracted.failure);
        co_return MethodReply::success(extracted.text ? QVariant(*extracted.text) : QVariant());
    }
    if (method == QLatin1String("readPasteboard"))
        co_return MethodReply::success(co_await readPasteboard());
    // No security-scoped bookmarks here: the App falls back to the stored paths.
    if (method == QLatin1String("createBookmark") || method == QLatin1String("resolveBookmark"))
        co_return MethodReply::notImplemented();
    if (method == QLatin1String("downloadUbiquitousItem")) {
        // The path is checked but not otherwise used: the answer is false whatever it names.
        if (!pathArgument(arguments))
            co_return pathRequired();
        co_return MethodReply::success(false);
    }
    // No updater on Linux: the package manager updates the program.
    if (method == QLatin1String("updates.state") || method == QLatin1String("updates.check"))
        co_return MethodReply::success();
    if (method == QLatin1String("updates.setAutomatic")) {
        if (!argument(arguments, QStringLiteral("enabled"), QMetaType::Bool))
            co_return MethodReply::error(QStringLiteral("args"), QStringLiteral("enabled required"));
        co_return MethodReply::success();
    }
    if (method == QLatin1String("appIcon.setLight")) {
        // Unlike the flag of updates.setAutomatic, a missing or non-Bool value is no error here
        // and counts as false.
        const auto light = argument(arguments, QStringLiteral("light"), QMetaType::Bool);
        setLightAppIcon(light && light->toBool());
        co_return MethodReply::success();
    }
    if (method == QLatin1String("openPath")) {
        const auto path = pathArgument(arguments);
        if (!path)
            co_return pathRequired();
        co_await openPath(*path);
        co_return MethodReply::success();
    }
    if (method == QLatin1String("revealInFinder")) {
        const auto path = pathArgument(arguments);
        if (!path)
            co_return pathRequired();
        co_await revealPath(*path);
        co_return MethodReply::success();
    }
    co_return MethodReply::notImplemented();
}

} // namespace kv::host
