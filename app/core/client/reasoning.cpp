/*
 * Splits streamed text into content and reasoning, keeping its place between calls in m_inThink
 * and m_pending. feed() gives out what cannot belong to a tag, and flush() has to follow the last
 * piece to give out the rest.
 */
#include "core/client/reasoning.h"

namespace kv {

std::pair<QString, QString> ThinkTagSplitter::feed(const QString &text)
{
    // Most pieces hold no tag and nothing is held back: hand the text on as it is, without copying.
    if (m_pending.isEmpty() && !text.contains(QLatin1Char('<')))
        return m_inThink ? std::pair{QString(), text} : std::pair{text, QString()};
    m_pending += text;
    QString content;
    QString reasoning;
    for (;;) {
        if (m_pending.isEmpty())
            return {content, reasoning};
        const QString &tag = m_inThink ? closeTag : openTag;
        const qsizetype at = m_pending.indexOf(tag);
        if (at < 0)
            break;
        (m_inThink ? reasoning : content) += QStringView(m_pending).first(at);
        m_pending.remove(0, at + tag.size());
        m_inThink = !m_inThink;
    }
    const QString &tag = m_inThink ? closeTag : openTag;
    qsizetype held = 0;
    // Looks for the longest end of the text that could begin the tag. For "ab<th" outside a tag, k
    // falls from 5 to 3, where "<th" matches, so "ab" goes out and "<th" waits.
    for (qsizetype k = std::min(tag.size() - 1, m_pending.size()); k > 0; --k) {
        if (QStringView(m_pending).last(k) == QStringView(tag).first(k)) {
            held = k;
            break;
        }
    }
    (m_inThink ? reasoning : content) += QStringView(m_pending).first(m_pending.size() - held);
    m_pending = m_pending.last(held);
    return {content, reasoning};
}

std::pair<QString, QString> ThinkTagSplitter::flush()
{
    // m_inThink keeps its value, so a new stream needs a new splitter.
    QString rest = std::exchange(m_pending, QString());
    if (m_inThink)
        return {QString(), rest};
    return {rest, QString()};
}

} // namespace kv
