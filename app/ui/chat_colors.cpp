/*
 * Builds the chat palette by copying a theme variant into the base part and setting the matching
 * flag; a live theme that does not equal the light palette counts as dark.
 */
#include "ui/chat_colors.h"

#include "ui/theme.h"

namespace kv {

ChatColors ChatColors::forDark()
{
    ChatColors c;
    static_cast<KvColors &>(c) = KvColors::dark();
    c.dark = true;
    return c;
}

ChatColors ChatColors::forLight()
{
    ChatColors c;
    static_cast<KvColors &>(c) = KvColors::light();
    c.dark = false;
    return c;
}

ChatColors ChatColors::current()
{
    return KvTheme::kv() == KvColors::light() ? forLight() : forDark();
}

} // namespace kv
