#pragma once
#include "data/database_error.h"
#include "sync/sync_folder.h"

#include <QString>

#include <exception>

namespace kv::sync {

// The text of a failure as the report shows it.
inline QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SyncError &e) {
        return e.message();
    } catch (const DatabaseException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace kv::sync
