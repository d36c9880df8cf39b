/*
 * Reads, replaces and deletes files while checking that their real location stays inside a given
 * folder. realFolder() comes first: openFolder() compares the opened descriptor's path with the
 * string it is given, so a folder path that still contains links is refused. Writing and removing
 * then work relative to the open folder descriptor, which keeps naming the same directory even if
 * the path is swapped afterwards. Escapes are thrown as OutsideFolder, other failures as plain
 * runtime errors.
 */
#include "tools/notes/confined_files.h"

#include "tools/project/project_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::confined {

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

[[noreturn]] void outside(const QString &path)
{
    throw OutsideFolder(QStringLiteral("%1 lies outside its folder").arg(path).toStdString());
}

// Where an open descriptor really is, as the kernel sees it now; empty when unknown.
QString realPathOfFd(int fd)
{
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(link.constData(), buffer.data(), size_t(buffer.size()));
    // readlink() cuts a long target without saying so, so a result that fills the whole buffer
    // counts as unknown.
    if (n <= 0 || n >= buffer.size())
        return {};
    buffer.truncate(n);
    return QFile::decodeName(buffer);
}

// The folder opened as itself (not through a final link) and checked to be where it should be.
int openFolder(const QString &realFolder)
{
    // O_NOFOLLOW covers just the last component. A link higher up is followed here and shows in
    // the path comparison below.
    const int fd = ::open(QFile::encodeName(realFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            outside(realFolder);
        // A missing folder is reported as -1 because callers differ: writeInside() fails on it,
        // removeInside() has nothing to remove.
        if (error == ENOENT)
            return -1;
        fail(QStringLiteral("Could not open %1: %2").arg(realFolder, errnoText(error)));
    }
    if (realPathOfFd(fd) != realFolder) {
        ::close(fd);
        outside(realFolder);
    }
    return fd;
}

} // namespace

std::optional<QString> realFolder(const QString &anchor, const QString &relative)
{
    const QString realAnchor = realPathOf(anchor);
    if (realAnchor.isEmpty())
        return std::nullopt;
    // If the anchor /p is a link to /d and `relative` is .git/info, /d/.git/info is expected.
    // Should .git be a link to /x, the actual path is /x/info and the result is absent.
    const QString expected = QDir::cleanPath(realAnchor + u'/' + relative);
    const QString actual = realPathOf(QDir::cleanPath(anchor + u'/' + relative));
    if (actual != expected)
        return std::nullopt;
    return expected;
}

std::optional<QByteArray> readInside(const QString &realFolder, const QString &path)
{
    const QString real = realPathOf(path);
    if (real.isEmpty() || real == realFolder || !isWithin(real, realFolder))
        outside(path);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular file check
    // below then rejects it.
    const int raw = ::open(QFile::encodeName(real).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP)
            outside(path);
        fail(QStringLiteral("Could not read %1: %2").arg(path, errnoText(error)));
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(QStringLiteral("Could not read %1: not a regular file").arg(path));
    // Checked again on what was opened: a folder swapped for a link meanwhile is caught here.
    const QString opened = realPathOfFd(fd.fd);
    if (opened.isEmpty() || opened == realFolder || !isWithin(opened, realFolder))
        outside(path);
    QFile file;
    // The descriptor belongs to `fd`, so QFile must not close it as well.
    if (!file.open(fd.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        fail(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

void writeInside(const QString &realFolder, const QString &name, const QByteArray &bytes)
{
    const QString target = realFolder + u'/' + name;
    if (!QDir().mkpath(realFolder))
        fail(QStringLiteral("Could not create %1").arg(realFolder));
    const int rawDir = openFolder(realFolder);
    if (rawDir < 0)
        fail(QStringLiteral("Could not write %1: the folder vanished").arg(target));
    Fd dir(rawDir);
    const QByteArray base = QFile::encodeName(name);

    struct stat st {};
    mode_t mode = 0666; // narrowed by the umask for a new file
    bool keepMode = false;
    // An existing regular file passes its permission bits on to its replacement. When nothing is
    // found at the name, the defaults above stand.
    if (::fstatat(dir.fd, base.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            throw OutsideFolder(QStringLiteral("%1 is a link").arg(target).toStdString());
        if (!S_ISREG(st.st_mode))
            fail(QStringLiteral("Could not write %1: not a regular file").arg(target));
        mode = st.st_mode & 07777;
        keepMode = true;
    }

    QByteArray temp;
    int raw = -1;
    // O_EXCL makes a taken name fail with EEXIST, which draws another random name, up to 16 times;
    // other errors end the loop at once. The temporary file sits in the target's own folder so
    // that the rename stays within one directory.
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = '.' + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        raw = ::openat(dir.fd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw < 0 && errno != EEXIST)
            break;
    }
    if (raw < 0)
        fail(QStringLiteral("Could not write %1: %2").arg(target, errnoText(errno)));
    const auto discard = [&] { ::unlinkat(dir.fd, temp.constData(), 0); };
    {
        Fd file(raw);
        // The umask also narrowed the mode passed to openat(): under umask 022, 0664 would become
        // 0644. A failure here does not stop the write.
        if (keepMode)
            (void)::fchmod(file.fd, mode);
        qsizetype done = 0;
        // write() may take fewer bytes than asked, so the loop continues from `done`; an
        // interrupted call is simply tried again.
        while (done < bytes.size()) {
            const ssize_t n = ::write(file.fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int error = errno;
                discard();
                fail(QStringLiteral("Could not write %1: %2").arg(target, errnoText(error)));
            }
            done += n;
        }
        // The data is flushed before the rename, so the name does not come to point at contents
        // that have not been written out.
        if (::fsync(file.fd) != 0) {
            const int error = errno;
            discard();
            fail(QStringLiteral("Could not write %1: %2").arg(target, errnoText(error)));
        }
    }
    // The rename replaces the name itself: whatever stands there, a link included, is not followed.
    if (::renameat(dir.fd, temp.constData(), dir.fd, base.constData()) != 0) {
        const int error = errno;
        discard();
        fail(QStringLiteral("Could not write %1: %2").arg(target, errnoText(error)));
    }
}

bool removeInside(const QString &realFolder, const QString &name)
{
    const int raw = openFolder(realFolder);
    if (raw < 0)
        return false;
    Fd dir(raw);
    // With flags 0, unlinkat() refuses directories, which ends in the exception below.
    if (::unlinkat(dir.fd, QFile::encodeName(name).constData(), 0) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT)
        return false;
    fail(QStringLiteral("Could not delete %1/%2: %3").arg(realFolder, name, errnoText(error)));
}

} // namespace kv::confined
