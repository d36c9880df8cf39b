#pragma once
#include "screenshots.h"
#include "ui/kv_colors.h"

namespace kv::test {

// The share of the picture (0..1) drawn in the theme's surface colours: page, side panel,
// surface and card. A screen drawn in that theme shows mostly these.
inline double surfaceShare(const QImage &shot, const KvColors &c)
{
    const int all = shot.width() * shot.height();
    if (all == 0)
        return 0.0;
    const int n = countPixels(shot, c.bg) + countPixels(shot, c.panel) + countPixels(shot, c.surface) + countPixels(shot, c.raised);
    return double(n) / all;
}

} // namespace kv::test
