#pragma once

#include "data/settings_map.h"

namespace kv {

// The disclaimer version this build asks users to accept.
inline constexpr int kDisclaimerVersion = 2;
inline constexpr auto kDisclaimerAcceptedKey = "disclaimer.acceptedVersion";

// Whether the stored settings hold an acceptance of this build's disclaimer version.
[[nodiscard]] inline bool disclaimerAccepted(const SettingsMap &settings)
{
    bool numeric = false;
    const int accepted = settings.value(QLatin1String(kDisclaimerAcceptedKey)).toInt(&numeric);
    return numeric && accepted >= kDisclaimerVersion;
}

} // namespace kv
