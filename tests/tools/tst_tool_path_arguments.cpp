/*
 * Sends tool calls through a ToolRegistry that holds the project and notes tools, and checks that
 * control characters in a path, glob or topic are refused before anything else happens. Each row
 * gives a tool, its JSON arguments and the exact answer. For a refusal the test also shows that no
 * permission was asked for and that the files on disk are unchanged. The last two rows show that
 * the same characters are accepted in content and in a search query.
 */
#include "recording_resolver.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tools/notes/notes_tools.h"
#include "tools/project/project_tools.h"
#include "tools/tool_registry.h"
#include "wait_task.h"

#include <QDirIterator>
#include <QTest>

using namespace kv;
using kv::test::RecordingResolver;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// Every entry under a folder with its bytes, to show that nothing changed.
QStringList tree(const QString &root)
{
    QStringList out;
    // Hidden entries and subfolders are included, so a stray dot file or a change in src is
    // noticed too.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // Hex keeps NUL and other unprintable bytes comparable. A folder cannot be opened as a
        // file and gives its path with nothing after the colon.
        out << path + ':' + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().toHex()) : QString());
    }
    // QDirIterator promises no order; without sorting, two listings of the same tree could differ.
    out.sort();
    return out;
}

// The dump writes control characters as JSON escapes, so the arguments parse and the tool receives
// the real character.
QString json(const ToolArgs &args)
{
    return QString::fromStdString(args.dump());
}

} // namespace

class TestToolPathArguments : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    void controlCharactersAreRefusedFirst_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("answer");

        const QString refused = "Error: %1 must not contain control characters (found U+%2)";
        // Built with a length, because a "\0" literal would be read as an empty C string and add
        // nothing.
        const std::string nul(1, '\0');
        QTest::newRow("write_file, path ending in NUL")
            << "write_file" << json({{"path", "victim.txt" + nul}, {"content", "pwned"}}) << refused.arg("path", "0000");
        QTest::newRow("delete_path, path ending in NUL")
            << "delete_path" << json({{"path", "victim.txt" + nul}}) << refused.arg("path", "0000");
        QTest::newRow("edit_file, line break")
            << "edit_file" << json({{"path", "victim.txt\n"}, {"old_text", "safe"}, {"new_text", "x"}})
            << refused.arg("path", "000A");
        QTest::newRow("read_file, line break")
            << "read_file" << json({{"path", "victim.txt\nx"}}) << refused.arg("path", "000A");
        QTest::newRow("list_files, escape in path")
            << "list_files" << json({{"path", "\x1b[2J"}}) << refused.arg("path", "001B");
        QTest::newRow("list_files, glob") << "list_files" << json({{"glob", "*\r"}}) << refused.arg("glob", "000D");
        // U+007F lies outside the low range below U+0020 but is refused as well.
        QTest::newRow("search_files, delete in glob")
            << "search_files" << json({{"query", "safe"}, {"glob", "*.txt\x7f"}}) << refused.arg("glob", "007F");
        QTest::newRow("notes_read, bell in topic")
            << "notes_read" << json({{"topic", "dec\aisions"}}) << refused.arg("topic", "0007");
        QTest::newRow("notes_write, tab in topic")
            << "notes_write" << json({{"topic", "todo\t"}, {"content", "x"}, {"scope", "global"}})
            << refused.arg("topic", "0009");
        // Control characters in the text a tool writes or looks for are ordinary.
        QTest::newRow("write_file, clean path")
            << "write_file" << json({{"path", "na\u00efve caf\u00e9.txt"}, {"content", "a\tb" + nul}})
            << QString::fromUtf8("Created na\u00efve caf\u00e9.txt (1 lines, 4 chars).");
        // This answer does not begin with "Error:", so the checks for refusals below are left out
        // for it.
        QTest::newRow("notes_search, query")
            << "notes_search" << json({{"query", "\x01"}}) << "No notes mention \"\x01\".";
    }

    void controlCharactersAreRefusedFirst()
    {
        QFETCH(QString, tool);
        QFETCH(QString, arguments);
        QFETCH(QString, answer);

        TempDir project;
        TempDir data;
        // The file a C call would reach with "victim.txt" plus NUL, since such calls stop reading
        // at the NUL.
        project.write("victim.txt", "safe\n");
        project.write("src/main.c", "int main;\n");
        const QStringList before = tree(project.path());

        auto tools = projectTools(project.path(), {}, false);
        for (auto &t : notesTools(std::make_shared<const NotesStore>(project.path(), data.filePath("notes"))))
            tools.push_back(t);
        const ToolRegistry registry(tools);
        // With a resolver that declined, a tool that missed the bad character would still leave
        // the files alone and hide the mistake.
        auto resolver = std::make_shared<RecordingResolver>(true); // would allow whatever it is asked
        ToolContext context;
        context.resolver = resolver;

        const ToolResult result = waitTask(registry.dispatch(ToolCall{"c", tool, arguments}, context));
        QCOMPARE(result.content, answer);
        // Only refusals must leave the disk as it was; the clean write_file row creates a file on
        // purpose. The notes folder is not made beforehand, so its absence shows that notes_write
        // never got as far as storing.
        if (answer.startsWith("Error:")) {
            QVERIFY(result.isError);
            QVERIFY(resolver->requests.isEmpty());
            QCOMPARE(tree(project.path()), before);
            QVERIFY(!QFileInfo::exists(data.filePath("notes")));
        }
    }
};

QTEST_GUILESS_MAIN(TestToolPathArguments)
#include "tst_tool_path_arguments.moc"
