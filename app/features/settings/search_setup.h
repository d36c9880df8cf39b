#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

namespace kv {

// What the Web search tab saves, as typed.
struct SearchSetupFields {
    QString provider;
    QString baseUrl;
    QString fetchBudget;
    QString maxSteps;
    QString key;
};

// The work behind the Web search tab: the keyring's API keys, the stored limits and one real search.
class KV_APP_EXPORT SearchSetup {
public:
    // Sends Brave's and Tavily's requests to this host instead of their own (tests).
    static void setKeyedHostOverride(std::optional<QUrl> host);

    // The stored key of a keyed provider; empty when there is none or the keyring cannot be read.
    [[nodiscard]] static QCoro::Task<QString> readKey(QString provider);
    // Stores the URL, the numeric limits that are integers and the key of a keyed provider (an empty
    // key deletes it). A failing write ends the save without a message.
    [[nodiscard]] static QCoro::Task<> save(SearchSetupFields fields);

    struct TestResult {
        QString status;
        bool error = true;
    };
    // Saves, then runs one search with what was typed.
    [[nodiscard]] static QCoro::Task<TestResult> test(SearchSetupFields fields);
};

} // namespace kv
