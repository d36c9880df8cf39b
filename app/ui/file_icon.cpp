/*
 * Sorts a file into one of a few icon kinds and draws that kind as vector strokes. The two
 * functions share nothing but the FileIcon value: the first works on strings alone, the second on
 * a painter whose state it restores before returning. Shapes are given in 24-unit grid coordinates
 * and mapped into the target box, so one set of numbers serves every size.
 */
#include "ui/file_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QSet>

namespace kv {

FileIcon fileIcon(const QString &mime, const QString &name)
{
    // Only the part after the last dot counts, in lower case: "Report.Final.XLSX" gives "xlsx". A
    // name with no dot, or ending in one, gives an empty extension, which is in none of the sets.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    static const QSet<QString> tables = {QStringLiteral("xlsx"), QStringLiteral("xls"), QStringLiteral("csv"),
                                         QStringLiteral("tsv"), QStringLiteral("xlsm")};
    static const QSet<QString> documents = {QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("rtf"),
                                            QStringLiteral("odt"), QStringLiteral("pages")};
    static const QSet<QString> slides = {QStringLiteral("pptx"), QStringLiteral("ppt"), QStringLiteral("key")};
    static const QSet<QString> code = {
        QStringLiteral("php"),  QStringLiteral("ts"),   QStringLiteral("tsx"),  QStringLiteral("js"),
        QStringLiteral("jsx"),  QStringLiteral("java"), QStringLiteral("cs"),   QStringLiteral("cpp"),
        QStringLiteral("cc"),   QStringLiteral("c"),    QStringLiteral("h"),    QStringLiteral("hpp"),
        QStringLiteral("py"),   QStringLiteral("rb"),   QStringLiteral("go"),   QStringLiteral("rs"),
        QStringLiteral("swift"), QStringLiteral("kt"),  QStringLiteral("dart"), QStringLiteral("sh"),
        QStringLiteral("sql"),  QStringLiteral("html"), QStringLiteral("css"),  QStringLiteral("json"),
        QStringLiteral("yaml"), QStringLiteral("yml"),  QStringLiteral("xml")};
    // The MIME tests come before the extension sets, so an image/png file named data.csv is an
    // Image and not a Table.
    if (mime == QLatin1String("application/pdf"))
        return FileIcon::Pdf;
    if (mime.startsWith(QLatin1String("image/")))
        return FileIcon::Image;
    if (tables.contains(ext))
        return FileIcon::Table;
    if (documents.contains(ext))
        return FileIcon::Document;
    if (slides.contains(ext))
        return FileIcon::Slides;
    if (code.contains(ext))
        return FileIcon::Code;
    return FileIcon::Generic;
}

void paintFileIcon(QPainter &p, FileIcon icon, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Taken from the width alone, which is why the box should be square. A 48 px box gives s = 2.
    const qreal s = box.width() / 24.0; // drawn on a 24-unit grid
    // The stroke grows with the box but has a floor: 24 px gives 1.7, while 16 px would give about
    // 1.13 and is raised to 1.2 so the lines stay visible.
    p.setPen(QPen(color, qMax(1.2, 1.7 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    auto pt = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    // Both corners go through pt, so w and h are grid units like x and y, not pixels.
    auto rect = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(pt(x, y), pt(x + w, y + h)); };
    // A page with a folded top-right corner.
    auto page = [&] {
        // Starts at the fold and runs down the left side, along the bottom and up the right.
        // Closing the path draws the diagonal from (19, 8) back to (14, 3), the cut corner, and
        // the polyline below adds the flap.
        QPainterPath path;
        path.moveTo(pt(14, 3));
        path.lineTo(pt(6.5, 3));
        path.quadTo(pt(5, 3), pt(5, 4.5));
        path.lineTo(pt(5, 19.5));
        path.quadTo(pt(5, 21), pt(6.5, 21));
        path.lineTo(pt(17.5, 21));
        path.quadTo(pt(19, 21), pt(19, 19.5));
        path.lineTo(pt(19, 8));
        path.closeSubpath();
        p.drawPath(path);
        p.drawPolyline(QPolygonF{pt(14, 3), pt(14, 8), pt(19, 8)});
    };
    switch (icon) {
    case FileIcon::Pdf: {
        page();
        // A filled label across the page.
        p.save();
        // The nested save keeps the missing pen and the solid brush to the label.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(rect(2.5, 12, 13.5, 6.5), 1.2 * s, 1.2 * s);
        p.restore();
        // The break leaves only the switch, so the outer restore at the end still runs.
        if (box.width() < 24)
            break; // too small for letters: the band alone marks it
        QFont f;
        // Truncated to whole pixels: a 24 px box gives 5, a 48 px box 11.
        f.setPixelSize(qMax(4, int(5.6 * s)));
        f.setBold(true);
        p.setFont(f);
        QColor ink = color;
        // The letters sit on a band filled with color, so they turn dark on a light band and light
        // on a dark one.
        ink = ink.lightnessF() > 0.5 ? QColor(0, 0, 0, 200) : QColor(255, 255, 255, 230);
        p.setPen(ink);
        p.drawText(rect(2.5, 12, 13.5, 6.5), Qt::AlignCenter, QStringLiteral("PDF"));
        break;
    }
    case FileIcon::Image:
        p.drawRoundedRect(rect(3, 4, 18, 16), 2 * s, 2 * s);
        p.drawEllipse(QRectF(pt(14.2, 7.2), pt(17.2, 10.2)));
        // The ridge runs from 3.5 to 20.5, just inside the frame's sides at 3 and 21.
        p.drawPolyline(QPolygonF{pt(3.5, 17.5), pt(9, 11.5), pt(13.5, 16), pt(15.5, 14), pt(20.5, 18.5)});
        break;
    case FileIcon::Table:
        p.drawRoundedRect(rect(3, 4, 18, 16), 2 * s, 2 * s);
        p.drawLine(pt(3, 9.5), pt(21, 9.5));
        p.drawLine(pt(3, 14.8), pt(21, 14.8));
        p.drawLine(pt(9, 4), pt(9, 20));
        // Starts below the header line at 9.5, unlike the divider before it, so the top row has
        // two cells and the lower rows three.
        p.drawLine(pt(15, 9.5), pt(15, 20));
        break;
    case FileIcon::Document:
        page();
        p.drawLine(pt(8.5, 12), pt(15.5, 12));
        p.drawLine(pt(8.5, 15), pt(15.5, 15));
        p.drawLine(pt(8.5, 18), pt(12.5, 18));
        break;
    case FileIcon::Slides:
        p.drawRoundedRect(rect(2.5, 4, 19, 12.5), 1.5 * s, 1.5 * s);
        p.drawLine(pt(12, 16.5), pt(12, 19));
        p.drawLine(pt(8, 21), pt(16, 21));
        p.drawLine(pt(7, 12.5), pt(10, 9.5));
        p.drawLine(pt(10, 9.5), pt(12.5, 11.5));
        p.drawLine(pt(12.5, 11.5), pt(17, 7.5));
        break;
    case FileIcon::Code:
        // The two brackets mirror each other about x = 12, the middle of the grid.
        p.drawPolyline(QPolygonF{pt(8, 7), pt(3, 12), pt(8, 17)});
        p.drawPolyline(QPolygonF{pt(16, 7), pt(21, 12), pt(16, 17)});
        p.drawLine(pt(13.5, 5.5), pt(10.5, 18.5));
        break;
    case FileIcon::Generic:
        page();
        break;
    }
    p.restore();
}

} // namespace kv
