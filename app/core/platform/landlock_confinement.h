#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// A Landlock ruleset, built in the parent and applied in a child between fork and exec.
//
// The child may write, remove, rename, link, truncate and make files only beneath the writable folders
// (and the terminal and null devices); it reads and executes everywhere except beneath the hidden
// folders; with ABI 6 it signals and reaches abstract unix sockets only within its own processes.
// Landlock grants by hierarchy, so a hidden folder is left out by granting read access to each of its
// siblings and to the siblings of each of its ancestors, entry by entry, as they are at build time.
// Cross-folder links and renames are possible only within the writable folders: a file from
// elsewhere cannot be linked or moved in.
//
// Landlock does not cover a file's mode, owner, times or extended attributes. Where the kernel lets the
// child have a mount namespace of its own (directly, or inside a user namespace of its own), every mount
// there is made read-only except the writable folders, which covers those too; where it does not, they
// stay uncovered. With such a namespace the child also gets a /dev/shm of its own, which it may write;
// without one, shared memory stays out of reach.
class KV_APP_EXPORT LandlockRuleset {
public:
    ~LandlockRuleset();
    LandlockRuleset(const LandlockRuleset &) = delete;
    LandlockRuleset &operator=(const LandlockRuleset &) = delete;

    // The kernel's Landlock ABI version, 0 when it offers none.
    [[nodiscard]] static int abi();
    // Pretends the kernel offers this ABI (0: none); absent returns to the real one.
    static void overrideAbiForTests(std::optional<int> abi);

    // The ruleset, or nullptr with *error set when the kernel offers no Landlock or refuses a rule.
    [[nodiscard]] static std::shared_ptr<const LandlockRuleset> build(const QStringList &writable,
                                                                      const QStringList &hidden, QString *error);

    // In the child after fork: only async-signal-safe calls. False when the kernel refused Landlock.
    [[nodiscard]] bool restrictSelf() const noexcept;

    [[nodiscard]] int abiUsed() const { return m_abi; }

private:
    LandlockRuleset(int fd, int abi, std::uint64_t handled) : m_fd(fd), m_abi(abi), m_handled(handled) {}
    bool makeReadOnlyView(bool *privateShm) const noexcept;

    int m_fd = -1;
    int m_abi = 0;
    std::uint64_t m_handled = 0;
    std::vector<std::string> m_writable; // canonical
    char m_uidMap[64] = {};
    char m_gidMap[64] = {};
};

} // namespace kv
