#include "data/app_database.h"

#include <QRegularExpression>

namespace kv {

namespace {

struct Candidate {
    qint64 rowid;
    QString conversationId;
    QString title;
};

// The best-ranked row of each chat is chosen before the 300-row limit, so one busy chat cannot
// push the others out. Rows are walked best first and their conversation looked up only until
// 300 chats are found; snippets are made only for the rows that are delivered.
// Ranking scores every match it orders. A term found in nearly every message ranks only its
// newest rows; a term with fewer matches is ranked over all of them, as before.
constexpr int kRankedRows = 3000;

QList<SearchHit> search(DbContext &ctx, const QString &query)
{
    qint64 floor = 0;
    {
        SqlStatement newest(ctx.connection(), QStringLiteral("SELECT rowid FROM search_index WHERE search_index MATCH ? "
                                                             "ORDER BY rowid DESC LIMIT 1 OFFSET ?"));
        newest.bind(1, query);
        newest.bind(2, qint64(kRankedRows - 1));
        if (newest.step())
            floor = newest.integer(0);
    }
    SqlStatement ranked(ctx.connection(), QStringLiteral("SELECT rowid FROM search_index WHERE search_index MATCH ? "
                                                         "AND rowid >= ? ORDER BY rank"));
    ranked.bind(1, query);
    ranked.bind(2, floor);
    SqlStatement owner(ctx.connection(), QStringLiteral("SELECT conversation_id FROM search_index WHERE rowid = ?"));
    SqlStatement chat(ctx.connection(), QStringLiteral("SELECT title FROM conversations WHERE id = ?1 AND "
                                                       "(?2 = '' OR profile_id = ?3) AND kind = ?4"));
    QList<Candidate> chats;
    QSet<QString> seen;
    while (chats.size() < 300 && ranked.step()) {
        const qint64 rowid = ranked.integer(0);
        owner.bind(1, rowid);
        const QString conversation = owner.step() ? owner.text(0) : QString();
        owner.reset();
        if (conversation.isEmpty() || seen.contains(conversation))
            continue;
        seen.insert(conversation);
        // Chats of every profile; agent conversations never show.
        chat.bind(1, conversation);
        chat.bind(2, QString()); // every profile
        chat.bind(3, QString());
        chat.bind(4, QStringLiteral("chat"));
        if (chat.step())
            chats.append(Candidate{rowid, conversation, chat.text(0)});
        chat.reset();
    }
    if (chats.isEmpty())
        return {};

    // Snippets in one pass over the matches, made only for the chosen rows. Index rowids are
    // odd for titles and even for messages.
    QHash<qint64, QString> snippets;
    {
        SqlValues binds(size_t(chats.size()) + 2, SqlValue(query));
        for (qsizetype i = 0; i < chats.size(); ++i)
            binds[size_t(i)] = chats[i].rowid;
        binds.back() = floor;
        SqlStatement st(ctx.connection(),
                        QStringLiteral("SELECT rowid, snip FROM (SELECT rowid, CASE WHEN rowid IN (%1) THEN "
                                       "snippet(search_index, 3, '\x01', '\x02', '\u2026', 14) END AS snip "
                                       "FROM search_index WHERE search_index MATCH ? AND rowid >= ?) WHERE snip IS NOT NULL")
                            .arg(placeholders(chats.size())));
        st.bindAll(binds);
        while (st.step())
            snippets.insert(st.integer(0), st.text(1));
    }
    QList<SearchHit> hits;
    hits.reserve(chats.size());
    for (const Candidate &c : chats) {
        hits.append(SearchHit{c.conversationId, c.title, c.rowid % 2 == 1, snippets.value(c.rowid)});
    }
    return hits;
}

} // namespace

QString AppDatabase::ftsQuery(const QString &input)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QStringList phrases;
    for (QString piece : input.split(whitespace, Qt::SkipEmptyParts)) {
        piece.remove(QLatin1Char('"'));
        piece = piece.trimmed();
        if (!piece.isEmpty())
            phrases << QLatin1Char('"') + piece + QLatin1String("\"*");
    }
    return phrases.join(QLatin1Char(' '));
}

LiveQueryPtr<QList<SearchHit>> AppDatabase::watchSearch(QString input)
{
    const QString q = ftsQuery(input);
    if (q.isEmpty()) // one empty list, never again
        return watch<QList<SearchHit>>({}, [](DbContext &) { return QList<SearchHit>(); });
    return watch<QList<SearchHit>>({QStringLiteral("messages"), QStringLiteral("conversations")},
                                   [q](DbContext &ctx) { return search(ctx, q); });
}

} // namespace kv
