#pragma once
#include "kv_export.h"
#include "tools/tool.h"
#include "tools/web/host_gate.h"
#include "tools/web/url_safety.h"
#include "tools/web/web_http.h"

#include <QUrl>

#include <chrono>
#include <memory>

namespace kv {

struct KV_APP_EXPORT FetchLimits {
    std::chrono::milliseconds head{30000}; // until the response headers arrived
    qint64 maxBodyBytes = 4 * 1024 * 1024;  // reading stops once past this
};

// fetch_url: reads one public page and answers its readable text, cut to a token budget and marked
// untrusted. It follows redirects itself so that every hop passes the URL safety check, connects
// only to the address that check vetted, and spaces requests per host through the host gate.
class KV_APP_EXPORT FetchUrlTool : public Tool {
public:
    using Limits = FetchLimits;

    FetchUrlTool(int maxTokens, WebClientMaker clientFactory, std::shared_ptr<HostGate> hostGate,
                 UrlSafety safety = UrlSafety(), Limits limits = Limits());

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

    // The sentence for a refused status: what the model should do next.
    [[nodiscard]] static QString refusal(int status, const QString &host);
    // Search engines' result pages refuse automated requests; web_search is the way to search.
    [[nodiscard]] static bool isSearchResultsPage(const QUrl &url);

    static const QByteArray kUserAgent;

private:
    int m_maxTokens;
    WebClientMaker m_clientFactory;
    std::shared_ptr<HostGate> m_hostGate;
    UrlSafety m_safety;
    Limits m_limits;

    // One request of current in its host's turn: to the vetted address, named as current.
    [[nodiscard]] QCoro::Task<WebResponse> request(std::shared_ptr<WebHttpClient> client, QUrl current,
                                                   QHostAddress address, CancellationTokenPtr token) const;
    // The readable, wrapped answer of a 200 page.
    [[nodiscard]] QCoro::Task<ToolResult> page(QUrl current, WebResponse response, CancellationTokenPtr token) const;
};

} // namespace kv
