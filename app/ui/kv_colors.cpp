/*
 * Holds the two palettes as function-local statics, built on first use and handed out by
 * reference, so callers share one instance per brightness. The initialisers are positional: their
 * order must match the field order of KvColors, since every field has the same type and a swap
 * would still compile.
 */
#include "ui/kv_colors.h"

namespace kv {

namespace {
// Reads v as 0xAARRGGBB and keeps the alpha: 0x12FFFFFF is white at 18/255, about 7 percent
// opacity.
QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}
} // namespace

const KvColors &KvColors::dark()
{
    static const KvColors c{
        argb(0xFF17191D), argb(0xFF121417), argb(0xFF1C1F24), argb(0xFF1D2126), argb(0xFF23272D),
        argb(0x12FFFFFF), argb(0x1AFFFFFF), argb(0xFFE8EAED), argb(0xFFD9DDE3), argb(0xFFB4BAC3),
        argb(0xFF8D949E), argb(0xFF6F7680), argb(0xFF9DBCF5), argb(0xFF0F1A2E), argb(0x1F9DBCF5),
        argb(0xFF7FC98B), argb(0xFFF2B36B), argb(0xFFF07A7A), argb(0x0AFFFFFF),
    };
    return c;
}

const KvColors &KvColors::light()
{
    static const KvColors c{
        argb(0xFFF7F8FA), argb(0xFFEFF1F4), argb(0xFFFFFFFF), argb(0xFFFFFFFF), argb(0xFFE6E9EF),
        argb(0x14000000), argb(0x1F000000), argb(0xFF15171A), argb(0xFF24272C), argb(0xFF4A5059),
        argb(0xFF6F7680), argb(0xFF8D949E), argb(0xFF3B6FD6), argb(0xFFFFFFFF), argb(0x1F3B6FD6),
        argb(0xFF2F9E4F), argb(0xFFC97A14), argb(0xFFD64545), argb(0x0A000000),
    };
    return c;
}

} // namespace kv
