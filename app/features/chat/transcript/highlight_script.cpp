#include "features/chat/transcript/highlight_script.h"
#include "kv_export.h"

#include <QJSEngine>
#include <QLoggingCategory>

#include <mutex>

namespace kv {

namespace {

class JsHighlightScript final : public HighlightScript {
public:
    JsHighlightScript(const QString &source, const QString &fileName)
    {
        // The bundle looks for a browser global to attach to; give it one and a quiet console.
        m_engine.evaluate(QStringLiteral(
            "var window = this; var console = { log: function(){}, warn: function(){}, error: function(){} };"));
        const QJSValue result = m_engine.evaluate(source, fileName);
        if (result.isError())
            return;
        const QJSValue hljs = m_engine.globalObject().property(QStringLiteral("hljs"));
        m_highlight = hljs.property(QStringLiteral("highlight"));
    }

    std::optional<QString> html(const QString &language, const QString &code) override
    {
        if (!m_highlight.isCallable())
            return std::nullopt;
        const QJSValue r = m_highlight.call({QJSValue(language), QJSValue(code), QJSValue(true)});
        if (r.isError() || !r.isObject())
            return std::nullopt;
        return r.property(QStringLiteral("value")).toString();
    }

private:
    QJSEngine m_engine;
    QJSValue m_highlight; // hljs.highlight, or undefined when the script failed to load
};

} // namespace

} // namespace kv

// The module's entry point (HighlightScriptCreate).
extern "C" KV_APP_EXPORT kv::HighlightScript *kv_highlight_script_create(const QString &source,
                                                                         const QString &fileName)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // The engine warns about the bundle's own declaration order; nothing to act on.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.qml.compiler.warning=false"));
    });
    return new kv::JsHighlightScript(source, fileName);
}
