/*
 * Checks how stored setting texts become typed values, without a database. Each row of the first
 * table puts at most one key into a SettingsMap and compares the answers of all six readers as one
 * string, so a key that disturbed another setting would show up too. The second table covers how a
 * chat's own effort, the thinking switch and the stored setting are ranked.
 */
#include "data/app_settings.h"

#include <QTest>

using namespace kv;

namespace {

QString themeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light: return QStringLiteral("light");
    case ThemeMode::Dark: return QStringLiteral("dark");
    // System leaves the switch and shares the final return with values outside the enum. Without a
    // default label, compilers can warn when a new mode is not handled here.
    case ThemeMode::System: break;
    }
    return QStringLiteral("system");
}

QString flag(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// Every reader's answer for one map, as text, so that one table covers them all.
QString readAll(const SettingsMap &map)
{
    // The order here must match the expected strings in readers_data(), which are compared as
    // whole texts.
    return QStringList{themeName(themeModeFrom(map)), flag(prepareNextFrom(map)), flag(trimStaleFrom(map)),
                       QString::number(verbatimTurnsFrom(map)), chatEffortFrom(map), agentEffortFrom(map)}
        .join(QLatin1Char(' '));
}

} // namespace

class TestAppSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // theme prepareNext trimStale verbatimTurns chatEffort agentEffort

        const QString defaults = QStringLiteral("system true true 2 medium low");
        // An empty key means that nothing is inserted at all, so this row shows the answers for a
        // map without settings.
        QTest::newRow("empty map") << QString() << QString() << defaults;
        QTest::newRow("light") << "ui.theme" << "light" << "light true true 2 medium low";
        QTest::newRow("dark") << "ui.theme" << "dark" << "dark true true 2 medium low";
        // Matching is case-sensitive; an unknown theme falls back to the default instead of
        // failing.
        QTest::newRow("Dark is not dark") << "ui.theme" << "Dark" << defaults;
        QTest::newRow("system") << "ui.theme" << "system" << defaults;
        // Both switches are on unless the text is exactly "0". Even "false" and an empty value
        // leave trimStale on, as the rows below show.
        QTest::newRow("prepareNext 0") << "context.prepareNext" << "0" << "system false true 2 medium low";
        QTest::newRow("prepareNext 1") << "context.prepareNext" << "1" << defaults;
        QTest::newRow("trimStale 0") << "context.trimStale" << "0" << "system true false 2 medium low";
        QTest::newRow("trimStale false") << "context.trimStale" << "false" << defaults;
        QTest::newRow("trimStale empty") << "context.trimStale" << "" << defaults;
        QTest::newRow("turns 7") << "context.verbatimTurns" << "7" << "system true true 7 medium low";
        // Whole numbers are limited to 1 through 50: 0 and -3 become 1, 500 becomes 50. A number
        // too large for 32 bits still gives 50, while "abc" and "2.5" are not whole numbers and
        // give the default, 2.
        QTest::newRow("turns 0") << "context.verbatimTurns" << "0" << "system true true 1 medium low";
        QTest::newRow("turns 500") << "context.verbatimTurns" << "500" << "system true true 50 medium low";
        QTest::newRow("turns huge") << "context.verbatimTurns" << "99999999999" << "system true true 50 medium low";
        QTest::newRow("turns abc") << "context.verbatimTurns" << "abc" << defaults;
        QTest::newRow("turns -3") << "context.verbatimTurns" << "-3" << "system true true 1 medium low";
        QTest::newRow("turns 2.5") << "context.verbatimTurns" << "2.5" << defaults;
        // Efforts must match a known name exactly: "none" is a valid choice, but "High" and, for
        // the agent, "max" fall back to that reader's own default.
        QTest::newRow("chat high") << "thinking.chatEffort" << "high" << "system true true 2 high low";
        QTest::newRow("chat none") << "thinking.chatEffort" << "none" << "system true true 2 none low";
        QTest::newRow("chat High") << "thinking.chatEffort" << "High" << defaults;
        QTest::newRow("agent medium") << "thinking.agentEffort" << "medium" << "system true true 2 medium medium";
        QTest::newRow("agent max") << "thinking.agentEffort" << "max" << defaults;
    }

    void readers()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        SettingsMap map;
        // Only an empty key skips the insert. The row "trimStale empty" therefore tests a key that
        // is present with an empty value.
        if (!key.isEmpty())
            map.insert(key, value);
        QCOMPARE(readAll(map), expected);
    }

    void effectiveEffort_data()
    {
        QTest::addColumn<QString>("own"); // "-" for none
        QTest::addColumn<bool>("thinking");
        QTest::addColumn<QString>("chatSetting"); // "-" for absent
        QTest::addColumn<QString>("expected");

        // The order of precedence is: a known own effort, then the switch, then the setting, then
        // "medium". "turbo" is unknown, so it is ignored, and the switch being off gives "none"
        // even though the setting says "high".
        QTest::newRow("own wins over the switch") << "low" << false << "high" << "low";
        QTest::newRow("own wins over the setting") << "none" << true << "high" << "none";
        QTest::newRow("switch off") << "-" << false << "high" << "none";
        QTest::newRow("unknown own, switch off") << "turbo" << false << "high" << "none";
        QTest::newRow("setting") << "-" << true << "high" << "high";
        QTest::newRow("default") << "-" << true << "-" << "medium";
    }

    void effectiveEffort()
    {
        QFETCH(QString, own);
        QFETCH(bool, thinking);
        QFETCH(QString, chatSetting);
        QFETCH(QString, expected);
        SettingsMap map;
        // The dash keeps the key out of the map, which differs from storing an unknown value.
        if (chatSetting != QLatin1String("-"))
            map.insert(QStringLiteral("thinking.chatEffort"), chatSetting);
        const std::optional<QString> ownEffort = own == QLatin1String("-") ? std::nullopt : std::optional(own);
        // The namespace is needed because this test method has the same name and would hide the
        // function.
        QCOMPARE(kv::effectiveEffort(ownEffort, thinking, map), expected);
    }
};

QTEST_GUILESS_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
