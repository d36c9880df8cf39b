#pragma once
#include <QString>
#include <QtGlobal>

// Texts that name things of the desktop the application runs on. Every screen takes such
// words from here, never writes them itself.

namespace kv::platform_text {

#if defined(Q_OS_MACOS)
inline constexpr bool kMac = true;
#else
inline constexpr bool kMac = false;
#endif

inline QString pick(const char *mac, const char *other)
{
    return QString::fromUtf8(kMac ? mac : other);
}

// Showing a file selected in the file manager.
inline QString revealInFolder() { return pick("Reveal in Finder", "Show in folder"); }

// Where secrets are kept.
inline QString keychain() { return pick("macOS Keychain", "system keyring"); }
inline QString keychainShort() { return pick("Keychain", "system keyring"); }

// The machine the application runs on.
inline QString thisMachine() { return pick("this Mac", "this computer"); }
inline QString yourMachines() { return pick("your Macs", "your computers"); }
inline QString yourOtherMachine() { return pick("your other Mac", "your other computer"); }

// The key that starts application shortcuts, as written in hints ("Ctrl+" then the key).
inline QString commandKey() { return pick("\u2318", "Ctrl+"); }

// Shortcut hints of the workspace.
inline QString sidebarKeys() { return pick("\u2303\u2318S", "Ctrl+Alt+S"); }
inline QString shortcutsHelpKeys() { return pick("\u2318 /", "Ctrl+/"); }
inline QString newChatKeys() { return pick("\u2318N", "Ctrl+N"); }
inline QString searchKeys() { return pick("\u2318K", "Ctrl+K"); }
inline QString modelsKeys() { return pick("\u21e7\u2318M", "Ctrl+Shift+M"); }

// Context & memory tab.
inline QString dataFolderNote()
{
    return pick("SQLite and attachment files live in the data folder inside the app sandbox. API keys are in the macOS Keychain.",
                "SQLite and attachment files live in the data folder. API keys are in the system keyring.");
}

// Sync tab. The folder suggestion and its help; home is the user's home folder.
inline QString syncSuggestedFolder(const QString &home)
{
    return kMac ? home + QStringLiteral("/Library/Mobile Documents/com~apple~CloudDocs/Korvane Sync")
                : home + QStringLiteral("/Korvane Sync");
}
inline QString syncFolderHelp(const QString &suggested)
{
    if (kMac)
        return QStringLiteral("Pick a folder inside iCloud Drive (for example \"") + suggested
            + QStringLiteral("\") and choose the same folder on your other Mac. Chats, messages, attachments and agent runs "
                             "sync; API keys never leave this Mac's Keychain, so enter them once per device.");
    return QStringLiteral("Pick a folder that a sync tool keeps in step (for example \"") + suggested
        + QStringLiteral("\") and choose the same folder on your other computer. Chats, messages, attachments and agent "
                         "runs sync; API keys never leave this computer's system keyring, so enter them once per device.");
}
inline QString syncFolderChooserTitle()
{
    return pick("Choose a folder in iCloud Drive for Korvane sync", "Choose a folder for Korvane sync");
}
// Only iCloud Drive folders are checked for being synced.
inline constexpr bool kWarnOutsideCloudFolder = kMac;

// Docker settings.
inline QString dockerSocketSubtitle()
{
    return pick("Leave empty for the default context (Docker Desktop, OrbStack). Sets DOCKER_HOST for the tool.",
                "Leave empty for the default context. Sets DOCKER_HOST for the tool.");
}
inline QString dockerSocketHint() { return pick("~/.docker/run/docker.sock", "/var/run/docker.sock"); }

// Browser sidecar (Node.js).
inline QString nodeMissingSummary()
{
    return pick("Node.js not found (install it with Homebrew: brew install node)",
                "Node.js not found (install it with apt: apt install nodejs)");
}
inline QString nodeMissingInstall()
{
    return pick("Node.js not found. Install it (brew install node) or set its path in Settings.",
                "Node.js not found. Install it (apt install nodejs) or set its path in Settings.");
}
inline QString nodePathSubtitle()
{
    return pick("Leave empty to use node from Homebrew or PATH.", "Leave empty to use node from PATH.");
}
inline QString nodePathHint() { return pick("/opt/homebrew/bin/node", "/usr/bin/node"); }
inline QString chromiumMissing() { return QStringLiteral("Chromium not found. Install it (apt install chromium)."); }

} // namespace kv::platform_text
