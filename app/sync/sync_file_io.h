#pragma once
#include "core/async/work_pool.h"
#include "sync/sync_folder.h"

#include <QByteArray>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QtConcurrent>

#include <exception>
#include <optional>
#include <type_traits>

namespace kv::sync::io {

// Runs blocking file work on the tool pool and passes its exception back to the caller.
template<typename F>
QCoro::Task<std::invoke_result_t<F &>> run(F fn)
{
    using R = std::invoke_result_t<F &>;
    struct Out {
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto work = [fn = std::move(fn)]() mutable {
        Out out;
        try {
            out.value.emplace(fn());
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    };
    Out out = co_await QtConcurrent::run(toolPool(), std::move(work));
    if (out.error)
        std::rethrow_exception(out.error);
    co_return std::move(*out.value);
}

// The whole file; throws SyncError when it cannot be read.
inline QCoro::Task<QByteArray> readFile(QString path)
{
    auto read = [path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw SyncError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw SyncError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        return bytes;
    };
    co_return co_await run(read);
}

} // namespace kv::sync::io
