/*
 * Turns source code into runs of token classes, using a script engine on a low-priority worker
 * thread. A request is keyed by its code and language and run on the worker by highlightSpans,
 * which expands tabs, asks the thread's engine for HTML and parses it back into text and runs. The
 * result is then posted to the highlighter's own thread, where store caches it and announces the
 * key. The cache, eviction order and queued set are touched only on that thread, so they need no
 * lock; the worker shares nothing with it but the copied strings of a job.
 */
#include "features/chat/transcript/syntax_highlighter.h"
#include "core/platform/free_heap.h"
#include "core/platform/module_loader.h"
#include "features/chat/transcript/highlight_script.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QThreadStorage>

#include <memory>
#include <mutex>

namespace kv {

namespace {

// The limit counts the UTF-16 units of the cached texts, 4,194,304 of them, and leaves the runs
// and their class names out.
constexpr qint64 kCacheChars = 4 * 1024 * 1024;

// Keys must be lower case, since resolveLanguage lowers what was written before it looks here. A
// name that is not listed passes through unchanged, so only other spellings need an entry.
const QHash<QString, QString> &aliasTable()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        auto add = [&t](std::initializer_list<const char *> written, const char *name) {
            for (auto w : written)
                t.insert(QString::fromUtf8(w), QString::fromUtf8(name));
        };
        add({"js", "jsx", "mjs"}, "javascript");
        add({"ts", "tsx"}, "typescript");
        add({"py", "py3"}, "python");
        add({"sh", "zsh", "shell", "console"}, "bash");
        add({"yml"}, "yaml");
        add({"c#", "csharp"}, "cs");
        add({"c++", "cc", "hpp", "h"}, "cpp");
        add({"rs"}, "rust");
        add({"kt", "kts"}, "kotlin");
        add({"rb"}, "ruby");
        add({"golang"}, "go");
        add({"html", "htm", "svg", "xhtml", "plist"}, "xml");
        add({"objc", "objective-c", "m"}, "objectivec");
        add({"ps1", "pwsh"}, "powershell");
        add({"md"}, "markdown");
        add({"docker"}, "dockerfile");
        add({"text", "txt", "plain"}, "plaintext");
        return t;
    }();
    return table;
}

