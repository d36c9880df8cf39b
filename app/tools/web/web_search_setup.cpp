/*
 * Turns the web settings and stored keys into a search tool, or a null pointer when the chosen
 * provider lacks what it needs. The chosen provider is settled first, so a null result comes
 * before any client is made. The other configured providers are then collected as fallbacks, and
 * each provider gets its own client from the maker.
 */
#include "tools/web/web_search_setup.h"

#include "core/platform/secret_store.h"
#include "tools/web/web_search_tool.h"

#include <QUrl>

namespace kv {

namespace {

QCoro::Task<std::optional<QString>> keyOf(std::shared_ptr<const SecretStore> secrets, QString provider)
{
    if (!secrets)
        co_return std::nullopt;
    const std::optional<QString> stored = co_await secrets->readSearchKey(provider);
    // A pasted key often ends in a line break.
    const QString key = stored.value_or(QString()).trimmed();
    if (key.isEmpty())
        co_return std::nullopt;
    co_return key;
}

} // namespace

bool isUsableSearxngUrl(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // "localhost:8080" fails here because it parses with "localhost" as its scheme.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QCoro::Task<std::shared_ptr<Tool>> makeWebSearchTool(ToolSettings settings, std::shared_ptr<const SecretStore> secrets,
                                                     WebClientMaker makeClient, std::shared_ptr<SearchGate> gate)
{
    const QString chosen = settings.searchProvider;
    const QString base = settings.searxngBaseUrl.trimmed();
    const bool searxngUsable = isUsableSearxngUrl(base);
    const bool chosenIsSearxng = chosen != QLatin1String("brave") && chosen != QLatin1String("tavily");

    std::optional<QString> chosenKey;
    // Only the exact word "searxng" skips the key. Any other unknown word needs both a key stored
    // under that word and a usable URL.
    if (chosen != QLatin1String("searxng")) {
        chosenKey = co_await keyOf(secrets, chosen);
        if (!chosenKey)
            co_return std::shared_ptr<Tool>();
    }
    // Whatever word names it, a SearXNG provider needs a URL it can search.
    if (chosenIsSearxng && !searxngUsable)
        co_return std::shared_ptr<Tool>();

    SearchProviders fallbacks;
    // This order is the fallback order. With "brave" chosen, a usable URL and a tavily key, the
    // list is searxng, then tavily.
    for (const QString id : {QStringLiteral("searxng"), QStringLiteral("brave"), QStringLiteral("tavily")}) {
        if (id == chosen)
            continue;
        if (id == QLatin1String("searxng")) {
            if (searxngUsable)
                fallbacks.push_back(SearchProvider::create(makeClient(), id, {.searxngBaseUrl = base}));
            continue;
        }
        // A missing key only drops this fallback, but an exception from the read leaves the whole
        // function.
        if (const auto key = co_await keyOf(secrets, id))
            fallbacks.push_back(SearchProvider::create(makeClient(), id, {.apiKey = *key}));
    }

    SearchProviderOptions options;
    options.apiKey = chosenKey;
    options.searxngBaseUrl = base;
    auto provider = SearchProvider::create(makeClient(), chosen, options);
    co_return std::make_shared<WebSearchTool>(std::move(provider), std::move(fallbacks), std::move(gate));
}

} // namespace kv
