/*
 * Checks context compaction, in which the older turns of a chat give way to one summary written by
 * a model. The first tests call the steps of Compactor on rows made in memory: choosing what to
 * compact, splitting it into parts and building the request text. The later ones run compact() on
 * a real database, where Store holds the rows and Scripted plays the model and records what it is
 * asked. Tests share no state, since each makes its own rows and store. Scripted must be given its
 * answers before compact() runs, one per request, because a request without an answer throws.
 */
#include "compaction_rows.h"
#include "data/app_database.h"
#include "engine/compaction/compactor.h"
#include "temp_dir.h"
#include "wait_task.h"

#include <QTest>

#include <stdexcept>

using namespace kv;
using namespace kv::test;

namespace {

// Builds user and assistant pairs numbered from 1, so turns(3) gives six rows with seq 1 to 6. The
// index in the text keeps the rows apart, and charsEach sets the filler that gives them their
// size.
QList<Message> turns(int count, int charsEach = 40)
{
    QList<Message> rows;
    qint64 seq = 0;
    for (int i = 0; i < count; ++i) {
        rows.append(row(MessageRole::User, QStringLiteral("question %1 ").arg(i) + chars(charsEach), ++seq));
        rows.append(row(MessageRole::Assistant, QStringLiteral("answer %1 ").arg(i) + chars(charsEach), ++seq));
    }
    return rows;
}

// Reduces rows to their ids, so a comparison is about which rows were picked and in what order,
// not about their columns.
QStringList idsOf(const QList<Message> &rows)
{
    QStringList ids;
    for (const Message &m : rows)
        ids.append(m.id);
    return ids;
}

// Every column but the time of the last write.
Message withoutWriteTime(Message m)
{
    // Marking and unmarking a row are writes too, so this time may differ after an undo although
    // the rest of the row is back as it was.
    m.updatedAt = QDateTime();
    return m;
}

// A real store with one profile and one conversation.
class Store {
public:
    Store()
        : db(std::make_shared<AppDatabase>(dir.filePath(QStringLiteral("korvane.sqlite"))))
    {
        const QDateTime now = QDateTime::currentDateTime();
        // The conversation below names profile p1, so the profile is written first.
        waitTask(db->upsertProfile(ProfilePatch::insert(QStringLiteral("p1"), QStringLiteral("Local"),
                                                             QStringLiteral("http://127.0.0.1:9"), now, now)));
        waitTask(db->insertConversation(ConversationPatch::insert(QStringLiteral("c1"), QStringLiteral("p1"), now, now)));
    }

    // Waits for each insert before the next one starts, so rows are written in list order and are
    // all stored when this returns.
    void add(const QList<Message> &rows)
    {
        for (const Message &m : rows)
            waitTask(db->insertMessage(companionOf(m)));
    }

    // Returns compacted rows as well as active ones, in the order the database lists them. The
    // tests need both to check marks and positions.
    [[nodiscard]] QList<Message> messages() { return waitTask(db->getMessages(QStringLiteral("c1"))); }

    // Has to stay above db: members are initialised in declaration order and the database path is
    // built from dir. Destruction runs the other way, so this handle to the database is released
    // before the directory.
    TempDir dir;
    std::shared_ptr<AppDatabase> db;
};

// A summarise function that answers from a list and keeps the requests.
struct Scripted {
    // Taken from the front, one per request, so the list follows the order in which the compactor
    // asks.
    QList<SummaryResult> answers;
    QList<QList<ChatMessageInput>> requests;
    // Optional hook that runs inside a request, after it is recorded and before it is answered.
    // The plan has been made by then, so a test can change the store in between.
    std::function<void()> during;

    // The lambda holds a pointer to this object, so the Scripted has to stay alive and in place
    // for as long as the Compactor may call it.
    Compactor::Summarise function()
    {
        return [this](QList<ChatMessageInput> messages) -> QCoro::Task<SummaryResult> {
            requests.append(messages);
            if (during)
                during();
            // Thrown inside a coroutine, so it is kept in the task and comes out where the task is
            // awaited. An empty list therefore acts as a model call that fails.
            if (answers.isEmpty())
                throw std::runtime_error("no answer scripted");
            co_return answers.takeFirst();
        };
    }
};

} // namespace

