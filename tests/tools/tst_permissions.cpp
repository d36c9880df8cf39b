/*
 * Checks how a tool call gets its permission tier, what the resolver remembers between calls, and
 * what the tool catalogue contains. Table rows hold settings and resolver steps as short strings,
 * which helpers and test bodies split into maps and requests. The tier tests use a fake git that
 * carries the catalogue's own defaults, so changing those defaults can change the results expected
 * here. The steps of a resolver row run in order against one resolver, because what an earlier
 * answer leaves behind is what they test.
 */
#include "fake_tool.h"
#include "tools/permission_resolver.h"
#include "tools/tool_catalog.h"
#include "wait_task.h"

#include <QTest>

using namespace kv;
using kv::test::waitTask;
using kv::test::FakeTool;

namespace {

std::shared_ptr<FakeTool> gitLike()
{
    auto git = kv::test::fakeTool(QStringLiteral("git"));
    for (const ToolInfo &info : toolCatalog()) {
        if (info.name == QLatin1String("git"))
            git->tiers = info.defaultTiers;
    }
    git->actionKey = QStringLiteral("action");
    return git;
}

// Empty parts are skipped, so an empty spec gives an empty map, while "tools.tier.git.push=" gives
// a key that is present with an empty value. When a key is repeated, the last value wins.
QMap<QString, QString> settingsFrom(const QString &spec)
{
    // "key=value;key=value"
    QMap<QString, QString> out;
    for (const QString &pair : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Only the first '=' splits the pair, so a value may contain more. Each pair needs one:
        // without it eq is -1 and the whole text becomes both key and value.
        const auto eq = pair.indexOf(QLatin1Char('='));
        out.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return out;
}

// The conversation comes first here as in the step strings, but fourth in the aggregate, whose
// initialisers must follow the field order of PermissionRequest.
PermissionRequest request(const QString &conversation, const QString &tool, const QString &action, bool sessionOk)
{
    return PermissionRequest{tool, action, QStringLiteral("detail"), conversation, sessionOk};
}

} // namespace

class TestPermissions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows fix the lookup order: the action's key, then the tool's key, then the default for
    // the action, then the tool's own default entry. A key that is present but unreadable ends the
    // search through the settings and goes straight to the defaults.
    void tierFor_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("tier");
        QTest::newRow("defaults: status") << "" << "status" << "allow";
        QTest::newRow("defaults: push") << "" << "push" << "deny";
        QTest::newRow("defaults: commit") << "" << "commit" << "ask";
        QTest::newRow("unknown action takes the tool's entry") << "" << "frobnicate" << "allow";
        QTest::newRow("no action") << "" << "" << "allow";
        QTest::newRow("tool-wide deny covers push") << "tools.tier.git=deny" << "push" << "deny";
        QTest::newRow("tool-wide deny covers status") << "tools.tier.git=deny" << "status" << "deny";
        QTest::newRow("action key beats tool key") << "tools.tier.git=deny;tools.tier.git.status=allow" << "status"
                                                   << "allow";
        // "maybe" is no tier, so push takes its default, deny. Falling back to the tool key
        // instead would give allow and open push through a typo.
        QTest::newRow("junk action value falls to defaults, not the tool key")
            << "tools.tier.git=allow;tools.tier.git.push=maybe" << "push" << "deny";
        QTest::newRow("junk tool value falls to defaults") << "tools.tier.git=Allow" << "commit" << "ask";
        QTest::newRow("empty value is junk") << "tools.tier.git.push=" << "push" << "deny";
        QTest::newRow("tool-wide allow opens push") << "tools.tier.git=allow" << "push" << "allow";
        QTest::newRow("action ask") << "tools.tier.git.status=ask" << "status" << "ask";
        QTest::newRow("other tool's key ignored") << "tools.tier.docker=deny" << "status" << "allow";
    }
    void tierFor()
    {
        QFETCH(QString, settings);
        QFETCH(QString, action);
        QFETCH(QString, tier);
        const auto git = gitLike();
        // The kv:: prefix is needed because the test slot of the same name hides the free
        // function.
        QCOMPARE(tierName(kv::tierFor(settingsFrom(settings), *git, action)), tier);
    }

    // With neither a setting nor a matching default the result is allow; the deny listed for x
    // does not spread to y.
    void tierForWithoutAnyDefault()
    {
        auto tool = kv::test::fakeTool(QStringLiteral("odd"));
        tool->tiers = {{QStringLiteral("x"), Tier::deny}};
        QCOMPARE(kv::tierFor({}, *tool, QStringLiteral("y")), Tier::allow);
        QCOMPARE(kv::tierFor({}, *tool, QStringLiteral("x")), Tier::deny);
    }

    // Only the exact lowercase words match, and other text yields allow. The tier lookup differs:
    // there an unreadable setting leads to the defaults.
    void parseTier_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tier");
        QTest::newRow("allow") << "allow" << "allow";
        QTest::newRow("ask") << "ask" << "ask";
        QTest::newRow("deny") << "deny" << "deny";
        QTest::newRow("case matters") << "Deny" << "allow";
        QTest::newRow("blanks matter") << " ask" << "allow";
        QTest::newRow("empty") << "" << "allow";
    }
    void parseTier()
    {
        QFETCH(QString, text);
        QFETCH(QString, tier);
        QCOMPARE(tierName(kv::parseTier(text)), tier);
    }

    void keys()
    {
        QCOMPARE(ToolPermissionKeys::tier(QStringLiteral("git")), QStringLiteral("tools.tier.git"));
        QCOMPARE(ToolPermissionKeys::tier(QStringLiteral("git"), QStringLiteral("push")),
                 QStringLiteral("tools.tier.git.push"));
    }

    // Each step: conversation, action, session-allowable, auto approval, the user's answer
    // (allow/session/deny, or "-" when no sheet may be shown), expected result.
    void resolver_data()
    {
        // A step has seven fields, with the tool name between conversation and action:
        // "c1|git|commit|yes|no|session|true".
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("session answer remembered")
            << QStringList{"c1|delete||yes|no|session|true", "c1|delete||yes|no|-|true"};
        QTest::newRow("auto approves session-allowable")
            << QStringList{"c1|delete||yes|yes|-|true"};
        QTest::newRow("auto never covers a dangerous command")
            << QStringList{"c1|run_command|dangerous|no|yes|allow|true", "c1|run_command|dangerous|no|yes|deny|false"};
        // A session answer lets this one call through, yet the second step is asked again, and so
        // is the third despite automatic approval.
        QTest::newRow("session answer for dangerous remembers nothing")
            << QStringList{"c1|run_command|dangerous|no|no|session|true",
                           "c1|run_command|dangerous|no|no|deny|false",
                           "c1|run_command|dangerous|no|yes|deny|false"};
        // The third step shows that the refusal in between does not erase the remembered answer.
        QTest::newRow("a session answer never reaches a non-allowable request of the same key")
            << QStringList{"c1|run_command||yes|no|session|true", "c1|run_command||no|no|deny|false",
                           "c1|run_command||yes|no|-|true"};
        QTest::newRow("conversations are separate")
            << QStringList{"c1|git|commit|yes|no|session|true", "c2|git|commit|yes|no|deny|false",
                           "c1|git|commit|yes|no|-|true"};
        QTest::newRow("actions are separate")
            << QStringList{"c1|git|commit|yes|no|session|true", "c1|git|stash|yes|no|allow|true"};
        QTest::newRow("plain allow remembers nothing")
            << QStringList{"c1|delete||yes|no|allow|true", "c1|delete||yes|no|deny|false"};
    }
    void resolver()
    {
        QFETCH(QStringList, steps);
        bool autoApprove = false;
        QString answer;
        int asked = 0;
        // Both variables are captured by reference, so each step can change the reply of the same
        // resolver. For "-" this would return deny, so a sheet shown by mistake breaks the
        // expected true as well as the count.
        SettingsPermissionResolver::Ask ask = [&answer, &asked](PermissionRequest) -> QCoro::Task<PermissionDecision> {
            ++asked;
            if (answer == QLatin1String("session"))
                co_return PermissionDecision::allowForSession;
            co_return answer == QLatin1String("allow") ? PermissionDecision::allow : PermissionDecision::deny;
        };
        auto resolver = std::make_shared<SettingsPermissionResolver>([&autoApprove] { return autoApprove; }, ask);
        for (const QString &step : steps) {
            // Empty fields must be kept: in "c1|delete||yes|no|-|true" the action is empty, and
            // dropping it would shift every later field.
            const QStringList f = step.split(QLatin1Char('|'));
            autoApprove = f[4] == QLatin1String("yes");
            answer = f[5];
            const int before = asked;
            const bool result =
                waitTask(resolver->allowed(request(f[0], f[1], f[2], f[3] == QLatin1String("yes"))));
            QCOMPARE(result, f[6] == QLatin1String("true"));
            // A "-" step must be answered without a sheet; every other step must show one.
            QCOMPARE(asked - before, answer == QLatin1String("-") ? 0 : 1);
        }
    }

    void catalog()
    {
        const auto &catalog = toolCatalog();
        QStringList names;
        for (const auto &info : catalog)
            names << info.name;
        // Order counts as well as content, so adding, renaming or moving a tool means updating
        // this list.
        QCOMPARE(names, QStringList({"web_search", "fetch_url", "list_files", "read_file", "search_files", "git",
                                     "run_tests", "db_query", "db_schema", "db_execute", "docker", "browser_snapshot",
                                     "notes_read", "notes_write", "notes_search", "write_file", "edit_file",
                                     "delete_path", "run_command", "create_file", "spawn_agent"}));
        // The result is dereferenced without a check for the end, so the name must exist; the
        // comparison above leaves the test early if the list differs.
        const auto find = [&](const char *name) {
            return *std::find_if(catalog.begin(), catalog.end(),
                                 [&](const ToolInfo &i) { return i.name == QLatin1String(name); });
        };
        QCOMPARE(find("git").actions(),
                 QStringList({"status", "diff", "log", "blame", "show", "branch", "stage", "commit", "checkout",
                              "stash", "push"}));
        QCOMPARE(find("docker").actions().size(), 10);
        QCOMPARE(find("browser_snapshot").actions(), QStringList({"local", "remote"}));
        QVERIFY(!find("run_command").hasActions());
        QCOMPARE(find("edit_file").defaultTiers, find("write_file").defaultTiers);
        // The empty action name selects the tool's own entry.
        QCOMPARE(tierIn(find("delete_path").defaultTiers, QString()), std::optional<Tier>(Tier::ask));
        QCOMPARE(find("db_query").title, QStringLiteral("Database · query"));
        QVERIFY(find("fetch_url").readOnly);
        QVERIFY(!find("spawn_agent").readOnly);
    }
};

// The guiless main supplies a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPermissions)
#include "tst_permissions.moc"
