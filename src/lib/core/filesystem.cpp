/*
 * Path helpers, file tests and file changes for local files, with lookups for hosts, drives and
 * conflict names. The tests ask the operating system directly, mostly through lstatPath, so a link
 * is seen as itself unless a function follows it on purpose. Copy, rename and entry removal go
 * through a replaceable yfs::FileSystem held under a mutex; the bool forms fetch it from Backend()
 * and drop the error detail. Copying writes a partial file beside the target and renames it last,
 * and Move falls back to that copy when a rename fails. Remove chooses between the Trash and
 * permanent deletion and obeys a process-wide switch.
 */
#include "filesystem.h"
#include "filesystem_p.h"
#include "foldericon.h"
#include "fileio.h"

#include "drives.h"
#include "filetimes.h"
#include "hostlookup.h"
#include "trash.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared with QString::size(), which counts UTF-16 units and not encoded bytes. A path of
// exactly 260 units still goes to the Trash in Remove; one of 261 does not.
const int kMaxPath = 260;

// Gives the bytes the system calls expect. Callers use constData() on the temporary inside the
// same expression; a pointer kept beyond that statement would dangle.
QByteArray local(const QString &path)
{
    return QFile::encodeName(path);
}

// Looks at the entry itself, so a link is described as a link and a broken link still succeeds. On
// false, st holds nothing usable and must not be read.
bool lstatPath(const QString &path, struct stat *st)
{
    if (path.isEmpty())
        return false;
    return ::lstat(local(path).constData(), st) == 0;
}

QString nfd(const QString &path)
{
    return path.normalized(QString::NormalizationForm_D);
}

