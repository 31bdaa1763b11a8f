/*
 * Gives the program its file access: one implementation on Linux system calls, and one that wraps
 * another file system and injects failures by rule. Callers open a File through a FileSystem and
 * then read, write and close it, with failures reported as Error values made from errno. The calls
 * ending in "Below" take a root and walk down from it folder by folder on descriptors, so that no
 * link below the root is followed. The faulty variant asks its rule list before it forwards a
 * call, and it wraps the files it opens so that rules can also strike after a number of bytes.
 */
#include "fileio.h"

#include "filetimes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QVarLengthArray>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace yfs {

// Takes the errno value as an argument because later calls may overwrite errno. Several values
// share a code: a used-up quota (EDQUOT) counts as a full disk, and ENOTDIR as a missing path,
// since nothing can exist below a plain file.
Error errorFromErrno(int err, const QString &what)
{
    const QString text = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)));
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return Error(Error::NoSpaceOnDevice, text);
    case EACCES:
    case EPERM:
    case EROFS:
        return Error(Error::PermissionDenied, text);
    case EEXIST:
    case ENOTEMPTY:
        return Error(Error::AlreadyExists, text);
    case ENOENT:
    case ENOTDIR:
        return Error(Error::DoesNotExist, text);
    case ENAMETOOLONG:
        return Error(Error::CannotCreate, text);
    case EBADF:
        return Error(Error::NotOpen, text);
    default:
        return Error(Error::UnkownError, text);
    }
}

// Repeats write() until everything is out, as one call may take only part: of 10 bytes with 4
// accepted, the next call offers the 6 from offset 4. After an error the bytes already written
// stay in the file. A size of 0 succeeds without calling write().
Error File::writeAll(const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        Error error;
        const qint64 n = write(data + done, size - done, &error);
        // A write() that fails without filling in its error must still not look like success.
        if (n < 0)
            return error.isError() ? error : Error(Error::UnkownError, QStringLiteral("write failed: %1").arg(path()));
        // Without this test a write() that keeps answering 0 would loop forever.
        if (n == 0)
            return Error(Error::UnkownError, QStringLiteral("write made no progress: %1").arg(path()));
        done += n;
    }
    return Error();
}

// The answer for files whose class has no way to set the time; RealFile overrides it.
Error File::setModified(qint64)
{
    return Error(Error::InvalidRequest, QStringLiteral("Cannot set the time of %1").arg(path()));
}

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Lets callers pass a null pointer when they do not want the reason.
void setError(Error *out, const Error &error)
{
    if (out)
        *out = error;
}

// Translates the flags of this interface to those of open(2). Write with Create and Truncate
// becomes O_WRONLY, O_CREAT and O_TRUNC; Append alone already implies writing, and no access flag
// at all means reading.
int openFlags(int flags)
{
    // Keeps the descriptor from leaking into programs this process starts.
    int oflags = O_CLOEXEC;
    if ((flags & Read) && (flags & (Write | Append)))
        oflags |= O_RDWR;
    else if (flags & (Write | Append))
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    if (flags & Create)
        oflags |= O_CREAT;
    if (flags & Truncate)
        oflags |= O_TRUNC;
    if (flags & Append)
        oflags |= O_APPEND;
    // O_EXCL has no defined meaning for plain files without O_CREAT, so Exclusive alone is
    // ignored.
    if ((flags & Exclusive) && (flags & Create))
        oflags |= O_EXCL;
    return oflags;
}

// A descriptor closed when it goes.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor over: the destructor no longer closes it and the caller must.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held so far before it takes over the new one.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

Error throughLink(const QString &path)
{
    return Error(Error::PermissionDenied,
                 QStringLiteral("%1 is a link or not a folder; nothing is written through it").arg(path));
}

// The clean root and the parts of path below it; an error when path does not
// lie strictly below root.
Error partsBelow(const QString &root, const QString &path, QString *cleanRoot, QStringList *parts)
{
    // Cleaning resolves ".." by text alone, without looking at the disk: "/data/../etc" becomes
    // "/etc" and then fails the prefix test for "/data". Links are not noticed here; openFolders()
    // refuses them.
    const QString r = QDir::cleanPath(root);
    const QString p = QDir::cleanPath(path);
    // The slash at the end keeps "/data2/x" from counting as below "/data". With root "/data" and
    // path "/data/a/b.txt" the parts are "a" and "b.txt". The root "/" already ends in a slash and
    // is used as it is.
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    // The path equal to the root is refused too, as it would leave no part to work on.
    if (root.isEmpty() || !QDir::isAbsolutePath(r) || !p.startsWith(prefix) || p.size() <= prefix.size())
        return Error(Error::PermissionDenied, QStringLiteral("%1 lies outside %2").arg(path, root));
    *cleanRoot = r;
    *parts = p.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString &part : qAsConst(*parts)) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return Error(Error::PermissionDenied, QStringLiteral("%1 lies outside %2").arg(path, root));
    }
    return Error();
}

