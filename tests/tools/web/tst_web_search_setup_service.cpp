/*
 * Builds the tool registry from chosen settings and stored keys, then checks which search
 * providers web_search ends up with and how often the keyring is read. Keys are written through a
 * SecretStore into CountingKeyring, which passes them to a real keyring and counts reads. shapeOf
 * turns the resulting tool into a short string that the tests compare. The keyring outlives each
 * test, so a test has to store the keys it relies on before it builds.
 */
#include "core/platform/secret_store.h"
#include "test_env.h"
#include "tools/assembly/tool_set.h"
#include "tools/web/web_search_setup.h"
#include "tools/web/web_search_tool.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

namespace {

// The system keyring under a service name of this process, counting the items read.
class CountingKeyring : public SecretBackend {
public:
    // Tests set this back to zero after a warm-up build, so that it covers only the builds that
    // follow.
    int reads = 0;

    QCoro::Task<std::optional<QString>> read(QString name) override
    {
        // This method is not a coroutine itself, so the count goes up at the call, before the
        // returned task is awaited.
        ++reads;
        return m_real.read(name);
    }
    QCoro::Task<> write(QString name, QString value) override { return m_real.write(name, value); }
    QCoro::Task<> remove(QString name) override { return m_real.remove(name); }
    QCoro::Task<> removeAll() override { return m_real.removeAll(); }

private:
    // The process id keeps parallel runs from sharing items. Keyring items can outlast the
    // process, hence the clearing in cleanupTestCase.
    KeyringBackend m_real{QStringLiteral("korvane-web-search-test-%1").arg(QCoreApplication::applicationPid())};
};

const QStringList kProviders{"searxng", "brave", "tavily"};

SettingsReader settingsOf(SettingsMap map)
{
    // The coroutine body reads the map through the closure, so the reader must stay alive until
    // its task has run.
    return [map]() -> QCoro::Task<SettingsMap> { co_return map; };
}

// "brave" / "searxng+tavily": the chosen provider, then the fallbacks; "" without web_search.
QString shapeOf(const std::shared_ptr<Tool> &tool)
{
    // A null tool and a tool of another type both cast to null and give the empty shape.
    const auto search = std::dynamic_pointer_cast<WebSearchTool>(tool);
    if (!search)
        return {};
    QStringList ids{search->provider()->id()};
    for (const auto &f : search->fallbacks())
        ids.append(f->id());
    return ids.join('+');
}

} // namespace

class TestWebSearchSetup : public QObject {
    Q_OBJECT

    std::shared_ptr<CountingKeyring> m_keyring = std::make_shared<CountingKeyring>();
    // Must stay below m_keyring: members are initialised in declaration order, and this one takes
    // the keyring.
    std::shared_ptr<SecretStore> m_store = std::make_shared<SecretStore>(m_keyring);

