#pragma once
#include "kv_export.h"
#include "tools/tool.h"
#include "tools/web/search_gate.h"

#include <chrono>
#include <memory>

namespace kv {

// Searches the web through the gate: the chosen provider first, the other configured ones as fallbacks.
class KV_APP_EXPORT WebSearchTool : public Tool {
public:
    // The search must be over before the call's own limit (60 s and its grace), queueing included,
    // so that an abandoned search never holds the application-wide queue.
    static constexpr std::chrono::milliseconds kBudget{55000};

    WebSearchTool(std::shared_ptr<const SearchProvider> provider, SearchProviders fallbacks,
                  std::shared_ptr<SearchGate> gate, std::chrono::milliseconds budget = kBudget);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

    [[nodiscard]] const std::shared_ptr<const SearchProvider> &provider() const { return m_provider; }
    [[nodiscard]] const SearchProviders &fallbacks() const { return m_fallbacks; }

private:
    std::shared_ptr<const SearchProvider> m_provider;
    SearchProviders m_fallbacks;
    std::shared_ptr<SearchGate> m_gate;
    std::chrono::milliseconds m_budget;
};

} // namespace kv
