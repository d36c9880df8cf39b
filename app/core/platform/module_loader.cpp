/*
 * Opens shared libraries from the program's own library folder on demand and looks up symbols in
 * them, keeping one handle per module name.
 */
#include "core/platform/module_loader.h"

#include <QByteArray>
#include <QHash>

#include <dlfcn.h>

#include <mutex>

namespace kv {

namespace {

std::mutex g_lock;
QHash<QByteArray, void *> g_handles; // by module name, under g_lock

QString lastDlError()
{
    // dlerror clears the message as it returns it, so this must directly follow the failed call.
    const char *text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

} // namespace

QString moduleFolder()
{
    static const QString folder = [] {
        // Asks the loader which file contains loadModuleEntry: "/opt/app/libx.so" gives
        // "/opt/app".
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&loadModuleEntry), &info) || !info.dli_fname)
            return QString();
        const QString file = QString::fromLocal8Bit(info.dli_fname);
        const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QStringLiteral(".") : file.left(slash);
    }();
    return folder;
}

ModuleEntry loadModuleEntry(const char *module, const char *entry)
{
    const QByteArray name(module);
    // Held through dlopen, so two first uses cannot both load the module.
    std::lock_guard lock(g_lock);
    void *handle = g_handles.value(name);
    if (!handle) {
        const QByteArray path = (moduleFolder() + QStringLiteral("/lib") + QString::fromUtf8(name)
                                 + QStringLiteral(".so")).toLocal8Bit();
        handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        // A failure is not stored, so a later call tries again.
        if (!handle)
            return ModuleEntry{nullptr, lastDlError()};
        g_handles.insert(name, handle);
    }
    // Clears any stale message before the lookup.
    dlerror();
    void *address = dlsym(handle, entry);
    if (!address)
        return ModuleEntry{nullptr, lastDlError()};
    return ModuleEntry{address, QString()};
}

} // namespace kv
