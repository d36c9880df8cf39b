#include "tools/db/sql_guard.h"

#include <QTest>

using namespace kv;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
const QString kNotRead = QStringLiteral("db_query is read-only: statements must start with SELECT, SHOW, EXPLAIN, "
                                        "DESCRIBE or WITH (got %1). Use db_execute for writes.");
const QString kWithWrite = QStringLiteral("db_query is read-only: this WITH statement contains a write. Use db_execute.");
} // namespace

class TestSqlGuard : public QObject {
    Q_OBJECT
private slots:
    void readOnlyViolation_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<std::optional<QString>>("violation");
        using S = std::optional<QString>;
        QTest::newRow("blank") << " \n\t " << S("sql is empty");
        QTest::newRow("line comment only") << "-- just a note" << S("sql is empty");
        QTest::newRow("open block comment") << "/* never closed SELECT 1" << S("sql is empty");
        QTest::newRow("comments then select") << "-- a\n/* b */ SELECT 1" << S();
        QTest::newRow("trailing semicolon") << "SELECT 1;  " << S();
        QTest::newRow("two statements") << "SELECT 1; SELECT 2" << S("only one statement per call");
        QTest::newRow("semicolon in a literal") << "SELECT 'a;b'" << S("only one statement per call");
        QTest::newRow("with delete") << "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" << S(kWithWrite);
        QTest::newRow("with set in a literal") << "WITH x AS (SELECT 'set' AS s) SELECT * FROM x" << S(kWithWrite);
        QTest::newRow("with call as a name") << "WITH call AS (SELECT 1) SELECT * FROM call" << S(kWithWrite);
        QTest::newRow("with updated_at") << "WITH x AS (SELECT updated_at FROM t) SELECT * FROM x" << S();
        QTest::newRow("pragma read") << "PRAGMA table_info(users)" << S();
        QTest::newRow("pragma write") << "PRAGMA journal_mode = WAL"
                                      << S("db_query is read-only: PRAGMA assignments are writes.");
        QTest::newRow("desc") << "desc users" << S();
        QTest::newRow("insert") << "INSERT INTO t VALUES (1)" << S(kNotRead.arg("INSERT"));
        QTest::newRow("digit") << "1; " << S(kNotRead.arg("?"));
        QTest::newRow("parenthesis") << "(SELECT 1)" << S(kNotRead.arg("?"));
        QTest::newRow("longer word") << "SELECTED 1" << S(kNotRead.arg("SELECTED"));
        QTest::newRow("non-ASCII letter") << "ÄSELECT 1" << S(kNotRead.arg("?"));
    }
    void readOnlyViolation()
    {
        QFETCH(QString, sql);
        QFETCH(std::optional<QString>, violation);
        QCOMPARE(SqlGuard::readOnlyViolation(sql), violation);
    }

    void withLimit_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("sent");
        QTest::newRow("comments go") << "-- a\n/* b */ SELECT 1" << "SELECT 1 LIMIT 50";
        QTest::newRow("semicolon goes") << "SELECT * FROM t ;  " << "SELECT * FROM t LIMIT 50";
        QTest::newRow("own limit") << "select * from t limit 10" << "select * from t limit 10";
        QTest::newRow("limit all") << "SELECT * FROM t LIMIT ALL" << "SELECT * FROM t LIMIT ALL LIMIT 50";
        QTest::newRow("limit on a later line") << "SELECT *\nFROM t\nLIMIT\n5" << "SELECT *\nFROM t\nLIMIT\n5";
        QTest::newRow("with") << "WITH x AS (SELECT 1) SELECT * FROM x" << "WITH x AS (SELECT 1) SELECT * FROM x LIMIT 50";
        QTest::newRow("show") << "SHOW TABLES" << "SHOW TABLES";
        QTest::newRow("explain") << "EXPLAIN SELECT 1" << "EXPLAIN SELECT 1";
        QTest::newRow("describe") << "DESCRIBE t" << "DESCRIBE t";
        QTest::newRow("desc") << "DESC t" << "DESC t";
        QTest::newRow("pragma") << "PRAGMA table_info(t)" << "PRAGMA table_info(t)";
    }
    void withLimit()
    {
        QFETCH(QString, sql);
        QFETCH(QString, sent);
        QCOMPARE(SqlGuard::withLimit(sql, 50), sent);
    }

    void destructive_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("destructive");
        QTest::newRow("drop database, spaces") << "DROP    DATABASE shop" << true;
        QTest::newRow("drop database, line break") << "DROP\nDATABASE shop" << true;
        QTest::newRow("drop schema, lower case") << "drop schema s cascade" << true;
        QTest::newRow("truncate") << "TRUNCATE users" << true;
        QTest::newRow("truncate later") << "DELETE FROM t -- then truncate" << true;
        QTest::newRow("drop table") << "DROP TABLE users" << false;
        QTest::newRow("in a leading comment") << "/* truncate */ DELETE FROM t" << false;
    }
    void destructive()
    {
        QFETCH(QString, sql);
        QFETCH(bool, destructive);
        QCOMPARE(SqlGuard::isDestructive(sql), destructive);
    }

    void keywordsAndStatements()
    {
        QCOMPARE(SqlGuard::firstKeyword(QStringLiteral("  /* x */ select 1")), std::optional<QString>("SELECT"));
        QVERIFY(!SqlGuard::firstKeyword(QStringLiteral("-- only")));
        QVERIFY(SqlGuard::isSingleStatement(QStringLiteral("SELECT 1 ;\n")));
        QVERIFY(!SqlGuard::isSingleStatement(QStringLiteral("SELECT 1;;")));
        QVERIFY(!SqlGuard::isSingleStatement(QStringLiteral("SELECT 1; -- trailing")));
    }
};

QTEST_GUILESS_MAIN(TestSqlGuard)
#include "tst_sql_guard.moc"
