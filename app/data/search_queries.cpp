#include "data/app_database.h"
#include "data/database_error.h"
#include "data/search_index_schema.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace kv {

namespace {

constexpr int kMaxChats = 300;
// Rows whose chat is looked up one by one; past this many the owners of all rows are read at once.
constexpr int kSingleLookups = 4000;

struct Scored {
    double rank; // bm25: lower is better
    qint64 rowid;
};

// Best first; equal ranks in index order.
bool worse(const Scored &a, const Scored &b)
{
    return a.rank > b.rank || (a.rank == b.rank && a.rowid > b.rowid);
}

struct Candidate {
    qint64 rowid;
    QString conversationId;
    QString title;
};

// The chat an index row belongs to. Asked row by row while few rows have been asked; then the
// owners of every index row are read in one pass over the messages' conversation index.
class Owners {
public:
    explicit Owners(SqliteConnection &db)
        : m_db(db)
        , m_single(db, QStringLiteral("SELECT conversation_id FROM search_index WHERE rowid = ?"))
    {
    }

    QString of(qint64 rowid)
    {
        if (m_asked < kSingleLookups) {
            ++m_asked;
            m_single.bind(1, rowid);
            const QString owner = m_single.step() ? m_single.text(0) : QString();
            m_single.reset();
            return owner;
        }
        if (m_all.empty())
            readAll();
        const auto it = std::lower_bound(m_all.cbegin(), m_all.cend(), rowid,
                                         [](const auto &entry, qint64 r) { return entry.first < r; });
        return it != m_all.cend() && it->first == rowid ? it->second : QString();
    }

private:
    // Index rows are keyed by their source row: messages.rowid * 2, conversations.rowid * 2 + 1.
    void readAll()
    {
        QString last;
        SqlStatement messages(m_db, QStringLiteral("SELECT rowid, conversation_id FROM messages ORDER BY conversation_id"));
        while (messages.step()) {
            const QString owner = messages.text(1);
            if (owner != last) // one shared string per chat
                last = owner;
            m_all.emplace_back(messages.integer(0) * 2, last);
        }
        SqlStatement titles(m_db, QStringLiteral("SELECT rowid, id FROM conversations"));
        while (titles.step())
            m_all.emplace_back(titles.integer(0) * 2 + 1, titles.text(1));
        std::sort(m_all.begin(), m_all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    }

    SqliteConnection &m_db;
    SqlStatement m_single;
    int m_asked = 0;
    std::vector<std::pair<qint64, QString>> m_all;
};

// Every matching row is ranked and each chat keeps its best row, so neither a busy chat nor a
// word found in nearly every message can push a chat out. The ranking is bm25() computed with the
// row lengths read alongside (see registerRanking); rows are then taken best first until 300 chats
// are found, and snippets are made only for the rows that are delivered.
QList<SearchHit> search(DbContext &ctx, const QString &query)
{
    SqliteConnection &db = ctx.connection();
    // Messages whose text changed since the index read it are read first, so every hit is current.
    // Should that write fail (a full disk), the search still runs on what the index holds; the
    // idle store tries again.
    try {
        search_index::catchUp(db);
    } catch (const DatabaseException &) {
    }
    std::vector<Scored> rows;
    {
        SqlStatement ranked(db, QStringLiteral("SELECT s.rowid, kv_rank(search_index, d.sz) FROM search_index s "
                                               "CROSS JOIN search_index_docsize d ON d.id = s.rowid "
                                               "WHERE search_index MATCH ?"));
        ranked.bind(1, query);
        while (ranked.step())
            rows.push_back(Scored{ranked.real(1), ranked.integer(0)});
    }
    if (rows.empty())
        return {};

    Owners owners(db);
    SqlStatement chat(db, QStringLiteral("SELECT title FROM conversations WHERE id = ?1 AND "
                                         "(?2 = '' OR profile_id = ?3) AND kind = ?4"));
    QList<Candidate> chats;
    QSet<QString> seen;
    // A heap: a query that finds its 300 chats among the first rows sorts no further.
    std::make_heap(rows.begin(), rows.end(), worse);
    auto end = rows.end();
    while (chats.size() < kMaxChats && end != rows.begin()) {
        std::pop_heap(rows.begin(), end, worse);
        --end;
        const qint64 rowid = end->rowid;
        const QString conversation = owners.of(rowid);
        if (conversation.isEmpty() || seen.contains(conversation))
            continue;
        seen.insert(conversation);
        // Chats of every profile; agent conversations never show.
        chat.bind(1, conversation);
        chat.bind(2, QString()); // every profile
        chat.bind(3, QString());
        chat.bind(4, wordOf(ConversationKind::Chat));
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
        SqlValues binds(size_t(chats.size()) + 1, SqlValue(query));
        for (qsizetype i = 0; i < chats.size(); ++i)
            binds[size_t(i)] = chats[i].rowid;
        SqlStatement st(db, QStringLiteral("SELECT rowid, snip FROM (SELECT rowid, CASE WHEN rowid IN (%1) THEN "
                                           "snippet(search_index, 3, '\x01', '\x02', '\u2026', 14) END AS snip "
                                           "FROM search_index WHERE search_index MATCH ?) WHERE snip IS NOT NULL")
                                .arg(placeholders(chats.size())));
        st.bindAll(binds);
        while (st.step())
            snippets.insert(st.integer(0), st.text(1));
    }
    QList<SearchHit> hits;
    hits.reserve(chats.size());
    for (const Candidate &c : chats)
        hits.append(SearchHit{c.conversationId, c.title, c.rowid % 2 == 1, snippets.value(c.rowid)});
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
