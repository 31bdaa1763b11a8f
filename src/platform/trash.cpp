/*
 * Moves an entry by rename into a trash on its own volume. moveToTrash takes the home trash when
 * the devices match; otherwise topDirOf finds the top of the volume and volumeTrashFor a trash
 * there. It then reserves a name by creating the info file and renames the entry into the files
 * folder, removing the info file again if that fails. Callers running at once are kept apart by
 * the exclusive creation and by renameNoReplace.
 */
#include "trash.h"

#include "renaming.h"
#include "runtimedirs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Every trash folder we use is ours alone: a folder that another user made
// in our name (on a shared volume anyone can create $topdir/.Trash-$uid)
// would hand them what we delete.
bool ensureTrashDirs(const QString &trash)
{
    // The trash comes first because ensure_private_dir makes one level only.
    return ensure_private_dir(trash) && ensure_private_dir(trash + QStringLiteral("/files"))
           && ensure_private_dir(trash + QStringLiteral("/info"));
}

// Walks up from the entry's folder to the top of its volume.
QString topDirOf(const QString &folder, dev_t device)
{
    QString current = folder;
    // With a volume mounted at /mnt/usb, the walk from /mnt/usb/a/b stops at /mnt/usb, since /mnt
    // is on another device. The root is its own parent and ends the walk too.
    for (int guard = 0; guard < 4096; ++guard) {
        const QString parent = QFileInfo(current).path();
        struct stat st;
        if (parent == current || ::lstat(QFile::encodeName(parent).constData(), &st) != 0
            || st.st_dev != device)
            return current;
        current = parent;
    }
    return current;
}

// $topdir/.Trash/$uid when $topdir/.Trash is a real, sticky folder; else
// $topdir/.Trash-$uid.
QString volumeTrashFor(const QString &topDir)
{
    const QString uid = QString::number(::getuid());
    const QString shared = topDir + QStringLiteral("/.Trash");
    struct stat st;
    // The sticky bit keeps users from removing or renaming one another's folders inside. When our
    // folder there cannot be made private, the .Trash-$uid form is tried next.
    if (::lstat(QFile::encodeName(shared).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_mode & S_ISVTX)) {
        const QString own = shared + QLatin1Char('/') + uid;
        if (ensureTrashDirs(own))
            return own;
    }
    const QString own = topDir + QStringLiteral("/.Trash-") + uid;
    if (ensureTrashDirs(own))
        return own;
    return QString();
}

QByteArray trashInfo(const QString &recordedPath)
{
    QByteArray info("[Trash Info]\nPath=");
    // Slashes stay as they are, while a space becomes %20 and a newline %0A, so a file name cannot
    // break the line format.
    info += QUrl::toPercentEncoding(recordedPath, "/");
    info += "\nDeletionDate=";
    info += QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toLatin1();
    info += '\n';
    return info;
}

bool writeAll(int fd, const QByteArray &data)
{
    // A write may take fewer bytes than offered; done advances by what was taken, and an
    // interrupted write is repeated.
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

QString homeTrashPath()
{
    QString dataHome = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return dataHome + QStringLiteral("/Trash");
}

bool moveToTrash(const QString &path, QString *trashedAs)
{
    if (path.isEmpty())
        return false;
    const QFileInfo entry(path);
    // Cleaning drops a trailing slash, so "/tmp/a/" yields the name "a". The root yields an empty
    // name and is refused below.
    const QString absolute = QDir::cleanPath(entry.absoluteFilePath());
    const QString name = QFileInfo(absolute).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    struct stat st;
    // lstat examines the entry itself, so a dangling link can be trashed and a link counts for the
    // volume it lies on.
    if (::lstat(QFile::encodeName(absolute).constData(), &st) != 0)
        return false;

    // Pick the trash on the entry's own volume.
    QString trash;
    QString recorded = absolute;
    const QString home = homeTrashPath();
    QDir().mkpath(QFileInfo(home).path());
    struct stat homeSt;
    // Before first use the trash does not exist; its parent folder, made just above, then tells
    // the device.
    const QString homeProbe = QFileInfo::exists(home) ? home : QFileInfo(home).path();
    if (::stat(QFile::encodeName(homeProbe).constData(), &homeSt) == 0 && homeSt.st_dev == st.st_dev) {
        if (ensureTrashDirs(home))
            trash = home;
    } else {
        const QString topDir = topDirOf(QFileInfo(absolute).path(), st.st_dev);
        trash = volumeTrashFor(topDir);
        // For top /mnt/usb and entry /mnt/usb/a/b this records a/b, the + 1 skipping the slash.
        if (!trash.isEmpty() && topDir != QLatin1String("/"))
            recorded = absolute.mid(topDir.size() + 1); // relative to the volume's top
    }
    if (trash.isEmpty())
        return false;
    // The added slash keeps a sibling such as Trash2 from matching.
    if (absolute == trash || absolute.startsWith(trash + QLatin1Char('/')))
        return false; // never trash the trash

    // Reserve a free name by creating its info file exclusively, then move.
    for (int attempt = 1; attempt <= 10000; ++attempt) {
        // Candidates for a.txt run a.txt, a.txt.2, a.txt.3 and so on.
        const QString candidate = attempt == 1 ? name : name + QLatin1Char('.') + QString::number(attempt);
        const QString infoPath = trash + QStringLiteral("/info/") + candidate + QStringLiteral(".trashinfo");
        const QString filesPath = trash + QStringLiteral("/files/") + candidate;
        const QByteArray infoLocal = QFile::encodeName(infoPath);
        const int fd = ::open(infoLocal.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = writeAll(fd, trashInfo(recorded));
        const bool closed = ::close(fd) == 0;
        if (written && closed && renameNoReplace(absolute, filesPath)) {
            if (trashedAs)
                *trashedAs = filesPath;
            return true;
        }
        // Saved because unlink may overwrite errno, which decides between another name and giving
        // up.
        const int error = errno;
        ::unlink(infoLocal.constData());
        if (written && closed && error == EEXIST)
            continue; // a stray entry without info file holds the name
        return false;
    }
    return false;
}

} // namespace platform
