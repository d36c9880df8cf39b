/*
 * Builds the two fixed colour sets of the chat, dark and light, each filling every field of
 * ChatColors. A colour added to the struct needs a line in both, or it stays an invalid QColor in
 * one theme.
 */
#include "features/chat/chat_colors.h"

namespace kv {

namespace {
// The value is 0xAARRGGBB. fromRgba keeps the alpha byte, which QColor's QRgb constructor drops:
// 0x12FFFFFF is white at 18/255, about 7%.
QColor argb(quint32 v) { return QColor::fromRgba(v); }
} // namespace

ChatColors ChatColors::forDark()
{
    ChatColors c;
    c.dark = true;
    c.bg = argb(0xFF17191D);
    c.panel = argb(0xFF121417);
    c.surface = argb(0xFF1C1F24);
    c.raised = argb(0xFF1D2126);
    c.raisedHigh = argb(0xFF23272D);
    c.hairline = argb(0x12FFFFFF);
    c.border = argb(0x1AFFFFFF);
    c.text = argb(0xFFE8EAED);
    c.textBody = argb(0xFFD9DDE3);
    c.textMuted = argb(0xFFB4BAC3);
    c.textFaint = argb(0xFF8D949E);
    c.textDim = argb(0xFF6F7680);
    c.accent = argb(0xFF9DBCF5);
    c.onAccent = argb(0xFF0F1A2E);
    // The accent's own RGB at alpha 0x1F, about 12%; change both together.
    c.accentSoft = argb(0x1F9DBCF5);
    c.ok = argb(0xFF7FC98B);
    c.warn = argb(0xFFF2B36B);
    c.danger = argb(0xFFF07A7A);
    c.hover = argb(0x0AFFFFFF);
    return c;
}

ChatColors ChatColors::forLight()
{
    ChatColors c;
    c.dark = false;
    c.bg = argb(0xFFF7F8FA);
    c.panel = argb(0xFFEFF1F4);
    c.surface = argb(0xFFFFFFFF);
    c.raised = argb(0xFFFFFFFF);
    c.raisedHigh = argb(0xFFE6E9EF);
    c.hairline = argb(0x14000000);
    c.border = argb(0x1F000000);
    c.text = argb(0xFF15171A);
    c.textBody = argb(0xFF24272C);
    c.textMuted = argb(0xFF4A5059);
    c.textFaint = argb(0xFF6F7680);
    c.textDim = argb(0xFF8D949E);
    c.accent = argb(0xFF3B6FD6);
    c.onAccent = argb(0xFFFFFFFF);
    c.accentSoft = argb(0x1F3B6FD6);
    c.ok = argb(0xFF2F9E4F);
    c.warn = argb(0xFFC97A14);
    c.danger = argb(0xFFD64545);
    c.hover = argb(0x0A000000);
    return c;
}

} // namespace kv