// An unreadable script gives an empty array. threadEngine then goes without an engine, and
// highlighterLanguages finds no names.
QByteArray readScript()
{
    QFile f(highlighterScriptPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

struct ThreadEngine {
    std::unique_ptr<HighlightScript> script; // none when the script or its engine could not be had
};

// QThreadStorage owns the stored pointer: it is deleted when its thread ends or when another
// value, null included, is set in that thread.
QThreadStorage<ThreadEngine *> g_engines;
SyntaxHighlighter *g_highlighter = nullptr;

// The entry is stored before anything can fail, so a missing script or library is remembered as an
// entry without a script. Later calls in that thread return it at once rather than read the disk
// again, until releaseMemory clears the worker's entry.
ThreadEngine *threadEngine()
{
    if (g_engines.hasLocalData())
        return g_engines.localData();
    auto *e = new ThreadEngine;
    g_engines.setLocalData(e);
    const QByteArray script = readScript();
    if (script.isEmpty())
        return e;
    const ModuleEntry create = loadModuleEntry(kHighlightScriptModule, kHighlightScriptEntry);
    if (!create.address) {
        // Code then shows unhighlighted, as when the script is missing.
        static std::once_flag reported;
        // Each thread makes its own attempt to load, but the warning is printed once per process.
        std::call_once(reported, [&create] {
            qWarning("the script engine library could not be loaded: %s", qPrintable(create.error));
        });
        return e;
    }
    e->script.reset(reinterpret_cast<HighlightScriptCreate *>(create.address)(QString::fromUtf8(script),
                                                                             highlighterScriptPath()));
    // Compiling the bundle went through megabytes of scratch memory, freed by now.
    returnFreedHeap();
    return e;
}

// A tab becomes four spaces whatever its column: "a\tbc" turns into "a", four spaces and "bc". Run
// positions count in this longer text, not in the code passed in.
QString expandTabs(const QString &code)
{
    QString s = code;
    s.replace(QLatin1Char('\t'), QStringLiteral("    "));
    return s;
}

} // namespace

QString highlighterScriptPath()
{
    return QStringLiteral("/usr/share/javascript/highlight.js/highlight.js");
}

// The script is read and searched once per process. If it cannot be read on the first call, the
// list stays empty from then on and resolveLanguage finds nothing.
const QStringList &highlighterLanguages()
{
    static const QStringList names = [] {
        QStringList out;
        const QString text = QString::fromUtf8(readScript());
        static const QRegularExpression re(QStringLiteral(R"(registerLanguage\('([A-Za-z0-9_+-]+)')"));
        for (auto it = re.globalMatch(text); it.hasNext();)
            out << it.next().captured(1);
        return out;
    }();
    return names;
}

// Trims and lowers, maps aliases, then checks the registered names: " JSX " becomes "jsx", then
// "javascript", which is returned only if the script registers it. An alias is therefore no
// promise that the language exists.
std::optional<QString> resolveLanguage(const QString &written)
{
    const QString key = written.trimmed().toLower();
    if (key.isEmpty())
        return std::nullopt;
    const QString name = aliasTable().value(key, key);
    static const QSet<QString> known(highlighterLanguages().cbegin(), highlighterLanguages().cend());
    if (!known.contains(name))
        return std::nullopt;
    return name;
}

// Walks the HTML once, collecting plain text and a stack of the open spans. For `<span
// class="hljs-keyword">if</span> x` the text is "if x", with run 0 to 2 under "keyword" and a run
// of length 2 at position 2 with no class.
HighlightResult parseHighlightHtml(const QString &html)
{
    HighlightResult out;
    QStringList stack;
    QString text;
    int runStart = 0;
    auto flush = [&] {
        if (text.size() > runStart)
            out.runs.append(HighlightRun{runStart, int(text.size()) - runStart, stack});
        runStart = int(text.size());
    };
    const int n = int(html.size());
    for (int i = 0; i < n;) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            const int close = html.indexOf(QLatin1Char('>'), i);
            // An unclosed tag ends the parse and drops the rest. highlightSpans notices the
            // shorter text and falls back to plain code.
            if (close < 0)
                break;
            const QStringView tag = QStringView(html).mid(i + 1, close - i - 1);
            // The run must be closed before the stack changes, because it takes the classes in
            // force while its text was read.
            flush();
            if (tag.startsWith(QLatin1String("/span"))) {
                if (!stack.isEmpty())
                    stack.removeLast();
            } else if (tag.startsWith(QLatin1String("span"))) {
                const int q = tag.indexOf(QLatin1String("class=\""));
                QString cls;
                if (q >= 0) {
                    const int end = tag.indexOf(QLatin1Char('"'), q + 7);
                    cls = tag.mid(q + 7, end - q - 7).toString();
                }
                if (cls.startsWith(QLatin1String("hljs-")))
                    cls = cls.mid(5);
                // A span without a class is pushed too, as an empty name, so that its closing tag
                // removes this entry and not its parent's.
                stack.append(cls);
            }
            i = close + 1;
        } else if (c == QLatin1Char('&')) {
            const int semi = html.indexOf(QLatin1Char(';'), i);
            const QStringView ent = semi > i ? QStringView(html).mid(i + 1, semi - i - 1) : QStringView();
            QChar decoded;
            if (ent == QLatin1String("amp"))
                decoded = QLatin1Char('&');
            else if (ent == QLatin1String("lt"))
                decoded = QLatin1Char('<');
            else if (ent == QLatin1String("gt"))
                decoded = QLatin1Char('>');
            else if (ent == QLatin1String("quot"))
                decoded = QLatin1Char('"');
            else if (ent == QLatin1String("#x27") || ent == QLatin1String("#39"))
                decoded = QLatin1Char('\'');
            // An entity that is not in the list keeps its ampersand as text, and reading goes on
            // with the next character, so "&copy;" comes out unchanged.
            if (decoded.isNull()) {
                text.append(c);
                ++i;
            } else {
                text.append(decoded);
                i = semi + 1;
            }
        } else {
            text.append(c);
            ++i;
        }
    }
    flush();
    out.text = text;
    return out;
}

// With no engine, no HTML or a text that differs from the input, the result is the expanded code
// as one run without classes, so callers always get something to show.
HighlightResult highlightSpans(const QString &code, const QString &language)
{
    const QString expanded = expandTabs(code);
    ThreadEngine *e = threadEngine();
    const std::optional<QString> html = e->script ? e->script->html(language, expanded) : std::nullopt;
    if (!html)
        return HighlightResult{expanded, {HighlightRun{0, int(expanded.size()), {}}}};
    HighlightResult parsed = parseHighlightHtml(*html);
    if (parsed.text != expanded) // never show text the highlighter changed
        return HighlightResult{expanded, {HighlightRun{0, int(expanded.size()), {}}}};
    return parsed;
}

QList<QTextLayout::FormatRange> formatRanges(const HighlightResult &result, const CodePalette &palette)
{
    QList<QTextLayout::FormatRange> out;
    out.reserve(result.runs.size());
    for (const HighlightRun &run : result.runs) {
        QTextCharFormat f;
        bool styled = false;
        // Classes are applied outermost first to the same format, so an inner class is applied
        // last. Classes the palette lacks are skipped, and a run with none it knows gets no range.
        for (const QString &cls : run.classes) {
            const auto it = palette.constFind(cls);
            if (it != palette.constEnd()) {
                it->applyTo(f);
                styled = true;
            }
        }
        if (styled)
            out.append(QTextLayout::FormatRange{run.start, run.length, f});
    }
    return out;
}