class TestCompactor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with keepTurns() by name and runs that once per row. Columns are the
    // turns in the chat, the turns to keep, and the rows (two per turn) expected to be compacted.
    void keepTurns_data()
    {
        QTest::addColumn<int>("turns");
        QTest::addColumn<int>("keepTurns");
        QTest::addColumn<int>("compacted");
        QTest::newRow("six of six kept") << 6 << 6 << 0;
        QTest::newRow("seven: the first goes") << 7 << 6 << 2;
        // Zero is raised to 1, so the last of three turns stays and the other two go, which is 4
        // rows.
        QTest::newRow("keep 0 counts as 1") << 3 << 0 << 4;
        QTest::newRow("one turn") << 1 << 1 << 0;
    }

    void keepTurns()
    {
        QFETCH(int, turns);
        QFETCH(int, keepTurns);
        QFETCH(int, compacted);
        // The fetched variable hides the function of the same name, hence the leading colons. The
        // token budget of a million is far above these rows, so only keepTurns decides.
        const QList<Message> rows = ::turns(turns);
        const CompactionPlan p = Compactor::plan(rows, keepTurns, 1'000'000);
        QCOMPARE(p.toCompact.size(), compacted);
        // Joined, the two lists must give back the input, so no row is lost, doubled or moved.
        QCOMPARE(idsOf(p.toCompact) + idsOf(p.kept), idsOf(rows));
        QCOMPARE(p.isEmpty(), compacted == 0);
    }

    void largeTurnsKeepFewer()
    {
        // Each turn estimates about 2 × 260 tokens: three fit in 1600, never fewer than one.
        const QList<Message> rows = turns(8, 1024);
        // Three turns come to about 1560 tokens and a fourth would make about 2080, so the budget
        // stops at 6 rows although keepTurns allows 12.
        QCOMPARE(Compactor::plan(rows, 6, 1600).kept.size(), 6);
        // A budget of 10 is too small for a single row, yet the last turn is kept whole. The kept
        // part starts at a user row, so a turn is not split.
        QCOMPARE(Compactor::plan(rows, 6, 10).kept.size(), 2);
        QCOMPARE(Compactor::plan(rows, 6, 10).kept.first().role, MessageRole::User);
    }

    void leadingRowsAndSummaries()
    {
        Message summary = row(MessageRole::Summary, Compactor::kSummaryLead + QStringLiteral("\nold"), 0);
        Message note = row(MessageRole::Assistant, QStringLiteral("welcome"), 0);
        Message streaming = row(MessageRole::Assistant, QStringLiteral("live"), 99);
        streaming.status = MessageStatus::Streaming;
        Message gone = row(MessageRole::User, QStringLiteral("compacted"), 0);
        gone.compacted = true;
        QList<Message> rows{gone, summary, note};
        rows += turns(3);
        rows.append(streaming);
        // The rows already compacted and still streaming appear in neither list. The note before
        // the first user row is compacted along with turn 0, giving 1 + 2 rows, and the last two
        // turns make the 4 kept rows.
        const CompactionPlan p = Compactor::plan(rows, 2, 1'000'000);
        QCOMPARE(idsOf(p.previousSummaries), QStringList{summary.id});
        QCOMPARE(p.toCompact.first().id, note.id);
        QCOMPARE(p.toCompact.size(), 3);
        QCOMPARE(p.kept.size(), 4);
        QVERIFY(!idsOf(p.kept).contains(streaming.id));
    }

    void chunks()
    {
        QList<Message> rows;
        for (int i = 0; i < 4; ++i)
            rows.append(row(MessageRole::User, chars(4000), i + 1));
        const auto one = Compactor::chunk(rows, 2000);
        QCOMPARE(one.size(), 4);
        // 4000 characters are 1000 tokens, and the limit leaves 8 more for each row: 2 × 1008 =
        // 2016 holds exactly two. At 2000 above, a second row no longer fits, so every row gets
        // its own part.
        const auto two = Compactor::chunk(rows, 2016);
        QCOMPARE(two.size(), 2);
        QCOMPARE(two[1].size(), 2);
        // A huge row counts at most 24,000 characters and stands alone.
        const auto huge = Compactor::chunk({row(MessageRole::User, chars(30000), 1), rows[0]}, 6008);
        // The capped row takes 6000 + 8 tokens and so fills a limit of 6008 alone. Adding the 1008
        // of the next row gives 7016, the limit at which both share one part.
        QCOMPARE(huge.size(), 2);
        QCOMPARE(Compactor::chunk({row(MessageRole::User, chars(30000), 1), rows[0]}, 7016).size(), 1);
        QVERIFY(Compactor::chunk({}, 100).isEmpty());
    }

    void transcript()
    {
        // The padding checks that row text is trimmed. This row has no tool name and the next one
        // has, which gives the two forms of the "Tool result" label.
        Message tool = row(MessageRole::Tool, QStringLiteral("  listing  "), 3);
        Message named = row(MessageRole::Tool, QStringLiteral("file text"), 4);
        named.name = QStringLiteral("read_file");
        Message user = row(MessageRole::User, QStringLiteral("see these"), 1);
        // A role without a label of its own is written with its plain role word, here "system".
        Message odd = row(MessageRole::System, QStringLiteral("note"), 5);
        Attachment a1;
        a1.name = QStringLiteral("a.png");
        Attachment a2;
        a2.name = QStringLiteral("b.pdf");
        // The stored lead line is for the chat and must not be fed back to the model, so it is
        // stripped. The summary after this one has no lead and passes unchanged.
        Message earlier = row(MessageRole::Summary, Compactor::kSummaryLead + QStringLiteral("\n  older facts "), 0);
        Message plainSummary = row(MessageRole::Summary, QStringLiteral("free text"), 0);

        const auto request =
            Compactor::buildRequestFor({user, row(MessageRole::Assistant, QStringLiteral("ok"), 2), tool, named, odd},
                                       614, {{user.id, {a1, a2}}}, {}, {earlier, plainSummary});
        QCOMPARE(request.size(), 2);
        QCOMPARE(request[0].role, QStringLiteral("system"));
        QVERIFY(request[0].content->startsWith(QStringLiteral("You are compacting a chat transcript")));
        QVERIFY(request[0].content->endsWith(QStringLiteral("Plain text with short headings or bullets. At most 614 words.")));
        QCOMPARE(request[1].role, QStringLiteral("user"));
        // Earlier summaries come first in the text although they are the last argument, so the
        // model reads the history in order of time.
        QCOMPARE(*request[1].content,
                 QStringLiteral("Transcript to summarise:\n\n"
                                "[Earlier summary]\nolder facts\n\n"
                                "[Earlier summary]\nfree text\n\n"
                                "User [attached: a.png, b.pdf]: see these\n\n"
                                "Assistant: ok\n\n"
                                "Tool result: listing\n\n"
                                "Tool result (read_file): file text\n\n"
                                "system: note\n\n"));
    }

    // A row of 30,000 characters keeps its first and last 12,000 and names the 6000 dropped
    // between them. The 24,000 that remain are the same cap that chunk() counts with. Three
    // different letters show which part was cut.
    void longRowsKeepHeadAndTail()
    {
        const QString content = chars(12000, QLatin1Char('a')) + chars(6000, QLatin1Char('m')) + chars(12000, QLatin1Char('z'));
        const auto request = Compactor::buildRequestFor({row(MessageRole::User, content, 1)}, 200);
        QCOMPARE(*request[1].content, QStringLiteral("Transcript to summarise:\n\nUser: ") + chars(12000, QLatin1Char('a'))
                                          + QStringLiteral("\n[… 6000 chars omitted …]\n") + chars(12000, QLatin1Char('z'))
                                          + QStringLiteral("\n\n"));
    }

    // With parts and no rows, the request is the final one of a chunked compaction, which merges
    // the part summaries into one.
    void partsAreNumbered()
    {
        const auto request = Compactor::buildRequestFor({}, 300, {}, {QStringLiteral("one"), QStringLiteral("two")});
        QCOMPARE(*request[1].content, QStringLiteral("Transcript to summarise:\n\n[Summary of part 1 of 2]\none\n\n"
                                                     "[Summary of part 2 of 2]\ntwo\n\n"));
    }

    void writesSummaryAndMarks()
    {
        Store store;
        Message summary = row(MessageRole::Summary, Compactor::kSummaryLead + QStringLiteral("\nolder"), 0);
        QList<Message> rows{summary};
        rows += turns(3);
        rows[1].content = QStringLiteral("  see the file  ");
        store.add(rows);
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(store.db->insertAttachment(AttachmentPatch::insert(QStringLiteral("a1"), rows[1].id,
                                                                         QStringLiteral("file"), QStringLiteral("plan.txt"),
                                                                         QStringLiteral("text/plain"), 10,
                                                                         QStringLiteral("x.txt"), now)));
        // Read back from the store instead of using rows, so that both sides of the undo check
        // have been through the database.
        const QList<Message> before = store.messages();

        Scripted scripted;
        ChatUsage usage;
        usage.promptTokens = 900;
        usage.completionTokens = 120;
        scripted.answers = {SummaryResult{QStringLiteral("  the summary \n"), usage, std::nullopt}};
        Compactor compactor(store.db, scripted.function());
        // Keeping 2 of 3 turns leaves only turn 0, rows[1] and rows[2], to summarise. The size
        // limits are far above these rows, so one request is enough.
        const auto id = waitTask(compactor.compact(QStringLiteral("c1"), 20000, 2, 100000, 614, QStringLiteral("chosen")));
        QVERIFY(id);

        QCOMPARE(scripted.requests.size(), 1);
        QVERIFY(scripted.requests[0][1].content->contains(QStringLiteral("[Earlier summary]\nolder\n\n")));
        QVERIFY(scripted.requests[0][1].content->contains(QStringLiteral("User [attached: plan.txt]: see the file\n\n")));

        const QList<Message> after = store.messages();
        QCOMPARE(after.size(), before.size() + 1);
        const Message written = *std::find_if(after.begin(), after.end(), [&](const Message &m) { return m.id == *id; });
        QCOMPARE(written.role, MessageRole::Summary);
        // The summary shares seq 2 with this row, so seq alone does not order the two. The
        // position check further down requires the listing to put the summary second.
        QCOMPARE(written.seq, rows[2].seq); // the last summarised row
        QCOMPARE(written.content, Compactor::kSummaryLead + QStringLiteral("\nthe summary"));
        QCOMPARE(written.status, MessageStatus::Complete);
        QCOMPARE(written.model, std::optional<QString>(QStringLiteral("chosen")));
        QCOMPARE(written.promptTokens, std::optional<qint64>(900));
        QCOMPARE(written.completionTokens, std::optional<qint64>(120));
        QVERIFY(!written.compacted);
        // Listed right after the last summarised row.
        QCOMPARE(after.indexOf(written), after.indexOf(*std::find_if(after.begin(), after.end(), [&](const Message &m) {
                                             return m.id == rows[2].id;
                                         })) + 1);

        // The old summary is marked with the rows, because its text was fed into the new one. That
        // leaves a single active summary.
        const QStringList marked{summary.id, rows[1].id, rows[2].id};
        for (const Message &m : after) {
            QCOMPARE(m.compacted, marked.contains(m.id));
            QCOMPARE(m.compactedInto, marked.contains(m.id) ? std::optional<QString>(*id) : std::nullopt);
        }

        // Undo has to remove the summary and clear both the mark and the link on every row it
        // covered, so the list matches the one read before.
        waitTask(store.db->undoCompaction(*id));
        const QList<Message> undone = store.messages();
        QCOMPARE(undone.size(), before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            QCOMPARE(withoutWriteTime(undone[i]), withoutWriteTime(before[i]));
    }

    // The model name reported with the answer wins over the one asked for. Without usage in the
    // answer, the token columns stay empty and are not set to 0.
    void summaryModelFromTheServer()
    {
        Store store;
        store.add(turns(3));
        Scripted scripted;
        scripted.answers = {SummaryResult{QStringLiteral("s"), std::nullopt, QStringLiteral("served-model")}};
        Compactor compactor(store.db, scripted.function());
        const auto id = waitTask(compactor.compact(QStringLiteral("c1"), 20000, 1, 100000, 200, QStringLiteral("asked")));
        const QList<Message> after = store.messages();
        const Message written = *std::find_if(after.begin(), after.end(), [&](const Message &m) { return m.id == *id; });
        QCOMPARE(written.model, std::optional<QString>(QStringLiteral("served-model")));
        QCOMPARE(written.promptTokens, std::optional<qint64>());
    }

    void chunkedCompaction()
    {
        Store store;
        QList<Message> rows;
        qint64 seq = 0;
        for (int i = 0; i < 4; ++i) {
            // Each row has its own letter, a to d for questions and k to n for answers, so a
            // request shows which rows went into it.
            rows.append(row(MessageRole::User, chars(3000, QLatin1Char(char('a' + i))), ++seq));
            rows.append(row(MessageRole::Assistant, chars(3000, QLatin1Char(char('k' + i))), ++seq));
        }
        store.add(rows);
        Scripted scripted;
        // The second part comes back empty: the final request numbers only the others.
        scripted.answers = {SummaryResult{QStringLiteral(" part A "), {}, {}}, SummaryResult{QStringLiteral("  "), {}, {}},
                            SummaryResult{QStringLiteral("part C"), {}, {}}, SummaryResult{QStringLiteral("all"), {}, {}}};
        Compactor compactor(store.db, scripted.function());
        // A row is 750 tokens plus 8. Two make 1516 and three would make 2274, over the 2000 given
        // here, so the six rows to compact form three parts. With the final merge that is 4
        // requests.
        const auto id = waitTask(compactor.compact(QStringLiteral("c1"), 2000, 1, 100000, 200, std::nullopt));
        QVERIFY(id);
        QCOMPARE(scripted.requests.size(), 4);
        QVERIFY(scripted.requests[0][1].content->contains(chars(3000, QLatin1Char('a'))));
        QVERIFY(scripted.requests[0][1].content->contains(chars(3000, QLatin1Char('k'))));
        QVERIFY(!scripted.requests[0][1].content->contains(chars(3000, QLatin1Char('b'))));
        QCOMPARE(*scripted.requests[3][1].content,
                 QStringLiteral("Transcript to summarise:\n\n[Summary of part 1 of 2]\npart A\n\n"
                                "[Summary of part 2 of 2]\npart C\n\n"));
        int marked = 0;
        for (const Message &m : store.messages())
            marked += m.compacted ? 1 : 0;
        // Three of the four turns are marked, 2 rows each. The kept turn and the new summary are
        // not.
        QCOMPARE(marked, 6);
    }

    void failuresWriteNothing_data()
    {
        QTest::addColumn<bool>("empty");
        QTest::newRow("summarise fails") << false;
        QTest::newRow("empty summary") << true;
    }

    void failuresWriteNothing()
    {
        QFETCH(bool, empty);
        Store store;
        store.add(turns(4));
        const QList<Message> before = store.messages();
        Scripted scripted;
        // Text that is only white space counts as empty once trimmed. In the other case the list
        // stays empty and the summarise function throws.
        if (empty)
            scripted.answers = {SummaryResult{QStringLiteral(" \n "), {}, {}}};
        Compactor compactor(store.db, scripted.function());
        try {
            (void)waitTask(compactor.compact(QStringLiteral("c1"), 20000, 1, 100000, 200, std::nullopt));
            QFAIL("the compaction must fail");
        } catch (const CompactionFailure &e) {
            // Each handler checks the flag, so an error of the wrong kind fails the test as well.
            // An error from the summarise function must arrive with its own message, not wrapped
            // in a CompactionFailure.
            QVERIFY(empty);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("The model returned an empty summary."));
        } catch (const std::runtime_error &e) {
            QVERIFY(!empty);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("no answer scripted"));
        }
        // Whole rows are compared, write time included, so even a mark that was set and taken back
        // would show.
        QCOMPARE(store.messages(), before);
    }

    // With fewer turns than keepTurns there is no plan to carry out: compact() returns no id and
    // the model is not asked.
    void nothingToCompact()
    {
        Store store;
        store.add(turns(2));
        Scripted scripted;
        Compactor compactor(store.db, scripted.function());
        QCOMPARE(waitTask(compactor.compact(QStringLiteral("c1"), 20000, 6, 100000, 200, std::nullopt)), std::nullopt);
        QVERIFY(scripted.requests.isEmpty());
    }

    // Rows written while the summary is made were not in the plan and stay active.
    void laterRowsStayActive()
    {
        Store store;
        store.add(turns(3));
        Scripted scripted;
        scripted.answers = {SummaryResult{QStringLiteral("s"), {}, {}}};
        // Seq 1 lies inside the summarised range, 1 to 4, so rows have to be marked by being in
        // the plan and not by their number.
        const Message late = row(MessageRole::User, QStringLiteral("late"), 1);
        scripted.during = [&] { (void)store.db->insertMessage(companionOf(late)); };
        Compactor compactor(store.db, scripted.function());
        QVERIFY(waitTask(compactor.compact(QStringLiteral("c1"), 20000, 1, 100000, 200, std::nullopt)));
        for (const Message &m : store.messages()) {
            if (m.id == late.id)
                QVERIFY(!m.compacted);
        }
    }
};

// The class is declared in this .cpp, so the moc output is included after it. A core application
// without a GUI is enough here.
QTEST_GUILESS_MAIN(TestCompactor)
#include "tst_compactor.moc"
