#pragma once
#include "kv_export.h"

#include <QColor>

namespace kv {

// The application's named colours; one palette for dark, one for light. Never blended:
// switching brightness replaces the whole palette.
struct KV_APP_EXPORT KvColors {
    QColor bg;         // window and page background
    QColor panel;      // side panels
    QColor surface;    // menus, tooltips, snack bars, switch tracks when off
    QColor raised;     // dialogs, the composer, toasts, cards
    QColor raisedHigh; // user bubbles, key caps
    QColor hairline;   // dividers, progress tracks
    QColor border;     // borders of controls, fields, dialogs, menus
    QColor text;
    QColor textBody;
    QColor textMuted;
    QColor textFaint;
    QColor textDim;
    QColor accent;
    QColor onAccent;
    QColor accentSoft;
    QColor ok;
    QColor warn;
    QColor danger;
    QColor hover;

    [[nodiscard]] static const KvColors &dark();
    [[nodiscard]] static const KvColors &light();

    friend bool operator==(const KvColors &, const KvColors &) = default;
};

} // namespace kv