// The highlighter belongs to the thread that calls this first, and that thread's event loop must
// run for results to arrive.
SyntaxHighlighter &SyntaxHighlighter::instance()
{
    if (!g_highlighter) {
        g_highlighter = new SyntaxHighlighter;
        // Stop the worker while the application object still exists.
        qAddPostRoutine([] {
            delete g_highlighter;
            g_highlighter = nullptr;
        });
    }
    return *g_highlighter;
}

quint64 SyntaxHighlighter::keyOf(const QString &code, const QString &language)
{
    const size_t a = qHash(code, 0x9e3779b9u);
    const size_t b = qHash(language, 0x85ebca6bu);
    // The length goes into the top 16 bits, so 3 characters add 3 << 48. The cache compares this
    // key alone, never the code itself.
    return quint64(a) ^ (quint64(b) * 0x100000001b3ull) ^ (quint64(code.size()) << 48);
}

SyntaxHighlighter::SyntaxHighlighter()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("kv-highlighter"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    // The worker has to be deleted in its own thread, and a thread carries out pending deferred
    // deletes as it finishes.
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::LowPriority);
}

SyntaxHighlighter::~SyntaxHighlighter()
{
    m_thread->quit();
    // A job already running is completed before the wait ends; only then may the thread object go.
    m_thread->wait();
    delete m_thread;
}

std::optional<HighlightResult> SyntaxHighlighter::cached(quint64 key) const
{
    const auto it = m_cache.constFind(key);
    if (it == m_cache.constEnd())
        return std::nullopt;
    return *it;
}

void SyntaxHighlighter::request(const QString &code, const QString &language)
{
    const quint64 key = keyOf(code, language);
    // A cached key emits no signal, so callers must look in cached() first. A key already queued
    // is answered by the one signal its first request brings.
    if (m_cache.contains(key) || m_queued.contains(key))
        return;
    m_queued.insert(key);
    // The worker stops before the highlighter goes (see the destructor), and a result still
    // queued for it is dropped with it.
    auto job = [this, key, code, language] {
        HighlightResult result = highlightSpans(code, language);
        auto deliver = [this, key, result = std::move(result)]() mutable { store(key, std::move(result)); };
        QMetaObject::invokeMethod(this, std::move(deliver), Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(m_worker, std::move(job), Qt::QueuedConnection);
}

void SyntaxHighlighter::store(quint64 key, HighlightResult result)
{
    m_queued.remove(key);
    m_cachedChars += result.text.size();
    m_cache.insert(key, std::move(result));
    m_order.append(key);
    // Eviction goes by age of storing, not by last use, and spares the newest result even when it
    // alone is over the limit. With 3,000,000 characters held in one entry, storing 2,000,000 more
    // drops that entry and leaves 2,000,000.
    while (m_cachedChars > kCacheChars && m_order.size() > 1) {
        const quint64 old = m_order.takeFirst();
        m_cachedChars -= m_cache.value(old).text.size();
        m_cache.remove(old);
    }
    // Emitted last, so a slot finds the result through cached() and the key no longer counts as
    // queued.
    Q_EMIT highlighted(key);
}

void SyntaxHighlighter::releaseMemory()
{
    if (!g_highlighter)
        return;
    // The queued set is left alone: those jobs still run and deliver, and clearing it would let
    // the same code be queued twice.
    SyntaxHighlighter &h = *g_highlighter;
    h.m_cache.clear();
    h.m_cache.squeeze();
    h.m_order.clear();
    h.m_cachedChars = 0;
    // The engine belongs to the worker's thread: it is deleted there, after the queued requests.
    QMetaObject::invokeMethod(h.m_worker, [] {
        // Setting null deletes the engine and makes hasLocalData false, so the next job loads it
        // again.
        g_engines.setLocalData(nullptr);
        returnFreedHeap();
        // Running the bundle went deep into the worker's stack.
        returnUnusedStack();
    }, Qt::QueuedConnection);
}

// The marker runs after the jobs queued before it, and by then each has posted its result to this
// object. Sending those posted calls here runs store before returning. Call it on the
// highlighter's own thread; on the worker it would wait for itself.
void SyntaxHighlighter::waitForIdle()
{
    QSemaphore done;
    auto mark = [&done] { done.release(); };
    QMetaObject::invokeMethod(m_worker, mark, Qt::QueuedConnection);
    done.acquire();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace kv
