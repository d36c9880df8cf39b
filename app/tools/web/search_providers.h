#pragma once
#include "kv_export.h"
#include "core/async/cancellation_token.h"
#include "tools/web/web_http.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kv {

struct KV_APP_EXPORT SearchResult {
    QString title;
    QString url;
    QString snippet;

    bool operator==(const SearchResult &) const = default;
};

// A SearXNG instance that answered, but none of its engines delivered.
class KV_APP_EXPORT SearchUnavailable : public std::exception {
public:
    explicit SearchUnavailable(QString message);
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// How one search is to be run: the gate shortens the time limit to its share of the caller's
// deadline and stops the request when every caller gave up.
struct KV_APP_EXPORT SearchCall {
    std::optional<std::chrono::milliseconds> limit;
    CancellationTokenPtr cancel;
};

struct KV_APP_EXPORT SearchProviderOptions {
    std::optional<QString> apiKey;
    std::optional<QString> searxngBaseUrl;
};

// One web-search backend: one HTTP request per search, no retries, no state between searches.
class KV_APP_EXPORT SearchProvider {
public:
    virtual ~SearchProvider();

    // "searxng", "brave" or "tavily", by kind.
    [[nodiscard]] virtual QString id() const = 0;
    // The whole request's limit.
    [[nodiscard]] virtual std::chrono::milliseconds timeLimit() const = 0;
    // At most count results, in the backend's order. Failures: ConnectionException (transport, limits,
    // any status but 200), the JSON reader's error for a 200 that is not JSON, SearchUnavailable,
    // WebRequestCancelled.
    [[nodiscard]] virtual QCoro::Task<QList<SearchResult>> search(QString query, int count,
                                                                  SearchCall call = {}) const = 0;

    // "brave" and "tavily" by name, anything else SearXNG (at http://localhost:8888 when no base URL
    // is given). An unparsable base URL throws std::invalid_argument.
    [[nodiscard]] static std::shared_ptr<const SearchProvider> create(std::shared_ptr<WebHttpClient> client,
                                                                      const QString &id,
                                                                      SearchProviderOptions options = {});
};

class KV_APP_EXPORT SearxngProvider : public SearchProvider {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{20000};

    SearxngProvider(std::shared_ptr<WebHttpClient> client, QUrl baseUrl, std::chrono::milliseconds limit = kTimeLimit);

    [[nodiscard]] QString id() const override { return QStringLiteral("searxng"); }
    [[nodiscard]] std::chrono::milliseconds timeLimit() const override { return m_limit; }
    [[nodiscard]] QCoro::Task<QList<SearchResult>> search(QString query, int count, SearchCall call = {}) const override;

    // The search request's URL for a base: its path less one trailing "/" plus "/search", its own query replaced.
    [[nodiscard]] const QUrl &baseUrl() const { return m_base; }

    [[nodiscard]] static QUrl searchUrl(const QUrl &base, const QString &query);
    [[nodiscard]] static QList<SearchResult> parse(const QByteArray &body, int count);
    [[nodiscard]] static QStringList unresponsiveEngines(const QByteArray &body);

private:
    std::shared_ptr<WebHttpClient> m_client;
    QUrl m_base;
    std::chrono::milliseconds m_limit;
};

// A hosted backend reached with an API key at a host of its own.
class KV_APP_EXPORT KeyedSearchProvider : public SearchProvider {
public:
    [[nodiscard]] std::chrono::milliseconds timeLimit() const override { return m_limit; }
    [[nodiscard]] const QString &apiKey() const { return m_apiKey; }

protected:
    KeyedSearchProvider(std::shared_ptr<WebHttpClient> client, QString apiKey, QUrl host,
                        std::chrono::milliseconds limit);

    std::shared_ptr<WebHttpClient> m_client;
    QString m_apiKey;
    QUrl m_host;
    std::chrono::milliseconds m_limit;
};

class KV_APP_EXPORT BraveProvider : public KeyedSearchProvider {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{20000};

    BraveProvider(std::shared_ptr<WebHttpClient> client, QString apiKey,
                  QUrl host = QUrl(QStringLiteral("https://api.search.brave.com")),
                  std::chrono::milliseconds limit = kTimeLimit);

    [[nodiscard]] QString id() const override { return QStringLiteral("brave"); }
    [[nodiscard]] QCoro::Task<QList<SearchResult>> search(QString query, int count, SearchCall call = {}) const override;

    [[nodiscard]] static QList<SearchResult> parse(const QByteArray &body, int count);
};

class KV_APP_EXPORT TavilyProvider : public KeyedSearchProvider {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{30000};

    TavilyProvider(std::shared_ptr<WebHttpClient> client, QString apiKey,
                   QUrl host = QUrl(QStringLiteral("https://api.tavily.com")),
                   std::chrono::milliseconds limit = kTimeLimit);

    [[nodiscard]] QString id() const override { return QStringLiteral("tavily"); }
    [[nodiscard]] QCoro::Task<QList<SearchResult>> search(QString query, int count, SearchCall call = {}) const override;

    [[nodiscard]] static QList<SearchResult> parse(const QByteArray &body, int count);
};

} // namespace kv
