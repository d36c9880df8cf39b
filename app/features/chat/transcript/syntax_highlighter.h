#pragma once
#include "kv_export.h"
#include "features/chat/transcript/code_palette.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTextLayout>

#include <optional>

class QThread;

namespace kv {

// A stretch of highlighted code and the token classes around it, outermost first.
struct KV_APP_EXPORT HighlightRun {
    int start = 0;
    int length = 0;
    QStringList classes;
    bool operator==(const HighlightRun &) const = default;
};

// Runs over the code with every tab turned into four spaces.
struct KV_APP_EXPORT HighlightResult {
    QString text;
    QList<HighlightRun> runs;
};

// Highlighter name for a language as a model wrote it, or none when the highlighter lacks it.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> resolveLanguage(const QString &written);
// Languages the bundled highlighter registers, read from its script without running it.
[[nodiscard]] KV_APP_EXPORT const QStringList &highlighterLanguages();
[[nodiscard]] KV_APP_EXPORT QString highlighterScriptPath();

// Highlights in this thread's script engine (loaded on first use; slow the first time).
[[nodiscard]] KV_APP_EXPORT HighlightResult highlightSpans(const QString &code, const QString &language);
// Parses the highlighter's HTML output (spans and entities) into runs.
[[nodiscard]] KV_APP_EXPORT HighlightResult parseHighlightHtml(const QString &html);
// Character formats of the runs under `base` merged with the palette's root.
[[nodiscard]] KV_APP_EXPORT QList<QTextLayout::FormatRange> formatRanges(const HighlightResult &result,
                                                                       const CodePalette &palette);

// Process-wide highlighting off the UI thread, with results kept by content.
class KV_APP_EXPORT SyntaxHighlighter : public QObject {
    Q_OBJECT
public:
    static SyntaxHighlighter &instance();
    [[nodiscard]] static quint64 keyOf(const QString &code, const QString &language);

    [[nodiscard]] std::optional<HighlightResult> cached(quint64 key) const;
    // Queues work unless the result is cached or already queued; `highlighted` follows.
    void request(const QString &code, const QString &language);
    // Blocks until everything queued so far is done (tests and benchmarks).
    void waitForIdle();
    // Drops the results and the worker's script engine (built again by the next request). Does
    // nothing when no highlighter was made.
    static void releaseMemory();

    ~SyntaxHighlighter() override;

Q_SIGNALS:
    void highlighted(quint64 key);

private:
    SyntaxHighlighter();
    void store(quint64 key, HighlightResult result);

    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    QHash<quint64, HighlightResult> m_cache;
    QList<quint64> m_order; // oldest first, for eviction
    QSet<quint64> m_queued;
    qint64 m_cachedChars = 0;
};

} // namespace kv
