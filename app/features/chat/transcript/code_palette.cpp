/*
 * Holds the two colour tables for highlighted code and lays a single style over a text format.
 * Each table is a hash from token class to a style that sets only some of its fields, built by
 * small helpers that differ in which fields they fill. codePalette() builds both tables on its
 * first call and hands out references to them from then on.
 */
#include "features/chat/transcript/code_palette.h"

#include <QFont>

namespace kv {

// Touches only the fields that are set, so applying the outer style first and the inner one after
// it lets the inner inherit the rest. A bold of false is not the same as an unset one: it brings
// the text back to normal weight inside a bold run.
void TokenStyle::applyTo(QTextCharFormat &format) const
{
    if (color)
        format.setForeground(*color);
    if (background)
        format.setBackground(*background);
    if (bold)
        format.setFontWeight(*bold ? QFont::Bold : QFont::Normal);
    if (italic)
        format.setFontItalic(*italic);
    if (underline)
        format.setFontUnderline(*underline);
}

namespace {

// The braces follow the field order of TokenStyle: colour, background, bold, italic, underline.
// Empty ones stay unset.
TokenStyle fg(const char *hex) { return TokenStyle{QColor(QLatin1String(hex)), {}, {}, {}, {}}; }
TokenStyle fgBold(const char *hex) { return TokenStyle{QColor(QLatin1String(hex)), {}, true, {}, {}}; }
// Sets bold to false instead of leaving it out, for classes that must not take on the weight of a
// bold run around them.
TokenStyle fgNormal(const char *hex) { return TokenStyle{QColor(QLatin1String(hex)), {}, false, {}, {}}; }
TokenStyle fgItalic(const char *hex) { return TokenStyle{QColor(QLatin1String(hex)), {}, {}, true, {}}; }

CodePalette makeDark()
{
    CodePalette p;
    // The base entry, the only one here with both a text colour and a background.
    p[QStringLiteral("root")] = TokenStyle{QColor(0xab, 0xb2, 0xbf), QColor(0x28, 0x2c, 0x34), {}, {}, {}};
    for (auto c : {"comment", "quote"})
        p[QLatin1String(c)] = fgItalic("#5C6370");
    for (auto c : {"doctag", "keyword", "formula"})
        p[QLatin1String(c)] = fg("#C678DD");
    for (auto c : {"section", "name", "selector-tag", "deletion", "subst"})
        p[QLatin1String(c)] = fg("#E06C75");
    p[QStringLiteral("literal")] = fg("#56B6C2");
    for (auto c : {"string", "regexp", "addition", "attribute", "meta-string"})
        p[QLatin1String(c)] = fg("#98C379");
    p[QStringLiteral("built_in")] = fg("#E6C07B");
    for (auto c : {"attr", "variable", "template-variable", "type", "selector-class", "selector-attr",
                   "selector-pseudo", "number"})
        p[QLatin1String(c)] = fg("#D19A66");
    for (auto c : {"symbol", "bullet", "meta", "selector-id", "title"})
        p[QLatin1String(c)] = fg("#61AEEE");
    p[QStringLiteral("link")] = TokenStyle{QColor(0x61, 0xae, 0xee), {}, {}, {}, true};
    // No colour of its own, so emphasised text keeps the one around it.
    p[QStringLiteral("emphasis")] = TokenStyle{{}, {}, {}, true, {}};
    p[QStringLiteral("strong")] = TokenStyle{{}, {}, true, {}, {}};
    return p;
}

CodePalette makeLight()
{
    CodePalette p;
    p[QStringLiteral("root")] = TokenStyle{QColor(0x33, 0x33, 0x33), QColor(0xf8, 0xf8, 0xf8), {}, {}, {}};
    for (auto c : {"comment", "quote"})
        p[QLatin1String(c)] = fgItalic("#999988");
    for (auto c : {"keyword", "selector-tag"})
        p[QLatin1String(c)] = fgBold("#333333");
    // Same colour as a keyword but with the weight forced back to normal.
    p[QStringLiteral("subst")] = fgNormal("#333333");
    for (auto c : {"number", "literal", "variable", "template-variable"})
        p[QLatin1String(c)] = fg("#008080");
    for (auto c : {"string", "doctag"})
        p[QLatin1String(c)] = fg("#DD1144");
    for (auto c : {"title", "section", "selector-id"})
        p[QLatin1String(c)] = fgBold("#990000");
    p[QStringLiteral("type")] = fgBold("#445588");
    for (auto c : {"tag", "name", "attribute"})
        p[QLatin1String(c)] = fgNormal("#000080");
    for (auto c : {"regexp", "link"})
        p[QLatin1String(c)] = fg("#009926");
    for (auto c : {"symbol", "bullet"})
        p[QLatin1String(c)] = fg("#990073");
    for (auto c : {"built_in", "builtin-name"})
        p[QLatin1String(c)] = fg("#0086B3");
    p[QStringLiteral("meta")] = fgBold("#999999");
    // Deletions and additions set only a background here, while the dark table colours their text.
    p[QStringLiteral("deletion")] = TokenStyle{{}, QColor(0xff, 0xdd, 0xdd), {}, {}, {}};
    p[QStringLiteral("addition")] = TokenStyle{{}, QColor(0xdd, 0xff, 0xdd), {}, {}, {}};
    p[QStringLiteral("emphasis")] = TokenStyle{{}, {}, {}, true, {}};
    p[QStringLiteral("strong")] = TokenStyle{{}, {}, true, {}, {}};
    return p;
}

} // namespace

// The reference stays valid for the rest of the run and the tables are shared, so looking one up
// for every rebuild of a block costs nothing much. A class may be in one table only, such as
// "formula" in the dark and "tag" in the light one, so a lookup has to cope with finding nothing.
const CodePalette &codePalette(bool dark)
{
    static const CodePalette darkPalette = makeDark();
    static const CodePalette lightPalette = makeLight();
    return dark ? darkPalette : lightPalette;
}

} // namespace kv
