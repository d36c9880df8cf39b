/*
 * Checks the text rules that decide what SQL the database tools may send; no database is opened.
 * The functions of SqlGuard are static and take only strings, so each test is a table of
 * statements with the answer expected for each. Where the answer is an optional string, an empty
 * one means no objection and a filled one holds the message or the words that were found. Many
 * rows come in pairs, a statement that must be caught beside a close look-alike that must pass, so
 * a changed rule has to satisfy both.
 */
#include "tools/db/sql_guard.h"

#include <QTest>

using namespace kv;

// Qt Test keeps the table's values in its meta-type system, which has to know
// std::optional<QString> before addColumn and QFETCH can use it. The macro belongs outside any
// namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// The placeholder takes the first word of the statement, or "?" when it does not start with a
// plain letter.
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
        // An unclosed comment runs to the end of the text, so the SELECT inside it does not count
        // and nothing is left.
        QTest::newRow("open block comment") << "/* never closed SELECT 1" << S("sql is empty");
        QTest::newRow("comments then select") << "-- a\n/* b */ SELECT 1" << S();
        QTest::newRow("trailing semicolon") << "SELECT 1;  " << S();
        QTest::newRow("two statements") << "SELECT 1; SELECT 2" << S("only one statement per call");
        // The check looks for semicolons without reading quotes, so one inside a literal is
        // refused like a second statement.
        QTest::newRow("semicolon in a literal") << "SELECT 'a;b'" << S("only one statement per call");
        QTest::newRow("with delete") << "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" << S(kWithWrite);
        // After WITH, a write word counts wherever it stands as a whole word, even in a literal or
        // as a name. The row with updated_at passes because "update" is only a part of that word.
        QTest::newRow("with set in a literal") << "WITH x AS (SELECT 'set' AS s) SELECT * FROM x" << S(kWithWrite);
        QTest::newRow("with call as a name") << "WITH call AS (SELECT 1) SELECT * FROM call" << S(kWithWrite);
        QTest::newRow("with updated_at") << "WITH x AS (SELECT updated_at FROM t) SELECT * FROM x" << S();
        QTest::newRow("pragma read") << "PRAGMA table_info(users)" << S();
        QTest::newRow("pragma write") << "PRAGMA journal_mode = WAL"
                                      << S("db_query is read-only: PRAGMA assignments are writes.");
        QTest::newRow("desc") << "desc users" << S();
        QTest::newRow("insert") << "INSERT INTO t VALUES (1)" << S(kNotRead.arg("INSERT"));
        // The trailing semicolon is fine; the statement is refused because it starts with a digit,
        // for which there is no word to report.
        QTest::newRow("digit") << "1; " << S(kNotRead.arg("?"));
        QTest::newRow("parenthesis") << "(SELECT 1)" << S(kNotRead.arg("?"));
        // The word is read to its end before it is compared, so SELECT as a mere beginning is not
        // enough.
        QTest::newRow("longer word") << "SELECTED 1" << S(kNotRead.arg("SELECTED"));
        // Only ASCII letters form a keyword. The leading Ä is not skipped to get at the SELECT
        // behind it.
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
        // The semicolon and the blanks around it must go first, or the added LIMIT would stand
        // behind the end of the statement.
        QTest::newRow("semicolon goes") << "SELECT * FROM t ;  " << "SELECT * FROM t LIMIT 50";
        // A LIMIT with a number is left alone whatever its case, and the number may follow on a
        // later line, as in the row with line breaks.
        QTest::newRow("own limit") << "select * from t limit 10" << "select * from t limit 10";
        QTest::newRow("limit all") << "SELECT * FROM t LIMIT ALL" << "SELECT * FROM t LIMIT ALL LIMIT 50";
        QTest::newRow("limit on a later line") << "SELECT *\nFROM t\nLIMIT\n5" << "SELECT *\nFROM t\nLIMIT\n5";
        QTest::newRow("with") << "WITH x AS (SELECT 1) SELECT * FROM x" << "WITH x AS (SELECT 1) SELECT * FROM x LIMIT 50";
        // LIMIT is added to SELECT and WITH. The remaining kinds of reading statement go out as
        // they came.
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
        // 50 is the limit handed in, which is why it appears in the expected texts.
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
        // Only leading comments are removed before the search, so the word still counts in a
        // comment further on. The row with the comment in front shows the other side.
        QTest::newRow("truncate later") << "DELETE FROM t -- then truncate" << true;
        // The block is about whole databases and schemas and about TRUNCATE; dropping a single
        // table is not part of it.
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
        // The keyword comes back in upper case, however it was written.
        QCOMPARE(SqlGuard::firstKeyword(QStringLiteral("  /* x */ select 1")), std::optional<QString>("SELECT"));
        QVERIFY(!SqlGuard::firstKeyword(QStringLiteral("-- only")));
        QVERIFY(SqlGuard::isSingleStatement(QStringLiteral("SELECT 1 ;\n")));
        // One semicolon at the end is allowed, with blanks around it. A second one, or a comment
        // after the first, already counts as another statement.
        QVERIFY(!SqlGuard::isSingleStatement(QStringLiteral("SELECT 1;;")));
        QVERIFY(!SqlGuard::isSingleStatement(QStringLiteral("SELECT 1; -- trailing")));
    }

    // Statements that reach past the data to the server's files, processes, locks or other databases,
    // however they are spelled; and look-alikes in literals, names and comments that do not.
    void serverReach_data()
    {
        QTest::addColumn<QString>("driver"); // whose readings count; empty: every server's
        QTest::addColumn<QString>("sql");
        QTest::addColumn<std::optional<QString>>("found");
        using S = std::optional<QString>;
        QTest::newRow("into outfile") << QString() << "SELECT * FROM t INTO OUTFILE '/tmp/x'" << S("INTO OUTFILE");
        // The finding keeps the spelling of the statement for the word after INTO, while INTO
        // itself is always given in capitals in these rows.
        QTest::newRow("into dumpfile, lower") << QString() << "select 1 into dumpfile '/tmp/x'" << S("INTO dumpfile");
        QTest::newRow("comment between") << QString() << "SELECT 1 INTO /* x */ OUTFILE '/tmp/x'" << S("INTO OUTFILE");
        QTest::newRow("version comment") << QString() << "SELECT 1 /*!INTO OUTFILE '/tmp/x'*/" << S("INTO OUTFILE");
        QTest::newRow("versioned comment") << QString() << "SELECT 1 /*!50100 INTO DUMPFILE '/tmp/x' */" << S("INTO DUMPFILE");
        QTest::newRow("mariadb comment") << QString() << "SELECT /*M!100100 LOAD_FILE('/etc/passwd') */ 1" << S("LOAD_FILE");
        QTest::newRow("load_file") << QString() << "SELECT LOAD_FILE('/etc/passwd')" << S("LOAD_FILE");
        // A function name counts when an opening parenthesis follows, and blanks and comments
        // between the two do not hide the call.
        QTest::newRow("space and comment before (") << QString() << "select load_file /* c */ ('/etc/passwd')" << S("load_file");
        QTest::newRow("line comment before (") << QString() << "SELECT load_file -- c\n('/etc/passwd')" << S("load_file");
        QTest::newRow("load data") << QString() << "SELECT 1 LOAD   DATA" << S("LOAD DATA");
        QTest::newRow("get_lock") << QString() << "SELECT GET_LOCK('a', 0)" << S("GET_LOCK");
        QTest::newRow("release_lock") << QString() << "SELECT release_lock('a')" << S("release_lock");
        QTest::newRow("release_all_locks") << QString() << "SELECT RELEASE_ALL_LOCKS()" << S("RELEASE_ALL_LOCKS");
        QTest::newRow("is_free_lock") << QString() << "SELECT IS_FREE_LOCK('a')" << S("IS_FREE_LOCK");
        QTest::newRow("is_used_lock") << QString() << "SELECT IS_USED_LOCK('a')" << S("IS_USED_LOCK");
        QTest::newRow("pg_read_file") << QString() << "SELECT pg_read_file('/etc/passwd')" << S("pg_read_file");
        QTest::newRow("qualified") << QString() << "SELECT pg_catalog.pg_read_binary_file('x')" << S("pg_read_binary_file");
        // Quotes and the schema in front are taken off, so the finding is the bare function name.
        QTest::newRow("quoted name called") << QString() << "SELECT \"pg_catalog\".\"pg_read_file\"('x')" << S("pg_read_file");
        QTest::newRow("backticks called") << QString() << "SELECT `load_file`('x')" << S("load_file");
        // In a U& name \0070 stands for the letter p, so PostgreSQL reads pg_read_file. The
        // finding shows the name as it was written.
        QTest::newRow("escaped name called") << QString() << "SELECT U&\"\\0070g_read_file\"('x')" << S("U&\"\\0070g_read_file\"");
        QTest::newRow("pg_ls_dir") << QString() << "SELECT * FROM pg_ls_dir('.')" << S("pg_ls_dir");
        QTest::newRow("pg_ls_logdir") << QString() << "SELECT * FROM PG_LS_LOGDIR()" << S("PG_LS_LOGDIR");
        QTest::newRow("pg_stat_file") << QString() << "SELECT pg_stat_file('x')" << S("pg_stat_file");
        QTest::newRow("pg_reload_conf") << QString() << "SELECT pg_reload_conf()" << S("pg_reload_conf");
        QTest::newRow("pg_terminate_backend") << QString() << "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                              << S("pg_terminate_backend");
        QTest::newRow("pg_cancel_backend") << QString() << "SELECT pg_cancel_backend(1)" << S("pg_cancel_backend");
        QTest::newRow("lo_import") << QString() << "SELECT lo_import('/etc/passwd')" << S("lo_import");
        QTest::newRow("lo_export") << QString() << "SELECT lo_export(1, '/tmp/x')" << S("lo_export");
        QTest::newRow("dblink") << QString() << "SELECT * FROM dblink('host=x', 'select 1') AS t(a int)" << S("dblink");
        QTest::newRow("dblink_exec") << QString() << "SELECT dblink_exec('x', 'drop table t')" << S("dblink_exec");
        QTest::newRow("advisory lock") << QString() << "SELECT pg_advisory_lock(1)" << S("pg_advisory_lock");
        QTest::newRow("try advisory xact") << QString() << "SELECT pg_try_advisory_xact_lock(1)" << S("pg_try_advisory_xact_lock");
        QTest::newRow("advisory unlock all") << QString() << "SELECT pg_advisory_unlock_all()" << S("pg_advisory_unlock_all");
        // This function runs the SQL it gets as a string. That string is a literal, whose content
        // is not searched, so the function itself has to be the finding.
        QTest::newRow("sql given as text") << QString() << "SELECT query_to_xml('select 1', true, true, '')" << S("query_to_xml");
        // This is a view and has no parenthesis after it, so here the name alone is enough.
        QTest::newRow("config file view") << QString() << "SELECT * FROM pg_hba_file_rules" << S("pg_hba_file_rules");
        // EXPLAIN ANALYZE really runs the statement, so calls inside it count. pg_sleep comes
        // first but is not what is reported.
        QTest::newRow("in explain analyze") << QString() << "EXPLAIN ANALYZE SELECT pg_sleep(0), pg_reload_conf()" << S("pg_reload_conf");
        QTest::newRow("in a with") << QString() << "WITH x AS (SELECT pg_ls_dir('.') AS f) SELECT * FROM x" << S("pg_ls_dir");
        // After a MySQL # comment whose quote a PostgreSQL reading would take for a literal.
        QTest::newRow("after # comment") << "mysql" << "SELECT 1 # it's\n, LOAD_FILE('/etc/passwd') -- '" << S("LOAD_FILE");
        // A backslash ends no literal where backslashes are plain characters.
        QTest::newRow("backslash reading") << "mysql" << "SELECT 'a\\', LOAD_FILE('/etc/passwd'), '" << S("LOAD_FILE");

        // On PostgreSQL # is an operator and starts no comment, so the call after it is code.
        QTest::newRow("# is no comment on postgres") << "postgres" << "SELECT 1 # 2, pg_read_file('x')" << S("pg_read_file");
        // If a backslash is a plain character, 'a\' is a complete literal and the call behind it
        // is code. If it escapes the quote, the literal goes on and swallows the call. One reading
        // in which the call is code is enough for a finding.
        QTest::newRow("postgres legacy strings") << "postgres" << "SELECT 'a\\', pg_read_file('x'), '" << S("pg_read_file");
        QTest::newRow("nested comment on mysql") << "mysql" << "SELECT 1 /* /* */ load_file('x') */" << S("load_file");

        QTest::newRow("version comment on postgres") << "postgres" << "SELECT 1 /*!INTO OUTFILE '/tmp/x'*/" << S();
        QTest::newRow("nested comment on postgres") << "postgres" << "SELECT 1 /* /* */ pg_read_file('x') */" << S();
        QTest::newRow("plain select") << QString() << "SELECT id, name FROM users WHERE id = 1" << S();
        QTest::newRow("in a literal") << QString() << "SELECT * FROM logs WHERE msg = 'pg_read_file(x) into outfile'" << S();
        // The doubled quote stands for one quote inside the literal and does not end it.
        QTest::newRow("doubled quote in a literal") << QString() << "SELECT 'it''s load_file(x)'" << S();
        QTest::newRow("in dollar quotes") << "postgres" << "SELECT $q$ get_lock('a', 1) $q$" << S();
        QTest::newRow("in a comment") << QString() << "SELECT 1 -- get_lock('a', 1)\n" << S();
        QTest::newRow("in a block comment") << QString() << "SELECT 1 /* load_file('x') */" << S();
        // Without a parenthesis a quoted load_file is no call, and outfile counts only after INTO.
        QTest::newRow("quoted column not called") << "mysql" << "SELECT \"load_file\", `outfile` FROM t" << S();
        // Names are compared whole, so a longer name that merely contains a listed one passes.
        QTest::newRow("longer names") << QString() << "SELECT outfile_path, get_locked(1), my_pg_read_file(2) FROM t" << S();
        QTest::newRow("load alone") << QString() << "SELECT load, data FROM t" << S();
        // The $ of a numbered parameter must not be taken for the start of a dollar-quoted string.
        QTest::newRow("parameter") << QString() << "SELECT $1" << S();
    }
    void serverReach()
    {
        QFETCH(QString, driver);
        QFETCH(QString, sql);
        QFETCH(std::optional<QString>, found);
        QCOMPARE(SqlGuard::serverReach(sql, driver), found);
    }
};

QTEST_GUILESS_MAIN(TestSqlGuard)
#include "tst_sql_guard.moc"