// A path that ends in "/" gives an empty string, which is why IsHidden strips trailing slashes
// first.
QString lastSection(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

// Text only, without touching the disk: "x" gives ".", "/x" gives "/", and "/a/b" gives "/a". A
// trailing slash is not skipped, so "/a/b/" gives "/a/b".
QString parentFolder(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// Callers of the attribute tests may hand over "\\"-separated paths; when the
// path does not exist as given, its "/" form is tried.
bool lstatAttributes(const QString &path, struct stat *st, QString *used)
{
    *used = path;
    // The path as given is tried first because a backslash is a legal character in a file name
    // here; converting at once would miss such files.
    if (lstatPath(path, st))
        return true;
    if (!path.contains(QLatin1Char('\\')))
        return false;
    *used = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    return lstatPath(*used, st);
}

// Read by Remove only. Atomic, so it can be switched from one thread while another deletes.
std::atomic<bool> g_deletionEnabled{true};

// Guards g_syncRoot: copying a QString while another thread assigns it is a data race.
QMutex g_syncRootMutex;
QString g_syncRoot;

// Deletes through the recycle bin (the Trash) when asked to, else for good.
bool remove_internal(const QString &path, bool toRecycleBin)
{
    const bool ok = toRecycleBin ? platform::moveToTrash(path) : FileSystem::RemoveRecursively(path);
    if (!ok)
        qDebug() << "remove_internal" << "fail" << errno << path.size();
    return ok;
}

// The entry at path could not be deleted because its folder is write-protected:
// give the owner write access to the folder again so that a later call succeeds.
void makeParentWritable(const QString &path)
{
    // Deleting an entry needs rights on the folder that holds it, not on the entry, so the
    // parent's mode is the one changed.
    const QString parent = parentFolder(path);
    struct stat st;
    // Because lstat is used, a parent that is itself a link fails the folder test and is left
    // alone, as is a folder its owner can already write to.
    if (!lstatPath(parent, &st) || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR))
        return;
    // The mask drops the file type bits and keeps the permission and special bits. Search
    // permission is added along with write, since removing an entry needs both: 0555 becomes 0755
    // and 0444 becomes 0744.
    if (::chmod(local(parent).constData(), (st.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0)
        qDebug() << "Unable to set normal file attributes for" << parent << errno;
}

} // namespace

namespace FileSystem {

// --- path forms ---------------------------------------------------------------

QString LongPath(const QString &path)
{
    // Runs after the separators have been converted, so it needs to look for backslashes only:
    // "c:/a   /b" becomes "\\?\c:\a \b".
    static const QRegularExpression spaceBeforeSeparator(QStringLiteral("\\s{1,}\\\\"));
    QString out;
    const QString prefix = QStringLiteral("\\\\?\\");
    // A path already in long form keeps its prefix and is not given a second one. This test has to
    // precede the others, as the last branch would accept such a path too.
    if (path.startsWith(prefix)) {
        out = prefix + QString(path.mid(prefix.size())).replace(QLatin1Char('/'), QLatin1Char('\\'));
    } else if (path.startsWith(QLatin1String("//"))) {
        // The two leading slashes are cut off before "UNC\" is added: "//srv/share" becomes
        // "\\?\UNC\srv\share".
        out = prefix + QStringLiteral("UNC\\") + QString(path.mid(2)).replace(QLatin1Char('/'), QLatin1Char('\\'));
    } else {
        out = prefix + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
    out.replace(spaceBeforeSeparator, QStringLiteral(" \\"));
    return out;
}

QString LongPathName(const QString &path)
{
    return path;
}

QString ShortPathName(const QString &path)
{
    return path;
}

QString DriveLetter(const QString &path)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Z]{1}:$"),
                                          QRegularExpression::CaseInsensitiveOption);
    // The letter's case is kept and left(3) takes what there is: "c:/x" gives "c:/", while a bare
    // "c:" gives "c:".
    if (path.size() >= 2 && drive.match(path.left(2)).hasMatch())
        return path.left(3);
    return QStringLiteral("/");
}

// --- path kinds -------------------------------------------------------------------

int PathType(const QString &path)
{
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return Remote;
    if (platform::isRemoteFileSystem(path))
        return Remote;
    return Local;
}

// PathTypeFromName reads these texts back, so both functions must change together. A number
// outside the enum, such as 7, gives "Invalid", which reads back as 0.
QString PathTypeName(int type)
{
    switch (type) {
    case Local: return QStringLiteral("Local");
    case External: return QStringLiteral("External");
    case Remote: return QStringLiteral("Remote");
    default: return QStringLiteral("Invalid");
    }
}

int PathTypeFromName(const QString &name)
{
    if (name == QLatin1String("Local"))
        return Local;
    if (name == QLatin1String("Remote"))
        return Remote;
    if (name == QLatin1String("External"))
        return External;
    return Invalid;
}

Network::IPAddress GetIpForPath(const QString &path)
{
    // A missing path is turned away before any host is looked up.
    if (!Exists(path)) {
        qDebug() << "GetIpForPath" << "not exists" << path;
        return Network::IPAddress::invalid();
    }
    const int type = PathType(path);
    if (type == Local || type == External)
        return Network::IPAddress::local();
    QString host;
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\"))) {
        const QString normal = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // SectionSkipEmpty ignores the empty pieces before the leading slashes, so section 0 of
        // "//srv/share" is "srv".
        host = normal.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    } else {
        host = platform::remoteHostOfPath(path);
    }
    const QString address = platform::lastIPv4AddressOf(host);
    return address.isEmpty() ? Network::IPAddress::invalid() : Network::IPAddress(address);
}

// --- tests -------------------------------------------------------------------------

