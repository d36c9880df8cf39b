/*
 * Checks that the tool settings follow the stored values and that the tool set is built once and
 * kept until invalidated. Each test gets its own data folder from init(), which cleanup() lets go.
 * The providers load asynchronously, so the tests wait for the expected state instead of reading
 * it straight after a change.
 */
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "tools/state/tool_providers.h"
#include "tools/process_runner.h"
#include "test_env.h"
#include "wait_task.h"

#include <QElapsedTimer>
#include <QTest>

using namespace kv;

namespace {

QStringList namesOf(const std::vector<std::shared_ptr<Tool>> &tools)
{
    QStringList out;
    for (const auto &tool : tools)
        out.append(tool->name());
    return out;
}

// Rethrows a load error, so a failed build isn't mistaken for an empty tool list.
std::vector<std::shared_ptr<Tool>> settledTools()
{
    (void)QTest::qWaitFor([] { return !toolRegistryProvider.read().isLoading(); }, 10000);
    const auto value = toolRegistryProvider.read();
    if (value.hasError())
        std::rethrow_exception(value.error());
    return value.valueOr({});
}

} // namespace

// The tool settings and the app-wide tool set over a real store.
class TestToolProviders : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::DataFolder> m_data;

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void init()
    {
        m_data = std::make_unique<test::DataFolder>();
    }

    void cleanup() { m_data.reset(); }

    void settingsFollowTheStore()
    {
        const auto db = databaseProvider.read();
        test::waitTask(db->setSetting(QStringLiteral("tools.maxSteps"), QStringLiteral("0")));
        test::waitTask(db->setSetting(QStringLiteral("tools.approval"), QStringLiteral("auto")));

        // Defaults until the map arrives, then the stored values through their clamps.
        QCOMPARE(toolSettingsProvider.read(), ToolSettings{});
        // The stored "0" is raised to the lower limit of 1.
        QTRY_COMPARE(toolSettingsProvider.read().maxSteps, 1);
        QCOMPARE(toolSettingsProvider.read().approval, QStringLiteral("auto"));
        // Nothing is stored for this one, so it keeps its default.
        QCOMPARE(toolSettingsProvider.read().trimCap, 8000);

        test::waitTask(db->setSetting(QStringLiteral("tools.trimCap"), QStringLiteral("999999")));
        // 999999 is cut to the upper limit of 100000.
        QTRY_COMPARE(toolSettingsProvider.read().trimCap, 100000);
        (void)test::waitTask(db->deleteSetting(QStringLiteral("tools.approval")));
        // Deleting the entry brings back the default, not the last stored "auto".
        QTRY_COMPARE(toolSettingsProvider.read().approval, QStringLiteral("manual"));
    }

    void registryWithoutAProject()
    {
        const auto first = settledTools();
        // docker joins when this machine has the client on the tool path.
        QStringList expected{"fetch_url", "notes_read", "notes_write", "notes_search"};
        // The order is compared too: docker stands second, right after fetch_url.
        if (test::waitTask(which(QStringLiteral("docker"))))
            expected.insert(1, QStringLiteral("docker"));
        QCOMPARE(namesOf(first), expected);

        // Kept until invalidated; then built afresh.
        QCOMPARE(settledTools(), first);
        toolRegistryProvider.invalidate();
        const auto again = settledTools();
        QCOMPARE(namesOf(again), namesOf(first));
        // Names can't tell a rebuilt set from the kept one, so the objects' addresses are
        // compared. The first list still holds the old tool, so its address can't have been
        // reused.
        QVERIFY(again.front() != first.front());
    }
};

QTEST_GUILESS_MAIN(TestToolProviders)
#include "tst_tool_providers.moc"
