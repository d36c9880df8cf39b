#pragma once
#include "kv_export.h"

class QWidget;

namespace kv {

// Theme colours for the text of stock widgets (labels) that must not take the main text colour.
enum class TextTint { text, textBody, textMuted, textFaint, textDim, danger, warn };

// Colours w's text (its WindowText) with the tint's colour of the current theme.
KV_APP_EXPORT void setTextTint(QWidget *w, TextTint tint);

// Applies the current theme's colours again to root and every tinted widget under it; screens
// call it when the theme changes (QEvent::StyleChange).
KV_APP_EXPORT void retint(QWidget *root);

} // namespace kv