bool Exists(const QString &path)
{
    struct stat st;
    if (lstatPath(path, &st))
        return true;
    // QFileInfo gets a second try at a name lstat did not find. A broken link has already been
    // accepted above, where this call alone would reject it.
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Form D splits accented letters: a name stored as "e" plus a combining accent is found even when
// the caller passes the single composed letter.
bool ExistsAnyNormalization(const QString &path)
{
    return Exists(path) || Exists(nfd(path));
}

bool IsDir(const QString &path)
{
    struct stat st;
    if (!lstatPath(path, &st))
        return false;
    if (S_ISDIR(st.st_mode))
        return true;
    // Reached for anything that is not itself a folder. QFileInfo follows links, so a link to a
    // folder answers true and a plain file or broken link false.
    return QFileInfo(path).isDir();
}

bool IsDirectory(const QString &path)
{
    struct stat st;
    return lstatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool IsEmptyDir(const QString &path)
{
    if (!IsDir(path))
        return false;
    // Links, and entries the user cannot read, are not counted: such a folder
    // holds nothing that backup or sync would take.
    const QDir dir(path);
    return dir.entryList(QDir::Dirs | QDir::Files | QDir::Readable | QDir::Hidden | QDir::NoSymLinks
                             | QDir::NoDotAndDotDot,
                         QDir::NoSort)
        .isEmpty();
}

bool IsHidden(const QString &path)
{
    struct stat st;
    QString normal;
    if (!lstatAttributes(path, &st, &normal))
        return true; // unreadable attributes count as hidden
    // Turns "/a/.b/" into "/a/.b" so that the last section is ".b". The size test keeps "/"
    // intact; its last section is empty, and so the root is not hidden.
    while (normal.size() > 1 && normal.endsWith(QLatin1Char('/')))
        normal.chop(1);
    return lastSection(normal).startsWith(QLatin1Char('.'));
}

bool IsSystem(const QString &path)
{
    struct stat st;
    QString used;
    if (!lstatAttributes(path, &st, &used))
        return false;
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// A shared beginning is not enough: "/a/bc" starts with "/a/b", but the character after the prefix
// is "c", so the answer is false. "/a/b/c" passes, equal paths fail on length, and an empty parent
// accepts whatever starts with "/".
bool IsSubPath(const QString &parent, const QString &path)
{
    if (path.size() <= parent.size())
        return false;
    // Paths differing in letter case are different paths on this platform.
    // The path is longer than the parent: it goes on with a "/" after it.
    if (!path.startsWith(parent, Qt::CaseSensitive))
        return false;
    return parent.endsWith(QLatin1Char('/')) || path.at(parent.size()) == QLatin1Char('/');
}

qint64 ModifiedMs(const QFileInfo &info)
{
    struct stat st;
    // Computed from whole seconds plus the nanosecond part cut to milliseconds: 5 s and 250000000
    // ns give 5250.
    if (::stat(local(info.absoluteFilePath()).constData(), &st) == 0)
        return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A name the file system holds in another form: as QFileInfo finds it.
    const QDateTime modified = info.lastModified();
    return modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
}

qint64 FileSize(const QFileInfo &info)
{
    const QString absolute = info.absoluteFilePath();
    struct stat st;
    // For a link the size of its target is wanted. If the target is missing this stat fails, and
    // the lstat below reports the size of the link itself.
    if (info.isSymLink() && ::stat(local(absolute).constData(), &st) == 0)
        return st.st_size;
    if (lstatPath(absolute, &st))
        return st.st_size;
    // Only when the name is not found as given is its decomposed form tried.
    if (!Exists(absolute) && ::stat(local(nfd(absolute)).constData(), &st) == 0)
        return st.st_size;
    return info.size();
}

qint64 FreeSpace(const QString &path)
{
    const qint64 bytes = platform::freeBytes(path);
    if (bytes < 0)
        qDebug() << "Error GetDiskFreeSpaceEx for " << path;
    return bytes;
}

QStringList ListDir(const QString &folder)
{
    const QDir dir(folder);
    // An empty string makes QDir mean the current directory, so without this test an empty
    // argument would list the working folder.
    if (folder.isEmpty() || !dir.exists())
        return QStringList();
    // The System flag brings in sockets, pipes, devices and broken links, which QDir would
    // otherwise leave out. The order of the names is unspecified.
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDir::NoSort);
}

// --- changes ------------------------------------------------------------------------

// --- the file system behind the helpers ------------------------------------------

namespace {

// Guards the pointer g_backend only; calls on the file system behind it run without this lock.
QMutex g_backendMutex;
std::shared_ptr<yfs::FileSystem> g_backend;

const qint64 kCopyBlock = 1048576;

// A name beside target for the copy in progress; hidden, and unique for this
// process and call.
QString partialName(const QString &target)
{
    static std::atomic<quint64> counter{0};
    return parentFolder(target) + QStringLiteral("/.") + lastSection(target) + QStringLiteral(".part-")
           + QString::number(::getpid()) + QLatin1Char('-') + QString::number(++counter);
}

} // namespace

// The slot is filled with the real file system on first use, and again after SetBackend(nullptr).
// The caller gets a shared pointer of its own, so holding it keeps that file system alive across a
// swap.
std::shared_ptr<yfs::FileSystem> Backend()
{
    QMutexLocker lock(&g_backendMutex);
    if (!g_backend)
        g_backend = yfs::real();
    return g_backend;
}

void SetBackend(std::shared_ptr<yfs::FileSystem> backend)
{
    QMutexLocker lock(&g_backendMutex);
    g_backend = std::move(backend);
}

// The previous backend is read before the new one is set. The swap applies to the whole process,
// not just this thread, and nested scopes must end in reverse order, or an older backend would be
// put back too early.
ScopedBackend::ScopedBackend(std::shared_ptr<yfs::FileSystem> backend) : m_previous(Backend())
{
    SetBackend(std::move(backend));
}

ScopedBackend::~ScopedBackend()
{
    SetBackend(std::move(m_previous));
}

bool MakePath(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const Error error = Backend()->makePath(folder);
    if (error.isError())
        qDebug() << "unable to mkpath" << folder << error.message();
    return !error.isError();
}

namespace detail {

// blockSize must be above zero and fit an int, as it sizes the buffer. Both counters are filled in
// on failure too, and read and written may be null.
Error copyData(yfs::File &in, yfs::File &out, qint64 blockSize, qint64 *read, qint64 *written)
{
    QByteArray buffer(int(blockSize), Qt::Uninitialized);
    qint64 totalRead = 0;
    qint64 totalWritten = 0;
    Error result;
    for (;;) {
        Error error;
        const qint64 n = in.read(buffer.data(), blockSize, &error);
        if (n < 0) {
            result = error.isError() ? error : Error(Error::UnkownError, QStringLiteral("read %1").arg(in.path()));
            break;
        }
        // Zero bytes marks the end of the source, so an empty file copies successfully with both
        // counts at 0.
        if (n == 0)
            break;
        totalRead += n;
        const qint64 w = out.write(buffer.constData(), n, &error);
        if (w > 0)
            totalWritten += w;
        if (w < 0) {
            result = error.isError() ? error : Error(Error::UnkownError, QStringLiteral("write %1").arg(out.path()));
            break;
        }
        // With 1000 bytes offered and 600 taken, totalWritten grows by 600 and the other 400 are
        // offered once more, merely to learn the reason. The copy fails even if that second write
        // succeeds, and its bytes are not counted. A write that takes 0 bytes ends here as well.
        if (w != n) {
            // A short write fails the copy. The next write of the rest
            // usually says why (no space, an I/O error); without a reason,
            // a regular file takes fewer bytes than offered only when its
            // volume (or the user's share of it) is full.
            Error reason;
            if (out.write(buffer.constData() + w, n - w, &reason) < 0 && reason.isError())
                result = reason;
            else
                result = Error(Error::NoSpaceOnDevice,
                               QStringLiteral("short write to %1 (%2 of %3 bytes)").arg(out.path()).arg(w).arg(n));
            break;
        }
    }
    if (read)
        *read = totalRead;
    if (written)
        *written = totalWritten;
    return result;
}

// Each step runs only while no error is set, and the first error is the one returned. The source
// is opened before the target's folder is made, so an unreadable source creates nothing.
Error copyThrough(yfs::FileSystem &fs, const QString &source, const QString &target, qint64 blockSize)
{
    Error error;
    const yfs::FileStat info = fs.stat(source, &error);
    if (error.isError())
        return error;
    if (!info.exists)
        return Error(Error::DoesNotExist, QStringLiteral("no file %1").arg(source));
    if (info.isDir)
        return Error(Error::InvalidRequest, QStringLiteral("%1 is a folder").arg(source));
    std::unique_ptr<yfs::File> in = fs.open(source, yfs::Read, &error);
    if (!in)
        return error;
    const QString folder = parentFolder(target);
    // An error from this stat is not examined: a folder that cannot be confirmed goes to makePath,
    // whose result decides.
    const yfs::FileStat folderInfo = fs.stat(folder);
    if (!folderInfo.isDir) {
        error = fs.makePath(folder);
        if (error.isError())
            return error;
    }
    // The copy goes to a file beside the target and replaces it only when
    // complete, so a failed copy leaves no partial target behind.
    const QString partial = partialName(target);
    // Exclusive makes the open fail when the name is already taken, so the data cannot land in a
    // file that belongs to someone else.
    std::unique_ptr<yfs::File> out = fs.open(partial, yfs::Write | yfs::Create | yfs::Exclusive, &error);
    if (!out)
        return error;
    qint64 read = 0;
    qint64 written = 0;
    error = copyData(*in, *out, blockSize, &read, &written);
    if (!error.isError())
        error = out->flush();
    // Closed even after a failed copy, so that the partial file can be removed. A close error
    // counts, since it can report data that did not reach the disk, but it does not hide an
    // earlier error.
    const Error closed = out->close();
    if (!error.isError())
        error = closed;
    in->close();
    // The copy keeps the source's permission bits, as the system's copy does.
    if (!error.isError() && info.mode != 0)
        ::chmod(local(partial).constData(), mode_t(info.mode & 07777));
    // The only step that touches the target; true lets it replace an existing file.
    if (!error.isError())
        error = fs.rename(partial, target, true);
    if (error.isError()) {
        qDebug() << "copy failed" << source << "read" << read << "wrote" << written << error.message();
        const Error cleanup = fs.remove(partial);
        if (cleanup.isError())
            qDebug() << "unable to remove partial copy" << partial << cleanup.message();
    }
    return error;
}

Error moveByCopy(yfs::FileSystem &fs, const QString &source, const QString &target)
{
    // Taken before the copy, because the source's time is needed after the copy has been made.
    const yfs::FileStat info = fs.stat(source);
    const Error copied = copyThrough(fs, source, target, kCopyBlock);
    if (copied.isError())
        return copied;
    // Milliseconds are cut to whole seconds: 1234567 becomes 1234. A failure here does not stop
    // the move.
    SetModified(target, info.modifiedMs / 1000);
    // If the source cannot be removed, or deletion is switched off, the finished copy stays and
    // the caller gets an error with both files present.
    if (!Remove(source, false))
        return Error(Error::PermissionDenied, QStringLiteral("copied to %1, but could not remove %2").arg(target, source));
    return Error();
}

} // namespace detail

Error CopyFile(yfs::FileSystem &fs, const QString &source, const QString &target)
{
    return detail::copyThrough(fs, source, target, kCopyBlock);
}

bool CopyFile(const QString &source, const QString &target)
{
    // The temporary shared pointer lives to the end of the full expression, which keeps the
    // backend alive for the whole copy.
    return !CopyFile(*Backend(), source, target).isError();
}

Error Move(yfs::FileSystem &fs, const QString &source, const QString &target)
{
    // Has to come before the fallback: copying a file onto itself and then removing the source
    // would delete the only copy.
    if (source == target)
        return Error();
    // Whatever the reason for a failed rename, the copy is tried and its error replaces this one.
    // A folder is refused by copyThrough with InvalidRequest, so folders move only by rename.
    const Error renamed = fs.rename(source, target, true);
    if (!renamed.isError())
        return renamed;
    // Not on the same volume (or not renameable for another reason): copy,
    // and remove the source only once the copy is complete.
    return detail::moveByCopy(fs, source, target);
}

bool Move(const QString &source, const QString &target)
{
    return !Move(*Backend(), source, target).isError();
}

Error Rename(yfs::FileSystem &fs, const QString &oldPath, const QString &newPath)
{
    // Equal names succeed without a look at the disk, even if nothing exists there.
    if (oldPath == newPath)
        return Error();
    return fs.rename(oldPath, newPath, false);
}

bool Rename(const QString &oldPath, const QString &newPath)
{
    return !Rename(*Backend(), oldPath, newPath).isError();
}

bool RenamePath(const QString &oldPath, const QString &newPath)
{
    return Rename(oldPath, newPath);
}

bool RenameFile(const QString &oldPath, const QString &newPath)
{
    return Rename(oldPath, newPath);
}

bool Remove(const QString &path, bool force)
{
    if (!g_deletionEnabled.load()) {
        qWarning("will not delete : %s", qUtf8Printable(path));
        return false;
    }
    // Over the limit the entry is removed directly. The C call takes a file, a link or an empty
    // folder; when it fails, the steps below still run.
    if (path.size() > kMaxPath) {
        if (::remove(local(path).constData()) == 0) {
            qDebug("::removed() ok len[%d] path[%s]", int(path.size()), qUtf8Printable(path));
            return true;
        }
    }
    if (force || path.endsWith(QLatin1Char(' '))) {
        // A forced delete tries the cheap single call first and walks the tree only when that
        // fails, for example on a folder with content.
        if (force && ::remove(local(path).constData()) == 0)
            return true;
        if (RemoveRecursively(path))
            return true;
        return ::remove(local(path).constData()) == 0;
    }
    if (path.size() <= kMaxPath)
        remove_internal(path, true);
    // The answer comes from the disk and not from the Trash call, so a path that was already
    // missing counts as removed.
    return !Exists(path);
}

Error RemoveEntry(yfs::FileSystem &fs, const QString &path)
{
    if (path.isEmpty())
        return Error(Error::DoesNotExist, QStringLiteral("no path"));
    return fs.remove(path);
}

bool RemoveEntry(const QString &path)
{
    return !RemoveEntry(*Backend(), path).isError();
}

// Works from the leaves up: a folder can go only once its entries are gone. The first entry that
// fails ends the walk, leaving later siblings in place and earlier ones deleted.
bool RemoveRecursively(const QString &path)
{
    yfs::FileSystem &fs = *Backend();
    Error error;
    const yfs::FileStat info = fs.stat(path, &error);
    // A path that is already gone is a success, but only when the stat itself had no error;
    // otherwise the removal is attempted.
    if (!info.exists && !error.isError())
        return true;
    // cleanPath resolves dots and extra slashes first, so "/x/.." is recognised as the root and
    // refused too.
    if (QDir::cleanPath(path) == QLatin1String("/")) {
        qDebug() << "REM :(" << path;
        return false;
    }
    // One call settles files, links and empty folders, so only a folder that could not be removed
    // this way is listed.
    error = RemoveEntry(fs, path);
    if (!error.isError())
        return true;
    // A link to a folder must not be entered, or the contents of its target would be deleted.
    if (info.isDir && !info.isLink) {
        const QStringList names = fs.list(path);
        for (const QString &name : names) {
            const QString entry = path + QLatin1Char('/') + name;
            if (!RemoveRecursively(entry)) {
                qDebug() << "REM" << "Unable to recursivly delete" << entry;
                return false;
            }
        }
        error = RemoveEntry(fs, path);
        if (!error.isError())
            return true;
        if (error.code() == Error::PermissionDenied)
            makeParentWritable(path);
        qDebug() << "REM :(" << path << error.message();
        return false;
    }
    if (error.code() != Error::PermissionDenied) {
        qDebug() << "Error delete" << error.message() << (info.exists ? int(info.mode) : -1) << false;
        qDebug() << "REM :(" << path;
        return false;
    }
    // The mode is repaired for a later attempt; this call still reports failure.
    makeParentWritable(path);
    qDebug() << "REM :(" << path;
    return false;
}

// IsHidden also answers true for a path whose attributes cannot be read, so a missing path gives
// true here.
bool SetHidden(const QString &path)
{
    if (IsHidden(path))
        return true;
    qDebug() << "SetHidden: a name not starting with \".\" cannot be hidden here" << path;
    return false;
}

bool SetModified(const QString &path, qint64 seconds)
{
    if (!Exists(path))
        return false;
    if (platform::setModifiedTime(path, seconds))
        return true;
    qDebug() << "Failed to set modified time " << errno << path;
    return false;
}

// Works on the open handle, so the file needs no lookup by name. Call it after the last write,
// since further writes set the time anew.
bool SetDeviceModified(QFileDevice *file, uint seconds)
{
    if (!file || !file->isOpen()) {
        qDebug() << "Unable to GetFileTime for " << (file ? file->fileName() : QString());
        return false;
    }
    file->flush(); // buffered data written later would move the time again
    if (!platform::setModifiedTime(file->handle(), qint64(seconds))) {
        qDebug() << "Unable to SetFileTime for " << file->fileName() << errno;
        return false;
    }
    return true;
}

bool Open(QFile *file, QIODevice::OpenMode mode)
{
    if (!file)
        return false;
    if (file->open(mode))
        return true;
    // The QFile keeps the decomposed name afterwards, whether or not the second attempt succeeds;
    // a caller that reads fileName() later sees that form.
    file->setFileName(nfd(file->fileName()));
    return file->open(mode);
}

void SetDeletionEnabled(bool enabled)
{
    g_deletionEnabled.store(enabled);
}

bool IsDeletionEnabled()
{
    return g_deletionEnabled.load();
}

void SetSyncRoot(const QString &path)
{
    QMutexLocker lock(&g_syncRootMutex);
    g_syncRoot = path;
}

QString SyncRoot()
{
    QMutexLocker lock(&g_syncRootMutex);
    return g_syncRoot;
}

} // namespace FileSystem

QString long_path_name_win32(const QString &path)
{
    return FileSystem::LongPathName(path);
}

QString shared_icon_path(const QString &folder)
{
    return QString(folder + QStringLiteral("/iconshared.ico")).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// The name should contain a dot: for "abc" the part list is empty after takeLast, and X would give
// "X.abc". next_conflict_name tests for the dot before calling this.
QString insert_before_extension(const QString &name, const QString &text)
{
    QStringList parts = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QString last = parts.takeLast();
    return parts.join(QLatin1Char('.')) + text + QLatin1Char('.') + last;
}

QString join_backslash_pair(const QPair<QString, QString> &pair)
{
    return QStringLiteral("%1 \\ %2").arg(pair.first, pair.second);
}

QString next_conflict_name(const QString &name)
{
    // The group may repeat but keeps only its last number, so a match yields one text for
    // "(Conflicted)" and two for "(Conflicted 12)".
    static const QRegularExpression marker(QStringLiteral("\\(Conflicted\\s*(\\s*\\d+\\s*)*\\)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = marker.match(name);
    if (!match.hasMatch()) {
        if (!name.contains(QLatin1Char('.')))
            return name + QStringLiteral("(Conflicted)");
        return insert_before_extension(name, QStringLiteral("(Conflicted)"));
    }
    QStringList captures = match.capturedTexts();
    // Drops an empty capture, so that the size below tells a marker without a number from one with
    // a number.
    captures.removeAll(QString());
    if (captures.size() == 1)
        return QString(name).replace(QStringLiteral("(Conflicted)"), QStringLiteral("(Conflicted 1)"));
    if (captures.size() == 2) {
        bool ok = false;
        const qint64 n = captures.at(1).trimmed().toLongLong(&ok);
        // Catches a number too large for 64 bits as well as the largest one that fits, where n + 1
        // would overflow.
        if (!ok || n == std::numeric_limits<qint64>::max()) {
            qWarning("Invalid N in (Conflicted N) [%s]", qUtf8Printable(name));
            return name;
        }
        // Searches for the marker in its plain spelling, which is stricter than the pattern:
        // "(Conflicted 12)" becomes "(Conflicted 13)", but "(Conflicted 01)" is sought as
        // "(Conflicted 1)", not found, and the name comes back unchanged.
        return QString(name).replace(QStringLiteral("(Conflicted %1)").arg(n),
                                     QStringLiteral("(Conflicted %1)").arg(n + 1));
    }
    qWarning("Invalid number of captures %d : %s", int(captures.size()), qUtf8Printable(name));
    return name;
}

// Splitting first keeps dots in folder names out of play: "/v1.2/notes" becomes
// "/v1.2/notes(Conflicted)", where the whole path would have been cut at the dot in "v1.2".
QString next_conflict_path(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return next_conflict_name(path);
    return path.left(slash + 1) + next_conflict_name(path.mid(slash + 1));
}

QString links_folder_path()
{
    qDebug() << "ERROR. NO SUCH KEY";
    return QString();
}

bool set_folder_custom_icon(const QString &folder, const QString &iconFile)
{
    if (platform::setFolderIcon(folder, iconFile))
        return true;
    qDebug() << "set_folder_custom_icon: unable to write the icon record" << folder << iconFile;
    return false;
}

namespace Yelvo {

// Translates the platform's kinds into this enum by name, so the two need not share numbers. A
// kind without a case of its own gives DriveOther, without a log line.
drive_type get_drive_type(const QString &path)
{
    switch (platform::driveKind(path)) {
    case platform::DriveKind::Removable:
        qDebug() << "removeable drive" << path;
        return DriveRemovable;
    case platform::DriveKind::Fixed:
        qDebug() << "fixed drive" << path;
        return DriveFixed;
    case platform::DriveKind::Remote:
        qDebug() << "remote drive" << path;
        return DriveRemote;
    case platform::DriveKind::ReadOnly:
        qDebug() << "readonly drive" << path;
        return DriveReadOnly;
    default:
        return DriveOther;
    }
}

} // namespace Yelvo