    // Writes both keys on each call, empty ones too, so that no key from an earlier row survives
    // into the next.
    void storeKeys(const QString &brave, const QString &tavily)
    {
        waitTask(m_store->write(SecretStore::providerKeyName("brave"), brave));
        waitTask(m_store->write(SecretStore::providerKeyName("tavily"), tavily));
    }

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }
    void cleanupTestCase() { storeKeys({}, {}); }

    void configurations_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("braveKey");
        QTest::addColumn<QString>("tavilyKey");
        QTest::addColumn<QString>("shape");

        // The chosen provider decides whether the tool exists: without its key there is no
        // web_search, even though a usable SearXNG URL is set.
        QTest::newRow("brave without a key, SearXNG set") << "brave" << "http://searx.test" << "" << "" << "";
        // The blanks around the URL are trimmed, and Brave is left out of the fallbacks because
        // its key is empty.
        QTest::newRow("searxng with a Tavily key") << "searxng" << " http://searx.test/ " << "" << "tk" << "searxng+tavily";
        QTest::newRow("brave key ending in a newline") << "brave" << "" << "bk\n" << "" << "brave";
        // A key of nothing but whitespace counts as no key, so the chosen provider is missing and
        // the usable others do not replace it.
        QTest::newRow("blank brave key") << "brave" << "http://searx.test" << " \n\t" << "tk" << "";
        QTest::newRow("blank fallback key") << "searxng" << "https://searx.test" << "  " << "tk" << "searxng+tavily";
        // Fixes the order of the fallbacks, with SearXNG ahead of Brave.
        QTest::newRow("tavily with both fallbacks") << "tavily" << "http://searx.test" << "bk" << "tk"
                                                    << "tavily+searxng+brave";
        QTest::newRow("searxng without a URL") << "searxng" << "  " << "bk" << "tk" << "";
        QTest::newRow("searxng URL with a blank") << "searxng" << "http://searx .test" << "bk" << "" << "";
        // QUrl takes the part before the colon as the scheme, so this has the scheme "searx.test"
        // and no host.
        QTest::newRow("searxng URL without a scheme") << "searxng" << "searx.test:8888" << "bk" << "" << "";
        QTest::newRow("searxng URL of another scheme") << "searxng" << "ftp://searx.test" << "" << "" << "";
        QTest::newRow("searxng URL without a host") << "searxng" << "http://" << "" << "" << "";
        // A bad URL only drops SearXNG from the fallbacks; the chosen provider still works.
        QTest::newRow("invalid URL only as a fallback") << "brave" << "http://searx .test" << "bk" << "" << "brave";
    }
    void configurations()
    {
        QFETCH(QString, provider);
        QFETCH(QString, baseUrl);
        QFETCH(QString, braveKey);
        QFETCH(QString, tavilyKey);
        QFETCH(QString, shape);
        storeKeys(braveKey, tavilyKey);
        SettingsMap settings{{"search.provider", provider}, {"search.searxng.baseUrl", baseUrl}};
        const auto tools = waitTask(buildToolRegistry(settingsOf(settings), m_store));
        const bool expected = !shape.isEmpty();
        // web_search has to be the first tool when it is present, since the checks below use
        // front().
        QCOMPARE(!tools.empty() && tools.front()->name() == "web_search", expected);
        if (!expected)
            return;
        QCOMPARE(shapeOf(tools.front()), shape);
        // Keys arrive trimmed.
        const auto search = std::dynamic_pointer_cast<WebSearchTool>(tools.front());
        // Only the chosen provider is inspected, and the cast selects the check that fits it. The
        // stored "bk\n" must arrive here as "bk".
        if (const auto brave = std::dynamic_pointer_cast<const BraveProvider>(search->provider()))
            QCOMPARE(brave->apiKey(), QStringLiteral("bk"));
        if (const auto searx = std::dynamic_pointer_cast<const SearxngProvider>(search->provider()))
            QCOMPARE(searx->baseUrl(), QUrl(baseUrl.trimmed()));
    }

    // Every reply builds the tool set: the keys come from the keychain once, until a search key changes.
    void keysAreReadOnce()
    {
        storeKeys("bk", "tk");
        const SettingsMap settings{{"search.provider", "brave"}};
        (void)waitTask(buildToolRegistry(settingsOf(settings), m_store));
        // storeKeys has just changed the keys, so the build above may read them; counting starts
        // after it.
        m_keyring->reads = 0;
        auto tools = waitTask(buildToolRegistry(settingsOf(settings), m_store));
        QCOMPARE(m_keyring->reads, 0);
        QCOMPARE(shapeOf(tools.front()), QStringLiteral("brave+tavily"));

        // Another item does not matter; a search key written through any store does.
        waitTask(m_store->write(SecretStore::profileKeyName("p1"), "x"));
        waitTask(m_store->remove(SecretStore::profileKeyName("p1")));
        (void)waitTask(buildToolRegistry(settingsOf(settings), m_store));
        QCOMPARE(m_keyring->reads, 0);

        // A second store on the same backend: its write must make the next build through m_store
        // read again, although m_store did not do the writing.
        const SecretStore other(m_keyring);
        waitTask(other.write(SecretStore::providerKeyName("tavily"), QString()));
        tools = waitTask(buildToolRegistry(settingsOf(settings), m_store));
        // Both search keys are read again, Brave's and Tavily's, though only one changed. The
        // empty Tavily key then takes that provider out of the shape.
        QCOMPARE(m_keyring->reads, 2);
        QCOMPARE(shapeOf(tools.front()), QStringLiteral("brave"));
        m_keyring->reads = 0;
        (void)waitTask(buildToolRegistry(settingsOf(settings), m_store));
        QCOMPARE(m_keyring->reads, 0);
    }
};

QTEST_MAIN(TestWebSearchSetup)
#include "tst_web_search_setup_service.moc"
