/*
 * Filters and escapes text for XML parts and packs named parts into ZIP bytes. Escaping runs the
 * character filter itself, so callers need only one of the two; packing throws if the ZIP
 * functions are unavailable.
 */
#include "core/formats/office_package.h"

#include "core/formats/zip_module.h"

#include <stdexcept>
#include <string>

namespace kv {

namespace {

bool allowedInXml(char16_t c)
{
    if (c < 0x20)
        return c == u'\t' || c == u'\n' || c == u'\r';
    return c != 0xFFFE && c != 0xFFFF;
}

} // namespace

QString xmlCharactersOnly(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            // A pair is copied whole, ++i stepping past its low half; a high surrogate without a
            // partner, even at the very end, adds nothing.
            if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
                out += c;
                out += text.at(++i);
            }
        } else if (!c.isLowSurrogate() && allowedInXml(c.unicode())) {
            out += c;
        }
    }
    return out;
}

QString escapeXml(const QString &text)
{
    QString out = xmlCharactersOnly(text);
    // The ampersand goes first: replaced later, it would turn the &lt; made from < into &amp;lt;.
    out.replace(u'&', QLatin1String("&amp;"))
        .replace(u'<', QLatin1String("&lt;"))
        .replace(u'>', QLatin1String("&gt;"))
        .replace(u'"', QLatin1String("&quot;"));
    return out;
}

PackageEntry packageFile(const QString &name, const QString &text)
{
    return {name, text.toUtf8()};
}

QByteArray zipPackage(const QList<PackageEntry> &entries)
{
    QString error;
    const ZipFunctions *zip = zipFunctions(&error);
    if (!zip)
        throw std::runtime_error("Could not write the ZIP package: " + error.toStdString());
    return zip->package(entries);
}

} // namespace kv
