/*
 * Confines a child process to writing beneath chosen folders, by a Landlock ruleset and, where
 * possible, a read-only view of the mounts. build does everything that allocates or formats text:
 * it opens the ruleset, adds the rules, resolves the paths and prepares the id maps. restrictSelf
 * then works from that stored state after fork. The mount view has to come first, because a
 * process under Landlock file rules may no longer change its mounts. Only the Landlock steps
 * decide whether restrictSelf succeeds.
 */
#include "core/platform/landlock_confinement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The system headers may predate the newer ABIs: their values are fixed by the kernel.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace kv {

namespace {

// The ruleset attribute as of ABI 6; older kernels are given a shorter prefix of it.
struct RulesetAttr {
    std::uint64_t handledAccessFs = 0;
    // Stays zero, so the ruleset places no limits on TCP ports.
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

constexpr std::uint64_t kRead =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights that apply to something other than a directory. The kernel refuses a rule that gives
// directory rights to a file, so grant masks with this.
constexpr std::uint64_t kFileOnly = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
    | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr std::uint64_t kDevice =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr int kMaxDepth = 16;

// -1 means no override. Zero is a real setting, "no Landlock", so it cannot serve as the marker.
std::atomic_int g_abiOverride{-1};

// A handled right is denied wherever no rule grants it, while an unhandled one is left alone. The
// kernel rejects a ruleset naming rights it does not know, so newer rights are added by ABI. At
// ABI 2, for example, REFER is handled but truncation is not restricted by Landlock.
std::uint64_t handledFor(int abi)
{
    std::uint64_t access = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR
        | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR
        | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO
        | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        access |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        access |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return access;
}

int kernelAbi()
{
    // A null attribute of size 0 with the version flag asks for the ABI number and creates no
    // ruleset. A failed call returns -1 and becomes 0; the answer is kept for the life of the
    // process.
    static const int abi = [] {
        const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return v > 0 ? int(v) : 0;
    }();
    return abi;
}

// The canonical path with links resolved, or an empty string when it cannot be resolved. realpath
// allocates the buffer here, so it must be freed after copying.
std::string realPath(const QString &path)
{
    const QByteArray bytes = path.toLocal8Bit();
    char *resolved = ::realpath(bytes.constData(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool isWithin(const std::string &path, const std::string &folder)
{
    // The root needs its own case: the check below expects a separator right after the folder's
    // name, and "/" already ends in one.
    if (folder == "/")
        return true;
    // The separator check keeps siblings apart: "/home/ab" starts with "/home/a" but does not lie
    // within it. A folder counts as within itself.
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
                              && path[folder.size()] == '/');
}

// Adds path rules to a ruleset that is still being built. It borrows the descriptor and never
// closes it; the LandlockRuleset owns it.
class Builder {
public:
    Builder(int fd, std::uint64_t handled) : m_fd(fd), m_handled(handled) {}

    // Adds a rule for what `fd` names; a file gets only the file rights. False when the kernel refused.
    bool grant(int pathFd, std::uint64_t access, bool isDir)
    {
        landlock_path_beneath_attr rule{};
        // Rights outside the handled set would make the kernel refuse the rule. With ABI 2,
        // kDevice therefore loses TRUNCATE, and a file asked for kRead keeps only execute and
        // read.
        rule.allowed_access = access & m_handled & (isDir ? ~0ULL : kFileOnly);
        rule.parent_fd = pathFd;
        // The kernel rejects an empty rule, so having nothing left to grant counts as success.
        if (rule.allowed_access == 0)
            return true;
        return ::syscall(SYS_landlock_add_rule, m_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    }

    bool grantPath(const std::string &path, std::uint64_t access)
    {
        // O_PATH only names the object, so no read permission on it is needed.
        const int pathFd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (pathFd < 0)
            return errno == ENOENT; // a device this system lacks
        struct stat st {};
        const bool ok = ::fstat(pathFd, &st) == 0 && grant(pathFd, access, S_ISDIR(st.st_mode));
        ::close(pathFd);
        return ok;
    }

    // Read access to everything beneath `dir` except the hidden folders: whole entries where no hidden
    // folder lies beneath, else entry by entry one level down. Links are skipped: what they point to
    // is granted, or not, as an entry of its own folder.
    void grantReadExcept(const std::string &dir, const std::vector<std::string> &hidden, int depth)
    {
        // A folder that cannot be listed is passed over without failing the build; no rules are
        // added here for its entries.
        DIR *d = ::opendir(dir.c_str());
        if (!d)
            return;
        while (const dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            // The root contributes no text, giving "/etc" and not "//etc". The comparison with the
            // hidden paths is by string and needs this form.
            const std::string path = (dir == "/" ? std::string() : dir) + '/' + e->d_name;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
                continue;
            bool isHidden = false;
            bool holdsHidden = false;
            // With "/home/u/keys" hidden, "/home/u" holds it and is opened up, "/home/u/keys" is
            // skipped and "/home/u/docs" is granted whole. A hidden folder also counts as holding
            // itself, so isHidden must be tested first.
            for (const std::string &h : hidden) {
                isHidden = isHidden || h == path;
                holdsHidden = holdsHidden || isWithin(h, path);
            }
            if (isHidden)
                continue;
            if (holdsHidden && S_ISDIR(st.st_mode) && depth < kMaxDepth) {
                grantReadExcept(path, hidden, depth + 1);
                continue;
            }
            const int pathFd = ::openat(::dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (pathFd < 0)
                continue;
            (void)grant(pathFd, kRead, S_ISDIR(st.st_mode));
            ::close(pathFd);
        }
        ::closedir(d);
    }

private:
    int m_fd;
    std::uint64_t m_handled;
};

} // namespace

LandlockRuleset::~LandlockRuleset()
{
    // Closing the descriptor does not lift restrictions already enforced from it.
    if (m_fd >= 0)
        ::close(m_fd);
}

int LandlockRuleset::abi()
{
    const int forced = g_abiOverride.load();
    // An override can lower the version but not raise it: forcing 9 on a kernel with 4 still gives
    // 4.
    return forced >= 0 ? std::min(forced, kernelAbi()) : kernelAbi();
}

void LandlockRuleset::overrideAbiForTests(std::optional<int> abi)
{
    g_abiOverride = abi ? *abi : -1;
}

std::shared_ptr<const LandlockRuleset> LandlockRuleset::build(const QStringList &writable, const QStringList &hidden,
                                                               QString *error)
{
    const int abi = LandlockRuleset::abi();
    if (abi <= 0) {
        *error = QStringLiteral("this system's kernel offers no Landlock");
        return nullptr;
    }
    RulesetAttr attr;
    attr.handledAccessFs = handledFor(abi);
    if (abi >= 6)
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    // An older kernel knows only the first fields: ABI 1 to 3 get 8 bytes, 4 and 5 get 16, and 6
    // or later get all 24.
    const size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
        *error = QStringLiteral("Landlock refused the ruleset: ") + QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // The object takes over the descriptor before any rule is added, so an early return below
    // closes it.
    std::shared_ptr<const LandlockRuleset> ruleset(new LandlockRuleset(int(fd), abi, attr.handledAccessFs));
    Builder builder(int(fd), attr.handledAccessFs);

    std::vector<std::string> hiddenReal;
    for (const QString &path : hidden) {
        // Hidden paths are compared with real paths during the walk, so links must be resolved
        // first. Paths that do not resolve, and the root itself, are dropped.
        if (std::string real = realPath(path); !real.empty() && real != "/")
            hiddenReal.push_back(std::move(real));
    }
    builder.grantReadExcept("/", hiddenReal, 0);

    for (const char *device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
                               "/dev/ptmx"}) {
        (void)builder.grantPath(device, kDevice);
    }
    (void)builder.grantPath("/dev/pts", kDevice | LANDLOCK_ACCESS_FS_READ_DIR);

    // The object was created non-const and nobody else holds it yet, so filling in its fields here
    // is well defined.
    auto *mutableRuleset = const_cast<LandlockRuleset *>(ruleset.get());
    for (const QString &path : writable) {
        std::string real = realPath(path);
        // The rule grants every handled right, reading included, so a writable folder beneath a
        // hidden one is readable too. One failure abandons the whole ruleset.
        if (real.empty() || !builder.grantPath(real, attr.handledAccessFs)) {
            *error = QStringLiteral("could not grant writing beneath ") + path;
            return nullptr;
        }
        mutableRuleset->m_writable.push_back(std::move(real));
    }
    // The fields are the id inside the namespace, the id outside and a count: user 1000 gives
    // "1000 1000 1", so the child keeps its own id. Formatted here because snprintf is not
    // async-signal-safe.
    std::snprintf(mutableRuleset->m_uidMap, sizeof mutableRuleset->m_uidMap, "%u %u 1\n", unsigned(::getuid()),
                  unsigned(::getuid()));
    std::snprintf(mutableRuleset->m_gidMap, sizeof mutableRuleset->m_gidMap, "%u %u 1\n", unsigned(::getgid()),
                  unsigned(::getgid()));
    return ruleset;
}

namespace {

// Writes the text in a single call, as the kernel requires for the id maps; a short write counts
// as failure.
bool writeWhole(const char *path, const char *text) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t length = std::strlen(text);
    const bool ok = ::write(fd, text, length) == ssize_t(length);
    ::close(fd);
    return ok;
}

} // namespace

// Gives the process its own mount namespace in which the tree is read-only and the writable
// folders are mounted over themselves as writable copies. False means no such view was made. On
// the early returns *privateShm is untouched, so the caller must initialise it.
bool LandlockRuleset::makeReadOnlyView(bool *privateShm) const noexcept
{
    char cwd[4096];
    const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the privilege for a mount namespace, one inside a user namespace of our own.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        (void)writeWhole("/proc/self/setgroups", "deny");
        // An unprivileged process may write gid_map only once setgroups is denied, hence the
        // order.
        if (!writeWhole("/proc/self/uid_map", m_uidMap) || !writeWhole("/proc/self/gid_map", m_gidMap))
            return false;
    }
    // Private propagation keeps the mount changes below from reaching the namespace this process
    // came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    constexpr size_t kMaxTrees = 8;
    // A fixed array on the stack, as allocating after fork is not async-signal-safe.
    int trees[kMaxTrees];
    const size_t count = std::min(m_writable.size(), kMaxTrees);
    for (size_t i = 0; i < count; ++i)
        trees[i] = int(::syscall(SYS_open_tree, AT_FDCWD, m_writable[i].c_str(),
                                 OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC));
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    // The copies were taken beforehand and are still detached, so this recursive change does not
    // touch them.
    const bool viewMade = ::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) == 0;
    mount_attr writableAttr{};
    writableAttr.attr_clr = MOUNT_ATTR_RDONLY;
    for (size_t i = 0; i < count; ++i) {
        if (trees[i] < 0)
            continue;
        // If the tree could not be made read-only, the copies are just closed and the existing
        // mounts stay in place.
        if (viewMade) {
            (void)::syscall(SYS_mount_setattr, trees[i], "", AT_EMPTY_PATH | AT_RECURSIVE, &writableAttr,
                            sizeof writableAttr);
            (void)::syscall(SYS_move_mount, trees[i], "", AT_FDCWD, m_writable[i].c_str(), MOVE_MOUNT_F_EMPTY_PATH);
        }
        ::close(trees[i]);
    }
    // Shared memory of its own: a run's semaphores and segments neither reach nor leave traces in the
    // user's /dev/shm.
    *privateShm = viewMade
        && ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    // The working folder was looked up before its writable copy was mounted over it.
    if (haveCwd)
        (void)::chdir(cwd);
    // Nothing started from here may undo the view, not even as root.
    (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
    return viewMade;
}

bool LandlockRuleset::restrictSelf() const noexcept
{
    bool privateShm = false;
    (void)makeReadOnlyView(&privateShm); // best effort: Landlock below is what must hold
    if (privateShm) {
        // Granted here, on the private mount only: the ruleset is this child's alone from now on.
        if (const int shm = ::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC); shm >= 0) {
            landlock_path_beneath_attr rule{};
            rule.allowed_access = m_handled;
            rule.parent_fd = shm;
            (void)::syscall(SYS_landlock_add_rule, m_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
            ::close(shm);
        }
    }
    // Without CAP_SYS_ADMIN the kernel enforces a ruleset only after this flag is set. It also
    // stops later set-user-ID programs from gaining privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // From here on the limits hold for this process, across exec and for its children, and cannot
    // be removed.
    return ::syscall(SYS_landlock_restrict_self, m_fd, 0) == 0;
}

} // namespace kv
