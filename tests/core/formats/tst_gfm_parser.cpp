/*
 * Parses short GFM samples with parseGfm and counts nodes by type name in the returned tree, first
 * on the main thread, then from four threads at once. A parse that ran without an extension shows
 * up as a missing node, since its markup would stay plain text.
 */
#include "core/formats/gfm_parser.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace kv;

namespace {

// Nodes of the tree whose type is `type` ("strikethrough", "table", ...).
int countNodes(cmark_node *root, const char *type)
{
    int found = 0;
    cmark_iter *it = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        // The iterator reports a container on entering and again on leaving; counting the first
        // alone gives one per node.
        if (ev == CMARK_EVENT_ENTER && qstrcmp(cmark_node_get_type_string(cmark_iter_get_node(it)), type) == 0)
            ++found;
    }
    cmark_iter_free(it);
    return found;
}

} // namespace

class TestGfmParser : public QObject {
    Q_OBJECT

private slots:
    void extensionsAreOn()
    {
        // One strikethrough sits in the paragraph and one in a table cell, hence 2; the bare www
        // address must become the link.
        const GfmNode root = parseGfm("a ~~b~~ c www.example.com\n\n| x | y |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n");
        QCOMPARE(countNodes(root.get(), "strikethrough"), 2);
        QCOMPARE(countNodes(root.get(), "table"), 1);
        QCOMPARE(countNodes(root.get(), "link"), 1);
        QCOMPARE(countNodes(root.get(), "tasklist"), 1);
    }

    // The chat and the document writers parse on different threads at once; none of them may lose its
    // strikethrough to another parse finishing meanwhile.
    void parsesOnSeveralThreadsKeepTheirExtensions()
    {
        QByteArray markdown;
        for (int i = 0; i < 40; ++i)
            markdown += "Some ~~struck~~ words and *more* words.\n\n";
        std::atomic<int> lost = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // A QCOMPARE in here would merely return from the lambda, so the workers count into
            // the atomic and the main thread compares after the joins.
            threads.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    const GfmNode root = parseGfm(markdown);
                    if (countNodes(root.get(), "strikethrough") != 40)
                        ++lost;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(lost.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestGfmParser)
#include "tst_gfm_parser.moc"
