/*
 * Decides whether the configured sync folder is still the one synced before. checkSyncRoot() goes
 * from the path itself to the folder's identity and then to its marker file, and the first check
 * that fails sets the state and message. The identity is compared with a SyncRootRecord, kept as a
 * small JSON file beside the database; the folder's present identity comes back in the result in
 * the same form, ready for save(). markerMismatch() compares the marker's content with the
 * settings and shares its last verdict between threads under a mutex.
 */
#include "syncroot.h"

#include "logging.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace YSync {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString clean(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(path);
}

SyncRootCheck failed(SyncRootState state, const QString &message)
{
    SyncRootCheck c;
    c.state = state;
    c.message = message;
    return c;
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

QString SyncRootRecord::pathFor(const QString &databasePath)
{
    return databasePath.isEmpty() ? QString() : databasePath + QStringLiteral(".root");
}

SyncRootRecord SyncRootRecord::load(const QString &databasePath)
{
    SyncRootRecord r;
    QFile file(pathFor(databasePath));
    // An empty database path gives an empty file name, which ends here as an invalid record. So
    // does a file above 4096 bytes, before any of it is read.
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return r;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonValue device = o.value(QStringLiteral("device"));
    const QJsonValue inode = o.value(QStringLiteral("inode"));
    if (!device.isString() || !inode.isString())
        return r;
    bool okDevice = false;
    bool okInode = false;
    r.device = device.toString().toULongLong(&okDevice);
    r.inode = inode.toString().toULongLong(&okInode);
    r.linked = o.value(QStringLiteral("linked")).toBool();
    // A number that does not parse leaves its flag false, and inode 0 is refused as well, so a
    // damaged record counts as no record instead of as a different folder.
    r.valid = okDevice && okInode && r.inode != 0;
    return r;
}

bool SyncRootRecord::save(const QString &databasePath) const
{
    const QString path = pathFor(databasePath);
    if (path.isEmpty())
        return false;
    // Written whole or not at all, like the database beside it.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // The numbers are stored as text because a JSON number read as a double is exact only up to
    // 2^53: 9007199254740993 would come back as 9007199254740992 and the folder would look
    // replaced. load() accepts only strings for the same two keys.
    const QJsonObject o{{QStringLiteral("device"), QString::number(device)},
                        {QStringLiteral("inode"), QString::number(inode)},
                        {QStringLiteral("linked"), linked}};
    out.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    // A failed write() makes commit() return false and leaves an earlier record untouched, so this
    // one result covers both steps.
    return out.commit();
}

bool SyncRootRecord::remove(const QString &databasePath)
{
    const QString path = pathFor(databasePath);
    // Having nothing to remove counts as success; false means that a record exists and could not
    // be deleted.
    return path.isEmpty() || !QFile::exists(path) || QFile::remove(path);
}

const char *syncRootStateName(SyncRootState state)
{
    switch (state) {
    case SyncRootState::Ready:
        return "ready";
    case SyncRootState::Missing:
        return "missing";
    case SyncRootState::Unreadable:
        return "unreadable";
    case SyncRootState::NotAFolder:
        return "not a folder";
    case SyncRootState::BecameLink:
        return "replaced by a link";
    case SyncRootState::OtherVolume:
        return "on another volume";
    case SyncRootState::Replaced:
        return "replaced";
    case SyncRootState::NoMarker:
        return "without its sync-state file";
    case SyncRootState::ForeignMarker:
        return "with a foreign sync-state file";
    }
    return "unknown";
}

namespace {

// The whole of a file of at most max bytes; false when it cannot be read or
// is larger.
bool readSmallFile(const QString &path, int max, QByteArray *bytes)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes->clear();
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A signal can interrupt the read before any byte arrives; that is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // The size is tested before appending, so the buffer never exceeds max. With max 5000,
        // reads of 4096 and 904 bytes pass, while 4096 and 905 fail. Counting the bytes read also
        // catches a file that grows meanwhile.
        if (n < 0 || bytes->size() + n > max) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes->append(chunk, int(n));
    }
    ::close(fd);
    return ok;
}

