/*
 * Makes one pass over the text with a flag for being inside quotes: commas close fields, while
 * newlines and the end of the text close rows, which are kept only if anyFilled() finds content.
 */
#include "core/formats/csv_reader.h"

#include <algorithm>

namespace kv {

namespace {

bool anyFilled(const QStringList &row)
{
    return std::any_of(row.cbegin(), row.cend(), [](const QString &field) { return !field.isEmpty(); });
}

} // namespace

QList<QStringList> parseCsv(const QString &input)
{
    QString text = input;
    // Runs before quotes are looked at, so a CR LF inside a quoted field also becomes a bare LF.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));

    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool inQuotes = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            if (c == u'"') {
                if (i + 1 < n && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == u'"') {
            inQuotes = true;
        } else if (c == u',') {
            row.append(field);
            field.clear();
        } else if (c == u'\n') {
            row.append(field);
            field.clear();
            if (anyFilled(row))
                rows.append(row);
            row.clear();
        } else {
            field += c;
        }
    }
    // After a final newline both are empty and nothing is left to flush. Text ending in `a,`
    // leaves a row of one field, so an empty second field is still added.
    if (field.isEmpty() && row.isEmpty())
        return rows;
    row.append(field);
    if (anyFilled(row))
        rows.append(row);
    return rows;
}

} // namespace kv
