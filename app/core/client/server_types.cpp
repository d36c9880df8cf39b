/*
 * Gives each server type a label and a storage key, and finds the type for a key by searching the
 * list of all types. A new type has to be added to that list and to both switches.
 */
#include "core/client/server_types.h"

namespace kv {

const QList<ServerType> &allServerTypes()
{
    // In the order of the enum, so a type's position here equals its numeric value.
    static const QList<ServerType> all{ServerType::auto_, ServerType::ostrel, ServerType::llamaCpp, ServerType::ollama,
                                       ServerType::openAi};
    return all;
}

QString serverTypeLabel(ServerType type)
{
    switch (type) {
    case ServerType::auto_: return QStringLiteral("Auto-detect");
    case ServerType::ostrel: return QStringLiteral("Ostrel");
    case ServerType::llamaCpp: return QStringLiteral("llama.cpp");
    case ServerType::ollama: return QStringLiteral("Ollama");
    case ServerType::openAi: return QStringLiteral("Generic OpenAI");
    }
    // Reached only for a value that no case names. Without a default case, compilers can warn when
    // a new type is left out.
    return {};
}

QString serverTypeKey(ServerType type)
{
    switch (type) {
    case ServerType::auto_: return QStringLiteral("auto");
    case ServerType::ostrel: return QStringLiteral("ostrel");
    case ServerType::llamaCpp: return QStringLiteral("llamaCpp");
    case ServerType::ollama: return QStringLiteral("ollama");
    case ServerType::openAi: return QStringLiteral("openAi");
    }
    return {};
}

ServerType serverTypeFromKey(const std::optional<QString> &key)
{
    if (!key)
        return ServerType::auto_;
    for (ServerType t : allServerTypes()) {
        if (serverTypeKey(t) == *key)
            return t;
    }
    return ServerType::auto_;
}

} // namespace kv