// Opens root, then the first `count` parts one below the other, each from its
// parent's descriptor without following a link; missing folders are made when
// `make`. Answers the descriptor of the last folder opened.
int openFolders(const QString &root, const QStringList &parts, int count, bool make, Error *error)
{
    Fd fd;
    // The root itself may be a link and is followed; only the parts below it are held to
    // O_NOFOLLOW.
    do {
        fd.reset(::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } while (fd.get() < 0 && errno == EINTR);
    if (fd.get() < 0) {
        setError(error, errorFromErrno(errno, QStringLiteral("open %1").arg(root)));
        return -1;
    }
    // Built up only for the messages; the opening goes by descriptor and single name.
    QString at = root;
    // With parts "a", "b" and "f.txt" and a count of 2, the result is the descriptor of "a/b". A
    // count of 0 answers the root's own descriptor.
    for (int i = 0; i < count; ++i) {
        at += QLatin1Char('/') + parts.at(i);
        const QByteArray name = native(parts.at(i));
        const int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd.get(), name.constData(), folderFlags);
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST is no failure here: someone else may have made the folder since the first
            // try.
            if (::mkdirat(fd.get(), name.constData(), 0777) != 0 && errno != EEXIST) {
                setError(error, errorFromErrno(errno, QStringLiteral("make %1").arg(at)));
                return -1;
            }
            // Opened with the same flags as before, so a link that has appeared under this name is
            // still refused.
            next = ::openat(fd.get(), name.constData(), folderFlags);
        }
        if (next < 0) {
            const int err = errno;
            // ELOOP and ENOTDIR are what a link or a plain file in the folder's place gives, so
            // both get the same explanation.
            setError(error, err == ELOOP || err == ENOTDIR ? throughLink(at)
                                                           : errorFromErrno(err, QStringLiteral("open %1").arg(at)));
            return -1;
        }
        // The parent is closed only now, after the child has been opened from it.
        fd.reset(next);
    }
    return fd.release();
}

