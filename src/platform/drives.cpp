/*
 * Tells what volume lies under a path: its kind, free space, serving host and identity. driveKind,
 * freeBytes and remoteHostOfPath first climb to an existing ancestor, so they can answer for a
 * path not yet created; volumeIdOf does not, because a missing folder must show up as not valid.
 * Free space and volume ids can each be answered by a replacement function kept in a global behind
 * its own mutex. The scoped classes swap one in and later restore the previous one, so nested
 * scopes must end in reverse order.
 */
#include "drives.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace platform {
namespace {

// statfs magic numbers of the file systems we tell apart.
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kSmb = 0x517B;
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb2 = 0xFE534D42;
constexpr unsigned long kCoda = 0x73757245;
constexpr unsigned long kAfs = 0x5346414F;
constexpr unsigned long kNcp = 0x564C;
constexpr unsigned long kCeph = 0x00C36400;
constexpr unsigned long kNineP = 0x01021997;
constexpr unsigned long kGfs2 = 0x01161970;
constexpr unsigned long kIso9660 = 0x9660;
constexpr unsigned long kUdf = 0x15013346;
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458F6;
constexpr unsigned long kProc = 0x9FA0;
constexpr unsigned long kSysfs = 0x62656572;
constexpr unsigned long kDevpts = 0x1CD1;

bool isNetworkMagic(unsigned long magic)
{
    switch (magic) {
    case kNfs: case kSmb: case kCifs: case kSmb2: case kCoda: case kAfs: case kNcp:
    case kCeph: case kNineP: case kGfs2:
        return true;
    default:
        return false;
    }
}

// The path itself when it exists, else its nearest existing parent.
QByteArray existingAncestor(const QString &path)
{
    if (path.isEmpty())
        return QByteArray();
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // With only "/mnt/a" present, "/mnt/a/b/c" is tried as c, then b, then a. The root is its own
    // parent, which ends the climb; the guard bounds it in any case.
    for (int guard = 0; guard < 4096; ++guard) {
        const QByteArray local = QFile::encodeName(current);
        struct stat st;
        if (::stat(local.constData(), &st) == 0)
            return local;
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return QByteArray();
}

// The entry under /sys/dev/block is a link into the device tree, so ".." leads to the real parent.
// For partition 8:1 the first candidate is absent and the second reads the flag of the whole disk.
// The first file that opens decides; a device with neither counts as not removable.
bool isRemovableDevice(dev_t dev)
{
    const QString base = QStringLiteral("/sys/dev/block/%1:%2/").arg(major(dev)).arg(minor(dev));
    // A partition carries no flag of its own; its disk is the parent folder.
    for (const QString &candidate : {base + QStringLiteral("removable"), base + QStringLiteral("../removable")}) {
        QFile file(candidate);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll().trimmed() == "1";
    }
    return false;
}

QString hostOfMountSource(const QString &source)
{
    // "//nas/media" loses its leading slashes and gives the first part, "nas".
    if (source.startsWith(QLatin1String("//"))) // //host/share
        return source.mid(2).section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    const int colon = source.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return QString();
    // "user@nas:dir" is cut to "user@nas" here, then to "nas" after the last '@'.
    QString host = source.left(colon); // host:/export, user@host:dir
    const int at = host.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        host = host.mid(at + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}

// Undoes the octal escapes (\040 and friends) of the mount table.
QString unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // In "/mnt/My\040Disk" the digits 040 are octal for 32, a blank. Left escaped, such a
        // mount point would not match the plain path. A backslash without three octal digits after
        // it is kept.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

} // namespace

DriveKind driveKind(const QString &path)
{
    const QByteArray local = existingAncestor(path);
    if (local.isEmpty())
        return DriveKind::Other;
    struct statfs fs;
    if (::statfs(local.constData(), &fs) != 0)
        return DriveKind::Other;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    // Network, optical and memory file systems are settled by their magic number alone. What
    // remains is taken to sit on a block device, and only then is sysfs asked.
    if (isNetworkMagic(magic))
        return DriveKind::Remote;
    if (magic == kIso9660 || magic == kUdf)
        return DriveKind::ReadOnly;
    if (magic == kTmpfs || magic == kRamfs || magic == kProc || magic == kSysfs || magic == kDevpts)
        return DriveKind::Other;
    struct stat st;
    if (::stat(local.constData(), &st) == 0 && isRemovableDevice(st.st_dev))
        return DriveKind::Removable;
    return DriveKind::Fixed;
}

bool isRemoteFileSystem(const QString &path)
{
    return driveKind(path) == DriveKind::Remote;
}

namespace {

QMutex g_freeBytesMutex;
FreeBytesSource g_freeBytesSource;

FreeBytesSource exchangeFreeBytesSource(FreeBytesSource source)
{
    // After the swap the parameter holds the old function, which goes back to the caller. It is
    // thus destroyed after the lock is released, not under it.
    QMutexLocker lock(&g_freeBytesMutex);
    std::swap(g_freeBytesSource, source);
    return source;
}

FreeBytesSource currentFreeBytesSource()
{
    QMutexLocker lock(&g_freeBytesMutex);
    return g_freeBytesSource;
}

} // namespace

void setFreeBytesSource(FreeBytesSource source)
{
    exchangeFreeBytesSource(std::move(source));
}

ScopedFreeBytes::ScopedFreeBytes(FreeBytesSource source) : m_previous(exchangeFreeBytesSource(std::move(source))) {}

ScopedFreeBytes::~ScopedFreeBytes()
{
    exchangeFreeBytesSource(std::move(m_previous));
}

qint64 freeBytes(const QString &path)
{
    // The source is a copy taken under the lock but called without it, so it may itself set
    // another source without a deadlock.
    if (const FreeBytesSource source = currentFreeBytesSource())
        return source(path);
    const QByteArray local = existingAncestor(path);
    if (local.isEmpty())
        return -1;
    struct statvfs vfs;
    if (::statvfs(local.constData(), &vfs) != 0)
        return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes. Both are widened first so that the product is 64-bit.
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

QString remoteHostOfPath(const QString &path)
{
    const QByteArray local = existingAncestor(path);
    if (local.isEmpty() || !isRemoteFileSystem(path))
        return QString();
    const QString target = QFile::decodeName(local);
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return QString();
    // Fields: id parent major:minor root mountpoint options [optional...] - fstype source super
    QString bestMount;
    QString bestSource;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // The number of optional fields varies, so the source is located from the "-" separator,
        // two places after it, not by a fixed index.
        const int dash = fields.indexOf("-");
        if (fields.size() < 5 || dash < 0 || dash + 2 >= fields.size())
            continue;
        const QString mountPoint = unescapeMountField(fields[4]);
        // The added slash keeps "/mnt/nas" from matching "/mnt/nas2". The root needs its own test,
        // because "/" plus a slash begins no cleaned path.
        const bool below = target == mountPoint || mountPoint == QLatin1String("/")
                           || target.startsWith(mountPoint + QLatin1Char('/'));
        // The longest mount point wins, so "/mnt/nas" beats "/". At equal length the later line
        // wins, since a later mount on the same point covers the earlier one.
        if (below && mountPoint.size() >= bestMount.size()) {
            bestMount = mountPoint;
            bestSource = unescapeMountField(fields[dash + 2]);
        }
    }
    return hostOfMountSource(bestSource);
}

namespace {

QMutex g_volumeIdMutex;
VolumeIdSource g_volumeIdSource;

VolumeIdSource exchangeVolumeIdSource(VolumeIdSource source)
{
    QMutexLocker lock(&g_volumeIdMutex);
    std::swap(g_volumeIdSource, source);
    return source;
}

} // namespace

ScopedVolumeIds::ScopedVolumeIds(VolumeIdSource source) : m_previous(exchangeVolumeIdSource(std::move(source))) {}

ScopedVolumeIds::~ScopedVolumeIds()
{
    exchangeVolumeIdSource(std::move(m_previous));
}

VolumeId volumeIdOf(const QString &path)
{
    VolumeIdSource source;
    {
        QMutexLocker lock(&g_volumeIdMutex);
        source = g_volumeIdSource;
    }
    if (source)
        return source(path);
    VolumeId id;
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return id;
    id.device = quint64(st.st_dev);
    id.valid = true;
    return id;
}

bool isVolumeMissing(const QString &path, const VolumeId &recorded)
{
    const VolumeId now = volumeIdOf(path);
    if (!now.valid)
        return true;
    // If 2049 was recorded and the folder now reports 2050, the folder is still there but its
    // volume is not.
    return recorded.valid && now.device != recorded.device;
}

} // namespace platform
