/*
 * Reads a search key from the secret store, writes the typed search settings and runs one real
 * search as a trial. A save goes to the database first, then to the secret store, and ends by
 * invalidating the tool registry. A test runs that same save and then builds its backend straight
 * from the typed fields, so it does not depend on reading the stored values back. Failures while
 * reading or writing are swallowed here; failures of the search come back as status text.
 */
#include "features/settings/search_setup.h"

#include "core/client/connection_errors.h"
#include "core/platform/secret_store.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "tools/state/tool_providers.h"
#include "tools/web/search_providers.h"
#include "tools/web/web_http.h"

namespace kv {

namespace {

// Built on first use. The returned reference lets setKeyedHostOverride assign the same object that
// makeProvider reads.
std::optional<QUrl> &keyedHostOverride()
{
    static std::optional<QUrl> host;
    return host;
}

std::shared_ptr<const SearchProvider> makeProvider(const QString &id, const QString &baseUrl, const QString &key)
{
    // A client whose connection limit runs from the first connect attempt until the request is sent;
    // the backends add their own limits for the whole request.
    auto client = WebHttpClient::create(std::chrono::seconds(10));
    const std::optional<QUrl> host = keyedHostOverride();
    if (host && id == QLatin1String("brave"))
        return std::make_shared<BraveProvider>(client, key, *host);
    if (host && id == QLatin1String("tavily"))
        return std::make_shared<TavilyProvider>(client, key, *host);
    // An empty base URL is tried as it stands, so the answer is the request's own failure.
    if (id == QLatin1String("searxng") && baseUrl.isEmpty())
        return std::make_shared<SearxngProvider>(client, QUrl());
    return SearchProvider::create(client, id, SearchProviderOptions{key, baseUrl});
}

// Empty text, "12.5" and numbers beyond 64 bits fail, and save then leaves the stored limit as it
// was.
bool isInteger(const QString &text)
{
    bool ok = false;
    (void)text.toLongLong(&ok);
    return ok;
}

} // namespace

void SearchSetup::setKeyedHostOverride(std::optional<QUrl> host)
{
    keyedHostOverride() = std::move(host);
}

QCoro::Task<QString> SearchSetup::readKey(QString provider)
{
    auto store = secretStoreProvider.read();
    try {
        co_return (co_await store->read(SecretStore::providerKeyName(provider))).value_or(QString());
    } catch (const std::exception &) {
        co_return QString(); // an unreadable keyring leaves the field empty
    }
}

// The fields are taken by value: the coroutine keeps its own copy across each co_await, whatever
// happens to the caller's.
QCoro::Task<> SearchSetup::save(SearchSetupFields fields)
{
    auto db = databaseProvider.read();
    auto store = secretStoreProvider.read();
    try {
        co_await db->setSetting(QStringLiteral("search.searxng.baseUrl"), fields.baseUrl);
        // Converting to a number and back stores a plain form, so "0042" is written as "42".
        if (isInteger(fields.fetchBudget))
            co_await db->setSetting(QStringLiteral("tools.fetchMaxTokens"), QString::number(fields.fetchBudget.toLongLong()));
        if (isInteger(fields.maxSteps))
            co_await db->setSetting(QStringLiteral("tools.maxSteps"), QString::number(fields.maxSteps.toLongLong()));
        if (fields.provider != QLatin1String("searxng")) {
            // An empty key deletes the item.
            co_await store->write(SecretStore::providerKeyName(fields.provider), fields.key);
        }
    } catch (const std::exception &) {
        // a failing write ends the save without a message
    }
    // Stands after the catch on purpose: a save that stopped halfway may already have changed some
    // settings.
    toolRegistryProvider.invalidate();
}

QCoro::Task<SearchSetup::TestResult> SearchSetup::test(SearchSetupFields fields)
{
    co_await save(fields);
    // Starts with error true; only a search with at least one result clears it, so an empty answer
    // counts as an error too.
    TestResult out;
    try {
        auto backend = makeProvider(fields.provider, fields.baseUrl, fields.key);
        const QList<SearchResult> results = co_await backend->search(QStringLiteral("tailscale"), 3);
        if (results.isEmpty()) {
            out.status = QStringLiteral("The provider answered but returned no results.");
        } else {
            out.status = QStringLiteral("OK: ") + QString::number(results.size()) + QStringLiteral(" results, first \"")
                + results.first().title + QStringLiteral("\"");
            out.error = false;
        }
    } catch (const ConnectionException &e) {
        out.status = e.message();
    } catch (const SearchUnavailable &e) {
        out.status = e.message();
    } catch (const std::exception &e) {
        out.status = QString::fromUtf8(e.what());
    }
    co_return out;
}

} // namespace kv
