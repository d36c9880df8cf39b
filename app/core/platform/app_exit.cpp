/*
 * Sends a request to end the application to a replaceable function, or to QCoreApplication::exit
 * while none is set.
 */
#include "core/platform/app_exit.h"

#include <QCoreApplication>

namespace kv {

namespace {

std::function<void(int)> &exitFunction()
{
    static std::function<void(int)> fn;
    return fn;
}

} // namespace

void exitApplication(int code)
{
    if (const auto &fn = exitFunction())
        fn(code);
    else
        QCoreApplication::exit(code);
}

void setExitFunction(std::function<void(int)> exit)
{
    exitFunction() = std::move(exit);
}

} // namespace kv