// The verdict on the last sync-state file read: the sync reads it before
// and after each download, and it hardly ever changes. Its bytes are read
// each time; only the same bytes against the same settings take the
// verdict given before.
struct MarkerVerdict
{
    QString markerPath, local, databasepath, username, remote;
    QByteArray bytes;
    QString mismatch;

    bool answers(const syncdata &settings, const QString &path, const QByteArray &read) const
    {
        // The settings are compared as written, not cleaned: "/s" against "/s/" merely misses the
        // stored verdict and leads to a new comparison. Every setting that compareMarker() uses
        // must be listed here, or a changed setting would get an outdated answer.
        return markerPath == path && local == settings.local && databasepath == settings.databasepath
               && username == settings.username && remote == settings.remote && bytes == read;
    }
};

QMutex g_verdictMutex;
MarkerVerdict g_lastVerdict;

QString compareMarker(const syncdata &settings, const QString &markerPath, const QByteArray &bytes)
{
    const auto parsed = syncdata::fromJson(bytes);
    if (!parsed || parsed->username.isEmpty() || parsed->remote.isEmpty() || parsed->local.isEmpty())
        return QStringLiteral("its sync-state file %1 cannot be read as one").arg(markerPath);
    const syncdata &marker = *parsed;
    // Both sides are cleaned first, so "/home/u/Sync/" and "/home/u/Sync" name the same folder.
    if (clean(marker.local) != clean(settings.local))
        return QStringLiteral("its sync-state file names the folder %1, not %2").arg(marker.local, settings.local);
    // A marker without a database path is accepted; only one that names a different database is
    // refused.
    if (!marker.databasepath.isEmpty() && clean(marker.databasepath) != clean(settings.databasepath))
        return QStringLiteral("its sync-state file names the database %1, not %2")
            .arg(marker.databasepath, settings.databasepath);
    if (marker.username != settings.username || clean(marker.remote) != clean(settings.remote))
        return QStringLiteral("its sync-state file belongs to %1 (%2), not to %3 (%4)")
            .arg(marker.username, marker.remote, settings.username, settings.remote);
    return QString();
}

} // namespace

QString markerMismatch(const syncdata &settings, const QString &markerPath)
{
    QByteArray bytes;
    if (!readSmallFile(markerPath, syncdata::MaxStateFileBytes, &bytes))
        return QStringLiteral("its sync-state file %1 cannot be read as one").arg(markerPath);
    {
        // The lock covers just the look-up and the copy of the answer. Parsing happens outside it,
        // so two threads may compare the same bytes at once; both reach the same result and the
        // later one is stored.
        QMutexLocker lock(&g_verdictMutex);
        if (g_lastVerdict.answers(settings, markerPath, bytes))
            return g_lastVerdict.mismatch;
    }
    const QString mismatch = compareMarker(settings, markerPath, bytes);
    QMutexLocker lock(&g_verdictMutex);
    // Paths, settings, bytes and verdict are replaced together under the lock, so a reader cannot
    // pair one file's bytes with another's verdict.
    g_lastVerdict = MarkerVerdict{markerPath,   settings.local, settings.databasepath, settings.username,
                                  settings.remote, bytes,       mismatch};
    return mismatch;
}

