// Readable text of a 4 MiB page: ReadableText::fromHtml beside gumbo's bare parse (and free) of the
// same bytes, and beside a hostile 4 MiB page of unclosed nested <div> (whose bare parse takes gumbo
// minutes). Both ratios are printed at the end.
#include "tools/readable_text.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {

// Each benchmark adds up its iterations here and then divides by their number, so main finds mean
// seconds per iteration. A value still at 0 tells main that the benchmark did not run.
double g_parseSeconds = 0;
double g_readableSeconds = 0;
double g_nestedSeconds = 0;

// A news-like page: head with scripts and styles, navigation, a main column of articles with
// paragraphs, inline markup, links, lists, tables and code, and a footer, repeated to 4 MiB.
const QByteArray &page()
{
    // Built once, on the first call, and kept until exit. The parse and fromHtml are therefore
    // measured on the same content, and the reference returned stays valid.
    static const QByteArray bytes = [] {
        QByteArray html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Daily report — "
                          "über alles</title><style>body{font:14px sans-serif}.x{color:red}</style>"
                          "<script>window.dataLayer=[];function t(){return 1}</script></head><body>"
                          "<header><a href=\"/\">Home</a></header><nav><ul><li><a href=\"/a\">A</a></li>"
                          "<li><a href=\"/b\">B</a></li></ul></nav><main>";
        const QByteArray footer = "</main><footer><p>© Example</p></footer></body></html>";
        int i = 0;
        // The footer is counted before it is appended, so the finished page is at least 4 MiB and
        // exceeds that by less than one article.
        while (html.size() + footer.size() < 4 * 1024 * 1024) {
            // The running number goes into the heading, a link, a table cell and a script, so no
            // two articles are identical.
            const QByteArray n = QByteArray::number(i++);
            html += "<article><h2>Story " + n + "</h2><p class=\"lead\">Today&nbsp;the <b>committee</b> met to "
                    "discuss <a href=\"https://example.org/story/" + n + "\">the plans</a> for the <i>next</i> "
                    "quarter, café owners said.   It was   long.</p>\n<p>Second paragraph with "
                    "<span aria-hidden=\"true\">★</span><em>emphasis</em>, a <code>snippet()</code> and a "
                    "<a href=\"/relative\">relative link</a>.</p><ul><li>First point</li><li>Second point "
                    "<a href=\"https://example.org/\">https://example.org/</a></li></ul><table><tr><th>Key</th>"
                    "<th>Value</th></tr><tr><td>rate</td><td>" + n + "%</td></tr></table><pre>\n  code line 1\n"
                    "    code line 2\n</pre><aside>Advert</aside><form><input name=\"q\"><button>Go</button>"
                    "</form><div hidden>secret</div><script>track(" + n + ")</script></article>\n";
        }
        return html + footer;
    }();
    return bytes;
}

void BM_GumboParse(benchmark::State &state)
{
    // Fetched before the loop, so that building the page on first use stays out of the timing.
    const QByteArray &bytes = page();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        // Gumbo reads UTF-8 bytes in place and its tree points back into them, so the buffer has
        // to outlive the output.
        GumboOutput *output = gumbo_parse_with_options(&kGumboDefaultOptions, bytes.constData(), size_t(bytes.size()));
        benchmark::DoNotOptimize(output->root);
        // Freeing the tree is part of the measured time. It takes the same options as the parse
        // because they carry the allocator.
        gumbo_destroy_output(&kGumboDefaultOptions, output);
        g_parseSeconds += t.nsecsElapsed() / 1e9;
    }
    g_parseSeconds /= double(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_ReadableTextFromHtml(benchmark::State &state)
{
    // The conversion to UTF-16 happens once, outside the timing, so only fromHtml itself is
    // measured.
    const QString html = QString::fromUtf8(page());
    qsizetype chars = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QString text = kv::ReadableText::fromHtml(html);
        chars = text.size();
        benchmark::DoNotOptimize(text.constData());
        g_readableSeconds += t.nsecsElapsed() / 1e9;
    }
    g_readableSeconds /= double(state.iterations());
    // The rate is based on the page's UTF-8 size, not on the QString's length, so it can be set
    // beside the bare parse's rate.
    state.SetBytesProcessed(state.iterations() * page().size());
    state.counters["text_chars"] = double(chars);
}

void BM_ReadableTextNested(benchmark::State &state)
{
    // "<div>" is 5 characters, so 4,194,304 / 5 gives 838,860 copies, or 4,194,300 characters. The
    // 10 of the leading paragraph bring the page to 4,194,310, just over 4 Mi characters.
    const QString html = QStringLiteral("<p>Top</p>") + QStringLiteral("<div>").repeated(4 * 1024 * 1024 / 5);
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QString text = kv::ReadableText::fromHtml(html);
        benchmark::DoNotOptimize(text.constData());
        g_nestedSeconds += t.nsecsElapsed() / 1e9;
    }
    g_nestedSeconds /= double(state.iterations());
}

// A fixed count stops the library from choosing its own number of iterations, so each mean rests
// on five passes.
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadableTextFromHtml)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadableTextNested)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With a benchmark filter on the command line the parse may not have run; the check then drops
    // this line instead of dividing by zero.
    if (g_parseSeconds > 0)
        std::printf("fromHtml / gumbo parse: %.2fx (%.1f ms vs %.1f ms for %.1f MiB; target within 2x)\n",
                    g_readableSeconds / g_parseSeconds, g_readableSeconds * 1000, g_parseSeconds * 1000,
                    double(page().size()) / (1024.0 * 1024.0));
    // Both figures come from fromHtml, so this ratio shows what deep nesting costs compared with
    // an ordinary page of about the same size.
    if (g_readableSeconds > 0 && g_nestedSeconds > 0)
        std::printf("nested 4 MiB page / ordinary 4 MiB page: %.2fx (%.1f ms vs %.1f ms; target within 2x)\n",
                    g_nestedSeconds / g_readableSeconds, g_nestedSeconds * 1000, g_readableSeconds * 1000);
    return 0;
}
