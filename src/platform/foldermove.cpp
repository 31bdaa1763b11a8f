#include "foldermove.h"

#include "renaming.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::string;

// What a copied file was when its copy began: the source's removal spares a
// file that differs from it (the user changed it while the copy ran).
struct Copied
{
    off_t size;
    struct timespec modified;
    dev_t device;
    ino_t inode;
};
using CopiedFiles = std::map<Bytes, Copied>;

std::function<void(const QString &)> &copyHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

Bytes joined(const Bytes &folder, const char *name)
{
    return folder + '/' + name;
}

bool copyFile(const Bytes &from, const Bytes &to, const struct stat &st)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(out, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            written += w;
        }
        if (!ok)
            break;
    }
    int saved = errno;
    if (ok && ::fsync(out) != 0) {
        ok = false;
        saved = errno;
    }
    if (::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    ::close(in);
    if (ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    errno = saved;
    return ok;
}

bool copyTree(const Bytes &from, const Bytes &to, const struct stat &rootStat, CopiedFiles *copied);

// Copies what the folder `from` holds into the folder `to`, made just before.
bool copyContents(const Bytes &from, const Bytes &to, const struct stat &rootStat, CopiedFiles *copied)
{
    DIR *dir = ::opendir(from.c_str());
    if (!dir)
        return false;
    bool ok = true;
    while (ok) {
        errno = 0;
        const struct dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                ok = false;
            break;
        }
        if (::strcmp(entry->d_name, ".") == 0 || ::strcmp(entry->d_name, "..") == 0)
            continue;
        const Bytes src = joined(from, entry->d_name);
        const Bytes dst = joined(to, entry->d_name);
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            ok = copyTree(src, dst, st, copied);
        } else if (S_ISREG(st.st_mode)) {
            ok = copyFile(src, dst, st);
            if (ok) {
                copied->emplace(src, Copied{st.st_size, st.st_mtim, st.st_dev, st.st_ino});
                if (copyHook())
                    copyHook()(QFile::decodeName(QByteArray::fromStdString(src)));
            }
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1);
            const ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
            ok = n >= 0;
            if (ok) {
                target[size_t(n)] = '\0';
                ok = ::symlink(target.data(), dst.c_str()) == 0;
            }
        }
        // Devices, sockets and pipes are not carried over.
    }
    const int saved = errno;
    ::closedir(dir);
    if (ok) {
        ::chmod(to.c_str(), rootStat.st_mode & 07777);
        const struct timespec times[2] = {rootStat.st_atim, rootStat.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    errno = saved;
    return ok;
}

// Copies the tree below `from` (a folder) into the new folder `to`.
bool copyTree(const Bytes &from, const Bytes &to, const struct stat &rootStat, CopiedFiles *copied)
{
    if (::mkdir(to.c_str(), 0700) != 0)
        return false;
    return copyContents(from, to, rootStat, copied);
}

// The names in the folder `path`, "." and ".." aside; false when it cannot
// be read.
bool childNames(const Bytes &path, std::vector<Bytes> *names)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (::strcmp(entry->d_name, ".") != 0 && ::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// Removes a tree without following links; true when it is gone.
bool removeTree(const Bytes &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    std::vector<Bytes> names;
    bool ok = childNames(path, &names);
    for (const Bytes &name : names)
        ok = removeTree(joined(path, name.c_str())) && ok;
    return ::rmdir(path.c_str()) == 0 && ok;
}

// Removes what a complete copy carried over from the tree below `path`,
// without following links. A regular file that was not copied, or that
// changed since its copy began, stays, and so do the folders above it.
// True when the whole tree is gone.
bool removeCopied(const Bytes &path, const CopiedFiles &copied, std::vector<Bytes> *kept)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode)) {
        const auto it = copied.find(path);
        if (it == copied.end() || it->second.size != st.st_size || it->second.device != st.st_dev
            || it->second.inode != st.st_ino || it->second.modified.tv_sec != st.st_mtim.tv_sec
            || it->second.modified.tv_nsec != st.st_mtim.tv_nsec) {
            kept->push_back(path);
            return false;
        }
        return ::unlink(path.c_str()) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    std::vector<Bytes> names;
    bool ok = childNames(path, &names);
    for (const Bytes &name : names)
        ok = removeCopied(joined(path, name.c_str()), copied, kept) && ok;
    return ok && ::rmdir(path.c_str()) == 0;
}

QString cleaned(const QString &path)
{
    QString p = QDir::cleanPath(path);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

} // namespace

bool moveFolder(const QString &source, const QString &destinationParent, FolderMoveMode mode)
{
    const QString from = cleaned(source);
    const QString parent = cleaned(destinationParent);
    const int slash = from.lastIndexOf(QLatin1Char('/'));
    const QString name = from.mid(slash + 1);
    if (from.isEmpty() || parent.isEmpty() || name.isEmpty() || from == QLatin1String("/")) {
        errno = EINVAL;
        return false;
    }
    // Never into itself or below itself.
    if (parent == from || parent.startsWith(from + QLatin1Char('/'))) {
        errno = EINVAL;
        return false;
    }
    const QString to = parent == QLatin1String("/") ? parent + name : parent + QLatin1Char('/') + name;
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st;
    if (::lstat(src.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    struct stat existing;
    if (::lstat(dst.constData(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    if (mode == FolderMoveMode::Auto) {
        if (renameNoReplace(from, to))
            return true;
        if (errno != EXDEV)
            return false;
    }
    // Made here, so that an entry that appeared meanwhile is never touched.
    if (::mkdir(dst.constData(), 0700) != 0)
        return false;
    CopiedFiles copied;
    if (!copyContents(src.toStdString(), dst.toStdString(), st, &copied)) {
        const int saved = errno;
        // Everything at the destination was made by this copy.
        removeTree(dst.toStdString());
        errno = saved;
        return false;
    }
    // The copy is complete: what is left of the source is only a leftover,
    // so a failure to remove it does not undo the move. A file the user
    // changed or added while the copy ran is not in the copy: it stays.
    std::vector<Bytes> kept;
    removeCopied(src.toStdString(), copied, &kept);
    for (const Bytes &path : kept)
        qWarning("moveFolder: %s changed while it was copied; left in place", path.c_str());
    return true;
}

void setFolderCopyHook(std::function<void(const QString &file)> hook)
{
    copyHook() = std::move(hook);
}

} // namespace platform
