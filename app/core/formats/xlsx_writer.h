#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// A one-sheet Excel workbook (Office Open XML) from rows of text: the first row is a bold text header, and every
// later field that reads as a number becomes a numeric cell. Values are written inline, without shared strings.
class KV_APP_EXPORT XlsxWriter {
public:
    // The .xlsx file's bytes. Throws std::runtime_error only when the ZIP library fails.
    [[nodiscard]] static QByteArray fromRows(const QList<QStringList> &rows, const QString &sheetName);

    // The text of a numeric cell for a field, or nothing when the field must stay text: leading zeros, thousands
    // separators, percent signs, infinities and more than 15 significant digits all stay text.
    [[nodiscard]] static std::optional<QString> asNumber(const QString &text);
    // Column letters for a zero-based index: 0 → A, 25 → Z, 26 → AA.
    [[nodiscard]] static QString column(int index);
    // The sheet name Excel accepts: its forbidden characters blanked, blanks and apostrophes off both ends, at most
    // 31 units, "Sheet1" when empty, and never the name Excel keeps for itself ("History").
    [[nodiscard]] static QString sheetTitle(const QString &sheetName);
    // A cell's text within Excel's limit: longer texts are cut and end with "…".
    [[nodiscard]] static QString cellText(const QString &field);

    // Excel's own limits: beyond them it offers to repair the file.
    static constexpr qsizetype kMaxCellLength = 32767;
    static constexpr qsizetype kMaxColumns = 16384;
    static constexpr qsizetype kMaxSheetName = 31;
};

} // namespace kv
