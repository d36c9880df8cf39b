/*
 * Runs several regular expression searches that backtrack heavily and checks that the window keeps
 * ticking and painting meanwhile. Each search goes through the shared ToolRegistry in its own
 * coroutine, while a timer counts ticks and asks the view to repaint. The first search to finish
 * copies both counters into the shared Progress, and the test compares that snapshot with the
 * values taken just before the searches began.
 */
#include "temp_dir.h"
#include "test_env.h"
#include "tools/project/read_tools.h"
#include "tools/tool_registry.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

using namespace kv;
using kv::test::TempDir;

namespace {

// Paints a large image smoothly scaled, as a chat with a picture does: Qt splits that scaling
// over the global thread pool and waits for it inside the paint.
class ScalingView : public QWidget {
public:
    ScalingView() : m_image(1600, 1600, QImage::Format_ARGB32_Premultiplied)
    {
        QPainter p(&m_image);
        for (int i = 0; i < 1600; i += 40)
            p.fillRect(i, 0, 20, 1600, QColor::fromHsv(i % 360, 200, 220));
    }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // At 800x800 the 1600x1600 image really has to be scaled; in a view of the image's own
        // size scaled() would return it as it is and leave the pool unused.
        p.drawImage(0, 0, m_image.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // Counted after the scaling, so a paint still waiting for a pool thread doesn't count.
        ++paints;
    }

private:
    QImage m_image;
};

struct Progress {
    int finished = 0;
    int paintsAtFirstAnswer = -1;
    int ticksAtFirstAnswer = -1;
    std::vector<ToolResult> results;
};

// The parameters are taken by value so that the suspended coroutine owns them; the QPointer turns
// null if the view is destroyed first.
QCoro::Task<> searchOnce(std::shared_ptr<ToolRegistry> registry, ToolCall call, std::shared_ptr<Progress> progress,
                         std::shared_ptr<int> ticks, QPointer<ScalingView> view)
{
    ToolResult result = co_await registry->dispatch(std::move(call), ToolContext{});
    // The increment yields the old count, so only the first search to finish sees 0 and takes the
    // snapshot.
    if (progress->finished++ == 0) {
        progress->ticksAtFirstAnswer = *ticks;
        progress->paintsAtFirstAnswer = view ? view->paints : -1;
    }
    progress->results.push_back(std::move(result));
}

} // namespace

class TestSearchFilesGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kv::test::isolateHome(); }

    // Enough runaway searches to fill the global pool, were they placed there: the event loop and the
    // painting must go on while they run, and each answers with every line counted as too complex.
    void runawayExpressionsLeaveTheWindowPainting()
    {
        TempDir dir;
        QByteArray lines;
        // The 28 letters can be split into groups in 2^27 ways, about 134 million, and the closing
        // "!" makes each split fail.
        for (int i = 0; i < 3000; ++i)
            lines += QByteArray(28, 'a') + "!\n";
        dir.write("src/input.txt", lines);
        auto registry = std::make_shared<ToolRegistry>(
            std::vector<std::shared_ptr<Tool>>{std::make_shared<SearchFilesTool>(ProjectRoot(dir.path()))});

        ScalingView view;
        view.resize(800, 800);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto ticks = std::make_shared<int>(0);
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, &view, [&view, ticks] {
            ++*ticks;
            // update() only queues a paint and merges with one already pending, so paints can lag
            // behind ticks; hence the lower bound of 5 against 10.
            view.update();
        });
        timer.start();

        const int searches = std::max(QThreadPool::globalInstance()->maxThreadCount(), 2);
        auto progress = std::make_shared<Progress>();
        const int paintsBefore = view.paints;
        const int ticksBefore = *ticks;
        std::vector<QCoro::Task<>> running;
        for (int i = 0; i < searches; ++i) {
            const ToolCall call{QStringLiteral("s%1").arg(i), QStringLiteral("search_files"),
                                QStringLiteral(R"({"query":"(a+)+$","regex":true})")};
            running.push_back(searchOnce(registry, call, progress, ticks, &view));
        }
        // The macro runs the event loop between its checks, which lets the timer and the paints go
        // on.
        QTRY_VERIFY_WITH_TIMEOUT(progress->finished == searches, 180000);

        QVERIFY2(progress->ticksAtFirstAnswer - ticksBefore >= 10,
                 qPrintable(QStringLiteral("timer fired %1 times").arg(progress->ticksAtFirstAnswer - ticksBefore)));
        QVERIFY2(progress->paintsAtFirstAnswer - paintsBefore >= 5,
                 qPrintable(QStringLiteral("painted %1 times").arg(progress->paintsAtFirstAnswer - paintsBefore)));
        for (const ToolResult &r : progress->results) {
            QVERIFY(!r.isError);
            QVERIFY(!r.meta.timedOut);
            QCOMPARE(r.content, QStringLiteral("No matches for \"(a+)+$\" in 1 files.\n3000 lines skipped: too complex "
                                               "for this expression (counted as not matching)."));
        }
    }
};

QTEST_MAIN(TestSearchFilesGui)
#include "tst_search_files_gui.moc"