// Drops the part below a millisecond: 5 s and 250 000 000 ns give 5250. Times before 1970 work
// too, as the nanoseconds count upwards: -1 s and 500 000 000 ns give -500.
qint64 toMs(const struct timespec &ts)
{
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FileStat fromStat(const struct stat &st)
{
    FileStat s;
    s.exists = true;
    s.isFile = S_ISREG(st.st_mode);
    s.isDir = S_ISDIR(st.st_mode);
    s.isLink = S_ISLNK(st.st_mode);
    s.size = st.st_size;
    s.modifiedMs = toMs(st.st_mtim);
    s.changedMs = toMs(st.st_ctim);
    // struct stat has no creation time, so the modification time stands in; fromStatx() can do
    // better.
    s.createdMs = s.modifiedMs;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.ownerUid = st.st_uid;
    return s;
}

qint64 toMs(const struct statx_timestamp &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileStat fromStatx(const struct statx &st)
{
    FileStat s;
    s.exists = true;
    s.isFile = S_ISREG(st.stx_mode);
    s.isDir = S_ISDIR(st.stx_mode);
    s.isLink = S_ISLNK(st.stx_mode);
    s.size = qint64(st.stx_size);
    s.modifiedMs = toMs(st.stx_mtime);
    s.changedMs = toMs(st.stx_ctime);
    // The mask tells whether the file system supplied a creation time; if not, the field must not
    // be used.
    s.createdMs = (st.stx_mask & STATX_BTIME) ? toMs(st.stx_btime) : s.modifiedMs;
    // statx gives the device in two halves; joined, they have the form of st_dev, which fromStat()
    // uses.
    s.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    s.inode = st.stx_ino;
    s.mode = st.stx_mode;
    s.ownerUid = st.stx_uid;
    return s;
}

// Reads the next entry; false at the end or on a failed read (*error set).
bool nextEntry(DIR *dir, const QString &folder, struct dirent **entry, Error *error)
{
    // readdir() answers null both at the end and on failure, and only errno tells them apart. It
    // does not reset errno at the end, so an old value would look like a failed read.
    errno = 0;
    *entry = ::readdir(dir);
    if (*entry)
        return true;
    if (errno != 0)
        *error = errorFromErrno(errno, QStringLiteral("list %1").arg(folder));
    return false;
}

// Matches exactly "." and ".."; names such as ".x" or "..x" are ordinary entries. The terminating
// zero stops the test before it can read past a short name.
bool isDotOrDotDot(const char *n)
{
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// A file on an open descriptor, which it owns from construction on. After close() the descriptor
// is -1, and reading, writing, seeking and the other changing calls answer NotOpen.
class RealFile : public File
{
public:
    RealFile(int fd, const QString &path, qint64 pos) : m_fd(fd), m_pos(pos), m_path(path) {}
    // An error from this close is lost, so a caller who needs to know must call close() before.
    ~RealFile() override { close(); }

    // May return fewer bytes than asked for; 0 means the end of the file, and -1 a failure with
    // the error set.
    qint64 read(char *data, qint64 max, Error *error) override
    {
        if (m_fd < 0) {
            setError(error, Error(Error::NotOpen, m_path));
            return -1;
        }
        for (;;) {
            const ssize_t n = ::read(m_fd, data, size_t(max));
            if (n >= 0) {
                m_pos += n;
                return n;
            }
            // EINTR means that a signal came before any byte was moved, so the same call is
            // repeated.
            if (errno != EINTR) {
                setError(error, errorFromErrno(errno, QStringLiteral("read %1").arg(m_path)));
                return -1;
            }
        }
    }

    // One call may write only part of the data; writeAll() does the repeating.
    qint64 write(const char *data, qint64 size, Error *error) override
    {
        if (m_fd < 0) {
            setError(error, Error(Error::NotOpen, m_path));
            return -1;
        }
        for (;;) {
            const ssize_t n = ::write(m_fd, data, size_t(size));
            if (n >= 0) {
                m_pos += n;
                return n;
            }
            if (errno != EINTR) {
                setError(error, errorFromErrno(errno, QStringLiteral("write %1").arg(m_path)));
                return -1;
            }
        }
    }

    Error seek(qint64 pos) override
    {
        if (m_fd < 0)
            return Error(Error::NotOpen, m_path);
        const off_t at = ::lseek(m_fd, off_t(pos), SEEK_SET);
        if (at < 0)
            return errorFromErrno(errno, QStringLiteral("seek %1").arg(m_path));
        // Set only after success, so a failed seek leaves the reported position as it was.
        m_pos = at;
        return Error();
    }

    qint64 pos() const override { return m_pos; }

    // Looks at the open descriptor, so it describes this file even after its name was moved or
    // removed. Failure is not reported; it gives a default FileStat.
    FileStat stat() override
    {
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
            return FileStat();
        return fromStat(st);
    }

    // Cuts the file or extends it with zeros; the position stays where it was, even beyond the new
    // end.
    Error resize(qint64 size) override
    {
        if (m_fd < 0)
            return Error(Error::NotOpen, m_path);
        if (::ftruncate(m_fd, off_t(size)) != 0)
            return errorFromErrno(errno, QStringLiteral("resize %1").arg(m_path));
        return Error();
    }

    // Returns after the system has passed the file's data on to the device, so it can take long.
    Error flush() override
    {
        if (m_fd < 0)
            return Error(Error::NotOpen, m_path);
        if (::fsync(m_fd) != 0)
            return errorFromErrno(errno, QStringLiteral("flush %1").arg(m_path));
        return Error();
    }

    Error close() override
    {
        if (m_fd < 0)
            return Error();
        const int fd = m_fd;
        // Cleared first, so that a second close() or the destructor does not close a number that
        // may by then belong to another file.
        m_fd = -1;
        // On Linux the descriptor is gone even when close() reports EINTR, so it is neither
        // repeated nor treated as a failure.
        if (::close(fd) != 0 && errno != EINTR)
            return errorFromErrno(errno, QStringLiteral("close %1").arg(m_path));
        return Error();
    }

    QString path() const override { return m_path; }

    // Takes whole seconds, unlike the millisecond times in FileStat.
    Error setModified(qint64 seconds) override
    {
        if (m_fd < 0)
            return Error(Error::NotOpen, m_path);
        if (!platform::setModifiedTime(m_fd, seconds))
            return errorFromErrno(errno, QStringLiteral("set time %1").arg(m_path));
        return Error();
    }

private:
    int m_fd = -1;
    qint64 m_pos = 0;
    QString m_path;
};

class RealFileSystem : public FileSystem
{
public:
    std::unique_ptr<File> open(const QString &path, int flags, Error *error) override
    {
        const int oflags = openFlags(flags);
        // Takes effect only when the call creates the file, and the process's umask still removes
        // bits from it. Private leaves access to the owner alone.
        const mode_t mode = (flags & Private) ? 0600 : 0666;
        int fd;
        do {
            fd = ::open(native(path).constData(), oflags, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            setError(error, errorFromErrno(errno, QStringLiteral("open %1").arg(path)));
            return nullptr;
        }
        // An appending file starts, and says it stands, at its end.
        qint64 pos = 0;
        if (flags & Append) {
            // A file that cannot seek answers -1 here, and the position stays 0.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end > 0)
                pos = end;
        }
        return std::make_unique<RealFile>(fd, path, pos);
    }

    // Describes a link itself, not its target. A missing path is no error: the default FileStat
    // comes back and the error is left untouched, so callers can tell "not there" from "could not
    // look".
    FileStat stat(const QString &path, Error *error) override
    {
        struct stat st;
        if (::lstat(native(path).constData(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                setError(error, errorFromErrno(errno, QStringLiteral("stat %1").arg(path)));
            return FileStat();
        }
        return fromStat(st);
    }

    Error rename(const QString &from, const QString &to, bool replace) override
    {
        if (replace) {
            // Puts the new file in place of an existing target in one step, so the target name is
            // never missing in between.
            if (::rename(native(from).constData(), native(to).constData()) != 0)
                return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
            return Error();
        }
        // Test and rename are one step in the kernel; a separate look at the target first would
        // leave a gap in which another process could create it.
        if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) == 0)
            return Error();
        // These two values mean that the kernel or the file system lacks the flag; anything else,
        // such as an existing target, is final. The fallback also refuses an existing target, as
        // link() does not replace one. Folders cannot be hard-linked, so for them it ends in an
        // error.
        if (errno != EINVAL && errno != ENOSYS)
            return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
        // A file system without RENAME_NOREPLACE: link and unlink for files.
        if (::link(native(from).constData(), native(to).constData()) != 0)
            return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
        ::unlink(native(from).constData());
        return Error();
    }

    Error remove(const QString &path) override
    {
        const QByteArray p = native(path);
        struct stat st;
        // Looks at the entry itself, so a link to a folder is unlinked and the folder it points to
        // stays. A path that does not exist is an error here, not a silent success.
        if (::lstat(p.constData(), &st) != 0)
            return errorFromErrno(errno, QStringLiteral("remove %1").arg(path));
        // rmdir() takes only empty folders; one with content ends in AlreadyExists through
        // ENOTEMPTY.
        const int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.constData()) : ::unlink(p.constData());
        if (rc != 0)
            return errorFromErrno(errno, QStringLiteral("remove %1").arg(path));
        return Error();
    }

    // Makes missing parents first by calling itself: with only "/a" present, "/a/b/c" goes up to
    // "/a", then makes "/a/b" and at last "/a/b/c".
    Error makePath(const QString &path) override
    {
        const QString clean = QDir::cleanPath(path);
        struct stat st;
        // Follows links, so a link to a folder counts as an existing folder. Anything else in the
        // way is reported with the text of ENOTDIR.
        if (::stat(native(clean).constData(), &st) == 0)
            return S_ISDIR(st.st_mode) ? Error() : errorFromErrno(ENOTDIR, QStringLiteral("make %1").arg(path));
        const int slash = clean.lastIndexOf(QLatin1Char('/'));
        // Ends the climb at a name directly under "/" and at a relative name without a slash.
        if (slash > 0) {
            const Error parent = makePath(clean.left(slash));
            if (parent.isError())
                return parent;
        }
        // Another process may have made the folder since the test above, so EEXIST passes.
        if (::mkdir(native(clean).constData(), 0777) != 0 && errno != EEXIST)
            return errorFromErrno(errno, QStringLiteral("make %1").arg(path));
        return Error();
    }

    QStringList list(const QString &folder, Error *error) override
    {
        QStringList names;
        DIR *dir = ::opendir(native(folder).constData());
        if (!dir) {
            setError(error, errorFromErrno(errno, QStringLiteral("list %1").arg(folder)));
            return names;
        }
        struct dirent *entry = nullptr;
        Error failed;
        while (nextEntry(dir, folder, &entry, &failed)) {
            if (!isDotOrDotDot(entry->d_name))
                names << QFile::decodeName(entry->d_name);
        }
        ::closedir(dir);
        // A reading that broke off gives no names at all, so that a partial list is not taken for
        // the whole folder.
        if (failed.isError()) {
            setError(error, failed);
            return {};
        }
        return names;
    }

    // Lists names and details in one go, each statx going by name from the open folder's
    // descriptor, so the path is not resolved anew per entry. A failed reading leaves the list
    // empty, while a cancelled call leaves the entries gathered so far; the returned error tells
    // both from success.
    Error listEntries(const QString &folder, std::vector<DirEntry> *out, const std::atomic<bool> *cancel) override
    {
        out->clear();
        int fd;
        do {
            fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ELOOP)
                return Error(Error::UnkownError, QStringLiteral("list %1: the folder is a link").arg(folder));
            return errorFromErrno(errno, QStringLiteral("list %1").arg(folder));
        }
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            // When fdopendir() fails, the descriptor still belongs to this method. The reason is
            // saved because close() may change errno. After success the descriptor belongs to the
            // DIR and closedir() closes it, which is why that comes only after the last statx.
            const int err = errno;
            ::close(fd);
            return errorFromErrno(err, QStringLiteral("list %1").arg(folder));
        }
        // Names are decoded as the locale reads them; under UTF-8 (as under
        // Latin-1) an ASCII name reads as its bytes.
        const QTextCodec *codec = QTextCodec::codecForLocale();
        const bool asciiAsIs = codec && (codec->mibEnum() == 106 || codec->mibEnum() == 4);
        // The names first, then each one's details into a list of the right
        // size: a growing list of entries costs more than the listing itself.
        QVarLengthArray<QByteArray, 256> names;
        struct dirent *d = nullptr;
        Error failed;
        while (nextEntry(dir, folder, &d, &failed)) {
            if (!isDotOrDotDot(d->d_name))
                names.append(QByteArray(d->d_name));
        }
        if (!failed.isError())
            out->reserve(size_t(names.size()));
        for (int i = 0; i < names.size() && !failed.isError(); ++i) {
            // Tested before each entry's statx, so a cancel takes effect within one entry. Relaxed
            // order is enough, as the flag passes no other data along.
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                failed = Error(Error::Cancelled, QStringLiteral("list %1: cancelled").arg(folder));
                break;
            }
            DirEntry e;
            // The raw bytes are kept beside the decoded name, as decoding may not be reversible;
            // the statx below uses them too.
            e.rawName = std::move(names[i]);
            const char *n = e.rawName.constData();
            bool ascii = asciiAsIs;
            // The first byte of 0x80 or more ends the scan and sends the name through the slower
            // decoding.
            for (const char *c = n; ascii && *c; ++c) {
                if (static_cast<unsigned char>(*c) >= 0x80)
                    ascii = false;
            }
            e.name = ascii ? QString::fromLatin1(e.rawName) : QFile::decodeName(e.rawName);
            struct statx st;
            // An entry that vanished since its name was read stays in the list with a default stat
            // and no error. Any other failure is noted on that entry alone, and the listing goes
            // on.
            if (::statx(fd, n, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0)
                e.stat = fromStatx(st);
            else if (errno != ENOENT)
                e.statError = errorFromErrno(errno, QStringLiteral("stat %1/%2").arg(folder, e.name));
            out->push_back(std::move(e));
        }
        ::closedir(dir);
        return failed;
    }

    // Answers for paths that do not exist yet by climbing to the nearest existing parent: for
    // "/mnt/a/b" with only "/mnt" present, the third try succeeds. The result is -1 on failure.
    qint64 freeSpace(const QString &path, Error *error) override
    {
        QString at = QDir::cleanPath(path);
        struct statvfs vfs;
        // The limit ends the climb for certain, because "/" is shortened to "/" again.
        for (int guard = 0; guard < 4096; ++guard) {
            // f_bavail counts the blocks open to ordinary users, without those reserved for root,
            // in units of f_frsize: 1000 blocks of 4096 bytes give 4 096 000.
            if (::statvfs(native(at).constData(), &vfs) == 0)
                return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
            if (errno != ENOENT && errno != ENOTDIR)
                break;
            const int slash = at.lastIndexOf(QLatin1Char('/'));
            if (slash < 0)
                break;
            at = slash == 0 ? QStringLiteral("/") : at.left(slash);
        }
        setError(error, errorFromErrno(errno, QStringLiteral("free space %1").arg(path)));
        return -1;
    }

    // Opens a regular file below root without following a link in any part under it. Missing
    // folders are not made, even with Create; makePathBelow() has to come first.
    std::unique_ptr<File> openBelow(const QString &root, const QString &path, int flags, Error *error) override
    {
        QString top;
        QStringList parts;
        const Error below = partsBelow(root, path, &top, &parts);
        if (below.isError()) {
            setError(error, below);
            return nullptr;
        }
        // All parts but the last are folders; on failure openFolders() has already set the error.
        Fd parent(openFolders(top, parts, parts.size() - 1, false, error));
        if (parent.get() < 0)
            return nullptr;
        const mode_t mode = (flags & Private) ? 0600 : 0666;
        int fd;
        do {
            // Non-blocking, so that a pipe in the file's place is refused instead of waited on.
            fd = ::openat(parent.get(), native(parts.last()).constData(), openFlags(flags) | O_NOFOLLOW | O_NONBLOCK, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            setError(error, errno == ELOOP ? throughLink(path) : errorFromErrno(errno, QStringLiteral("open %1").arg(path)));
            return nullptr;
        }
        struct stat st;
        // Checked on the opened descriptor and not by name, so the answer is about the very file
        // that will be used. Folders, pipes and devices are refused.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            setError(error, throughLink(path));
            return nullptr;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Non-blocking mode has done its work once the file is known to be regular. From here the
        // position is set as in open().
        qint64 pos = 0;
        if (flags & Append) {
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end > 0)
                pos = end;
        }
        return std::make_unique<RealFile>(fd, path, pos);
    }

    Error makePathBelow(const QString &root, const QString &path) override
    {
        // partsBelow() refuses the root itself, so this case is handled before it.
        if (QDir::cleanPath(root) == QDir::cleanPath(path))
            return makePath(root);
        QString top;
        QStringList parts;
        const Error below = partsBelow(root, path, &top, &parts);
        if (below.isError())
            return below;
        // The root and its parents are made in the ordinary way, following links; only the parts
        // below are made link by link from descriptors.
        const Error made = makePath(top);
        if (made.isError())
            return made;
        Error error;
        // Opened only for the making of the folders and closed again on return; the error stays
        // empty when all went well.
        Fd fd(openFolders(top, parts, parts.size(), true, &error));
        return error;
    }

    // Both paths must lie below the same root, and both parent folders must exist. Their
    // descriptors stay open during the rename, so swapping a folder for a link meanwhile cannot
    // redirect it.
    Error renameBelow(const QString &root, const QString &from, const QString &to, bool replace) override
    {
        QString top;
        QStringList fromParts;
        QStringList toParts;
        Error error = partsBelow(root, from, &top, &fromParts);
        if (!error.isError())
            error = partsBelow(root, to, &top, &toParts);
        if (error.isError())
            return error;
        Fd fromFolder(openFolders(top, fromParts, fromParts.size() - 1, false, &error));
        if (fromFolder.get() < 0)
            return error;
        Fd toFolder(openFolders(top, toParts, toParts.size() - 1, false, &error));
        if (toFolder.get() < 0)
            return error;
        const QByteArray fromName = native(fromParts.last());
        const QByteArray toName = native(toParts.last());
        if (replace) {
            if (::renameat(fromFolder.get(), fromName.constData(), toFolder.get(), toName.constData()) != 0)
                return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
            return Error();
        }
        // The same steps as in rename(), with each name taken relative to its open folder.
        if (::renameat2(fromFolder.get(), fromName.constData(), toFolder.get(), toName.constData(), RENAME_NOREPLACE) == 0)
            return Error();
        if (errno != EINVAL && errno != ENOSYS)
            return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
        // With flags 0 a link as the source is linked itself, not the file it points to.
        if (::linkat(fromFolder.get(), fromName.constData(), toFolder.get(), toName.constData(), 0) != 0)
            return errorFromErrno(errno, QStringLiteral("rename %1").arg(from));
        ::unlinkat(fromFolder.get(), fromName.constData(), 0);
        return Error();
    }

    Error removeBelow(const QString &root, const QString &path) override
    {
        QString top;
        QStringList parts;
        Error error = partsBelow(root, path, &top, &parts);
        if (error.isError())
            return error;
        Fd folder(openFolders(top, parts, parts.size() - 1, false, &error));
        if (folder.get() < 0)
            return error;
        const QByteArray name = native(parts.last());
        struct stat st;
        // The last part may be a link: it is not followed, and the link itself is removed.
        if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errorFromErrno(errno, QStringLiteral("remove %1").arg(path));
        if (::unlinkat(folder.get(), name.constData(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            return errorFromErrno(errno, QStringLiteral("remove %1").arg(path));
        return Error();
    }
};

// Wraps one open file and asks the rules before reads, writes, resizes and flushes. It keeps a
// plain pointer to the FaultyFileSystem that opened it, so that object must outlive the file.
class FaultyFile : public File
{
public:
    FaultyFile(std::unique_ptr<File> inner, FaultyFileSystem *fs) : m_inner(std::move(inner)), m_fs(fs) {}

    qint64 read(char *data, qint64 max, Error *error) override
    {
        FaultyFileSystem::Rule rule;
        bool clip = false;
        if (m_fs->take(FaultyFileSystem::OpRead, path(), m_read, max, &rule, &clip)) {
            // Shortens the call so that it ends exactly at the limit: with afterBytes 100 and 60
            // bytes read, a read of 64 becomes one of 40. The next read starts at 100 and meets
            // the rule in full.
            if (clip) {
                max = rule.afterBytes - m_read;
            } else if (rule.onReach) {
                rule.onReach(path());
            } else if (rule.err) {
                setError(error, errorFromErrno(rule.err, QStringLiteral("read %1").arg(path())));
                return -1;
            }
        }
        const qint64 n = m_inner->read(data, max, error);
        // Counts the bytes that really passed through this open file. Opening the file again
        // starts at 0, and seeking does not change the count.
        if (n > 0)
            m_read += n;
        return n;
    }

    qint64 write(const char *data, qint64 size, Error *error) override
    {
        FaultyFileSystem::Rule rule;
        bool clip = false;
        if (m_fs->take(FaultyFileSystem::OpWrite, path(), m_written, size, &rule, &clip)) {
            if (clip) {
                size = rule.afterBytes - m_written;
            } else if (rule.onReach) {
                rule.onReach(path());
            } else if (rule.err) {
                setError(error, errorFromErrno(rule.err, QStringLiteral("write %1").arg(path())));
                return -1;
            }
            // Caps the call after clipping as well: with shortWrite 10, a write of 64 passes on 10
            // bytes, and the caller has to offer the rest again.
            if (rule.shortWrite > 0)
                size = qMin(size, rule.shortWrite);
        }
        const qint64 n = m_inner->write(data, size, error);
        if (n > 0)
            m_written += n;
        return n;
    }

    // No rule reaches the calls that are only passed on here and below; stat rules apply to
    // FaultyFileSystem::stat() alone.
    Error seek(qint64 pos) override { return m_inner->seek(pos); }
    qint64 pos() const override { return m_inner->pos(); }
    FileStat stat() override { return m_inner->stat(); }

    Error resize(qint64 size) override
    {
        FaultyFileSystem::Rule rule;
        // Only err has an effect here, but a matching rule without err is still used up and
        // counted.
        if (m_fs->take(FaultyFileSystem::OpResize, path(), 0, 0, &rule) && rule.err)
            return errorFromErrno(rule.err, QStringLiteral("resize %1").arg(path()));
        return m_inner->resize(size);
    }

    Error flush() override
    {
        FaultyFileSystem::Rule rule;
        if (m_fs->take(FaultyFileSystem::OpFlush, path(), 0, 0, &rule) && rule.err)
            return errorFromErrno(rule.err, QStringLiteral("flush %1").arg(path()));
        return m_inner->flush();
    }

    Error close() override { return m_inner->close(); }
    QString path() const override { return m_inner->path(); }
    Error setModified(qint64 seconds) override { return m_inner->setModified(seconds); }

private:
    std::unique_ptr<File> m_inner;
    FaultyFileSystem *m_fs;
    qint64 m_read = 0;
    qint64 m_written = 0;
};

} // namespace

// The listing for file systems without a faster one of their own, composed from stat() and list().
// Details are looked up by path, one entry after another, and a failed look-up is kept in that
// entry's statError. A cancelled call leaves the entries gathered so far.
Error FileSystem::listEntries(const QString &folder, std::vector<DirEntry> *out, const std::atomic<bool> *cancel)
{
    out->clear();
    if (stat(folder).isLink)
        return Error(Error::UnkownError, QStringLiteral("list %1: the folder is a link").arg(folder));
    Error error;
    const QStringList names = list(folder, &error);
    if (error.isError())
        return error;
    for (const QString &name : names) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return Error(Error::Cancelled, QStringLiteral("list %1: cancelled").arg(folder));
        DirEntry e;
        e.name = name;
        // list() gives decoded names only, so the raw name is encoded back from them.
        e.rawName = QFile::encodeName(name);
        e.stat = stat(folder + QLatin1Char('/') + name, &e.statError);
        out->push_back(std::move(e));
    }
    return Error();
}

// One shared instance for the process, created on the first call; C++ makes that creation
// thread-safe, and the object has no fields of its own.
std::shared_ptr<FileSystem> real()
{
    static const std::shared_ptr<FileSystem> fs = std::make_shared<RealFileSystem>();
    return fs;
}

FaultyFileSystem::FaultyFileSystem(std::shared_ptr<FileSystem> inner) : m_inner(std::move(inner))
{
}

// Rules are tried in the order they were added, so an earlier one wins over a later one that also
// matches.
void FaultyFileSystem::addRule(const Rule &rule)
{
    QMutexLocker lock(&m_mutex);
    m_rules.append(rule);
}

// The count that fired() answers is kept.
void FaultyFileSystem::clearRules()
{
    QMutexLocker lock(&m_mutex);
    m_rules.clear();
}

int FaultyFileSystem::fired() const
{
    QMutexLocker lock(&m_mutex);
    return m_fired;
}

// Finds the first rule that applies to a call and copies it out, so that callers run its callback
// after the mutex is released; the callback may then use this file system or add rules. `before`
// is the number of bytes already moved and `size` that of the present call; both matter only for
// reads and writes.
bool FaultyFileSystem::take(Op op, const QString &path, qint64 before, qint64 size, Rule *out, bool *clipOnly)
{
    QMutexLocker lock(&m_mutex);
    if (clipOnly)
        *clipOnly = false;
    for (Rule &rule : m_rules) {
        // A rule whose count has come down to 0 is spent but stays in the list.
        if (rule.op != op || rule.times == 0)
            continue;
        // An empty pattern matches any path.
        if (!rule.pathContains.isEmpty() && !path.contains(rule.pathContains))
            continue;
        if ((op == OpRead || op == OpWrite) && rule.afterBytes > 0) {
            // Byte-counted: nothing happens before afterBytes; a call that
            // crosses it is clipped there, the next one meets the rule.
            if (before + size <= rule.afterBytes)
                continue;
            // With afterBytes 100, a call at 60 for 64 bytes would end at 124 and is clipped; a
            // call at 100 or later falls through to the firing below. Clipping neither uses up the
            // rule nor counts as fired.
            if (before < rule.afterBytes) {
                *out = rule;
                if (clipOnly)
                    *clipOnly = true;
                return true;
            }
        }
        // A negative count is never lowered, so such a rule keeps firing.
        if (rule.times > 0)
            --rule.times;
        ++m_fired;
        *out = rule;
        return true;
    }
    return false;
}

// The opened file is wrapped, so that rules on reading and writing can reach it later.
std::unique_ptr<File> FaultyFileSystem::open(const QString &path, int flags, Error *error)
{
    Rule rule;
    if (take(OpOpen, path, 0, 0, &rule) && rule.err) {
        setError(error, errorFromErrno(rule.err, QStringLiteral("open %1").arg(path)));
        return nullptr;
    }
    std::unique_ptr<File> inner = m_inner->open(path, flags, error);
    if (!inner)
        return nullptr;
    return std::make_unique<FaultyFile>(std::move(inner), this);
}

FileStat FaultyFileSystem::stat(const QString &path, Error *error)
{
    Rule rule;
    if (take(OpStat, path, 0, 0, &rule)) {
        // Here err comes first, and the callback runs only for a rule without one; in FaultyFile
        // it is the other way round.
        if (rule.err) {
            setError(error, errorFromErrno(rule.err, QStringLiteral("stat %1").arg(path)));
            return FileStat();
        }
        if (rule.onReach)
            rule.onReach(path);
    }
    return m_inner->stat(path, error);
}

// Rules are matched against the source path only, not the target.
Error FaultyFileSystem::rename(const QString &from, const QString &to, bool replace)
{
    Rule rule;
    if (take(OpRename, from, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("rename %1").arg(from));
    return m_inner->rename(from, to, replace);
}

Error FaultyFileSystem::remove(const QString &path)
{
    Rule rule;
    if (take(OpRemove, path, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("remove %1").arg(path));
    return m_inner->remove(path);
}

Error FaultyFileSystem::makePath(const QString &path)
{
    Rule rule;
    if (take(OpMakePath, path, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("make %1").arg(path));
    return m_inner->makePath(path);
}

QStringList FaultyFileSystem::list(const QString &folder, Error *error)
{
    Rule rule;
    // Plain and detailed listings share one operation, so a rule for OpList strikes whichever
    // comes first.
    const bool met = take(OpList, folder, 0, 0, &rule);
    if (met && !rule.err && rule.onReach)
        rule.onReach(folder);
    if (met && rule.err) {
        setError(error, errorFromErrno(rule.err, QStringLiteral("list %1").arg(folder)));
        return {};
    }
    return m_inner->list(folder, error);
}

Error FaultyFileSystem::listEntries(const QString &folder, std::vector<DirEntry> *out, const std::atomic<bool> *cancel)
{
    Rule rule;
    const bool met = take(OpList, folder, 0, 0, &rule);
    if (met && !rule.err && rule.onReach)
        rule.onReach(folder);
    if (met && rule.err) {
        out->clear();
        // For listings afterBytes counts entries, not bytes: with 3 and a folder of 10, the caller
        // gets three entries together with the error. With 0 the list stays empty.
        if (rule.afterBytes > 0) {
            // The reading breaks off after the first entries.
            m_inner->listEntries(folder, out, cancel);
            if (qint64(out->size()) > rule.afterBytes)
                out->resize(size_t(rule.afterBytes));
        }
        return errorFromErrno(rule.err, QStringLiteral("list %1").arg(folder));
    }
    return m_inner->listEntries(folder, out, cancel);
}

qint64 FaultyFileSystem::freeSpace(const QString &path, Error *error)
{
    Rule rule;
    if (take(OpFreeSpace, path, 0, 0, &rule)) {
        if (rule.err) {
            setError(error, errorFromErrno(rule.err, QStringLiteral("free space %1").arg(path)));
            return -1;
        }
        // 0 is a valid answer and plays a full volume; a negative value means that the rule sets
        // no figure, and the wrapped file system is asked.
        if (rule.freeSpace >= 0)
            return rule.freeSpace;
    }
    return m_inner->freeSpace(path, error);
}

// Shares OpOpen with open(), so one rule covers both ways of opening.
std::unique_ptr<File> FaultyFileSystem::openBelow(const QString &root, const QString &path, int flags, Error *error)
{
    Rule rule;
    if (take(OpOpen, path, 0, 0, &rule) && rule.err) {
        setError(error, errorFromErrno(rule.err, QStringLiteral("open %1").arg(path)));
        return nullptr;
    }
    std::unique_ptr<File> inner = m_inner->openBelow(root, path, flags, error);
    if (!inner)
        return nullptr;
    return std::make_unique<FaultyFile>(std::move(inner), this);
}

// The rule is asked before the wrapped file system checks that the path lies below root, so an
// injected error can hide a refusal.
Error FaultyFileSystem::makePathBelow(const QString &root, const QString &path)
{
    Rule rule;
    if (take(OpMakePath, path, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("make %1").arg(path));
    return m_inner->makePathBelow(root, path);
}

// As in rename(), only the source path is matched.
Error FaultyFileSystem::renameBelow(const QString &root, const QString &from, const QString &to, bool replace)
{
    Rule rule;
    if (take(OpRename, from, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("rename %1").arg(from));
    return m_inner->renameBelow(root, from, to, replace);
}

// Uses OpRemove like remove(), so a rule limited to one firing is spent by whichever call comes
// first.
Error FaultyFileSystem::removeBelow(const QString &root, const QString &path)
{
    Rule rule;
    if (take(OpRemove, path, 0, 0, &rule) && rule.err)
        return errorFromErrno(rule.err, QStringLiteral("remove %1").arg(path));
    return m_inner->removeBelow(root, path);
}

} // namespace yfs
