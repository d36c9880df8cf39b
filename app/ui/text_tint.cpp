/*
 * Colours a widget's text through its palette and stores the tint in a dynamic property. The
 * palette holds a plain colour that does not follow the theme, so after a theme change retint has
 * to walk the tree and apply the stored tints again.
 */
#include "ui/text_tint.h"

#include "ui/theme.h"

#include <QWidget>

namespace kv {

namespace {

const char *const kTintProperty = "kvTextTint";

QColor colourOf(TextTint tint)
{
    const KvColors &c = KvTheme::kv();
    switch (tint) {
    case TextTint::text:
        return c.text;
    case TextTint::textBody:
        return c.textBody;
    case TextTint::textMuted:
        return c.textMuted;
    case TextTint::textFaint:
        return c.textFaint;
    case TextTint::textDim:
        return c.textDim;
    case TextTint::danger:
        return c.danger;
    case TextTint::warn:
        return c.warn;
    }
    // Reached only by a value outside the enum, possible because retint casts a stored int.
    return c.text;
}

void apply(QWidget *w, TextTint tint)
{
    // Changes a copy of the current palette, so the other roles keep their colours.
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colourOf(tint));
    w->setPalette(p);
}

} // namespace

void setTextTint(QWidget *w, TextTint tint)
{
    w->setProperty(kTintProperty, int(tint));
    apply(w, tint);
}

void retint(QWidget *root)
{
    const auto visit = [](QWidget *w) {
        const QVariant v = w->property(kTintProperty);
        // A widget that was never tinted has no such property and is left alone.
        if (v.isValid())
            apply(w, TextTint(v.toInt()));
    };
    // findChildren covers all depths but not root itself.
    visit(root);
    const auto children = root->findChildren<QWidget *>();
    for (QWidget *w : children)
        visit(w);
}

} // namespace kv