SyncRootCheck checkSyncRoot(const syncdata &settings, const SyncRootRecord &record,
                            const std::function<bool()> &holdsRows)
{
    const QString root = settings.local;
    if (root.isEmpty() || QDir::isRelativePath(root))
        return failed(SyncRootState::Missing, QStringLiteral("The sync folder is not configured"));
    const QByteArray path = native(root);
    struct stat own;
    if (::lstat(path.constData(), &own) != 0) {
        // errno is saved at once, since the calls that build the message may change it.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return failed(SyncRootState::Missing, QStringLiteral("The sync folder %1 is missing").arg(root));
        return failed(SyncRootState::Unreadable,
                      QStringLiteral("The sync folder %1 cannot be looked at: %2").arg(root, errnoText(err)));
    }
    const bool linked = S_ISLNK(own.st_mode);
    // Tested before the link is followed, because its target may be a perfectly good folder. A
    // link passes when the record says the path was one already, or when there is no valid record
    // to contradict it.
    if (linked && record.valid && !record.linked)
        return failed(SyncRootState::BecameLink,
                      QStringLiteral("The sync folder %1 was replaced by a link").arg(root));
    // For a plain folder the lstat() result serves as it is; for a link, stat() overwrites it with
    // the target's data, so the identity below is that of the folder and not of the link.
    struct stat target = own;
    if (linked && ::stat(path.constData(), &target) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return failed(SyncRootState::Missing,
                          QStringLiteral("The folder the sync folder link %1 leads to is missing").arg(root));
        return failed(SyncRootState::Unreadable,
                      QStringLiteral("The sync folder %1 cannot be looked at: %2").arg(root, errnoText(err)));
    }
    if (!S_ISDIR(target.st_mode))
        return failed(SyncRootState::NotAFolder, QStringLiteral("The sync folder %1 is not a folder").arg(root));
    // A folder that cannot be listed looks empty: it is not taken as one.
    if (DIR *dir = ::opendir(path.constData())) {
        ::closedir(dir);
    } else {
        const int err = errno;
        return failed(SyncRootState::Unreadable,
                      QStringLiteral("The sync folder %1 cannot be read: %2").arg(root, errnoText(err)));
    }

    SyncRootCheck check;
    // From here on the result carries the folder's identity even when a later check fails; the
    // earlier returns leave it invalid.
    check.seen.device = quint64(target.st_dev);
    check.seen.inode = quint64(target.st_ino);
    check.seen.linked = linked;
    check.seen.valid = true;

    const QString marker = syncdata::stateFilePathOf(root);
    struct stat markerStat;
    bool markerThere = false;
    // lstat() does not follow links, so a dangling link in the marker's place counts as present
    // and then fails when markerMismatch() tries to open it. Only ENOENT means that the marker is
    // absent; other errors leave the question open and are reported as unreadable.
    if (::lstat(native(marker).constData(), &markerStat) == 0) {
        markerThere = true;
    } else if (errno != ENOENT) {
        const int err = errno;
        check.state = SyncRootState::Unreadable;
        check.message = QStringLiteral("The sync-state file %1 cannot be looked at: %2").arg(marker, errnoText(err));
        return check;
    }

    // The inode decides whether this is another folder, and the device only names the kind. With
    // device 5 and inode 100 recorded, 7 and 2 give OtherVolume, 5 and 200 give Replaced, and 7
    // and 100 go on to the marker.
    if (record.valid && check.seen.inode != record.inode) {
        // Another folder: the mount point of a volume that is not mounted,
        // an empty folder made in the old one's place, a copy.
        check.state = check.seen.device != record.device ? SyncRootState::OtherVolume : SyncRootState::Replaced;
        check.message = check.state == SyncRootState::OtherVolume
                            ? QStringLiteral("The sync folder %1 is on another volume than the one synced (is the "
                                             "volume mounted?)")
                                  .arg(root)
                            : QStringLiteral("The sync folder %1 is not the folder that was synced: it was replaced")
                                  .arg(root);
        return check;
    }
    if (!markerThere) {
        check.markerMissing = true;
        // A valid record or existing rows prove an earlier sync, so the missing marker is an
        // alarm. With neither, the state stays Ready and markerMissing tells the caller that this
        // is a fresh folder. An empty holdsRows counts as no rows.
        if (record.valid || (holdsRows && holdsRows())) {
            check.state = SyncRootState::NoMarker;
            check.message = QStringLiteral("The sync folder %1 lacks its sync-state file: it was emptied or its volume "
                                           "is not mounted")
                                .arg(root);
        }
        return check;
    }
    const QString mismatch = markerMismatch(settings, marker);
    if (!mismatch.isEmpty()) {
        check.state = SyncRootState::ForeignMarker;
        check.message = QStringLiteral("The sync folder %1 is not synced: %2").arg(root, mismatch);
    }
    return check;
}

} // namespace YSync
