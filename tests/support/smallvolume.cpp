#include "smallvolume.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char kFiller[] = "/.filler";

} // namespace

SmallVolume::SmallVolume(const QString &folder, qint64 bytes) : m_folder(folder)
{
    if (!QDir().mkpath(folder)) {
        m_why = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    const QByteArray options = QByteArrayLiteral("size=") + QByteArray::number(bytes) + QByteArrayLiteral(",mode=700");
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        != 0) {
        m_why = QStringLiteral("mounting a tmpfs on %1 was refused: %2")
                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

SmallVolume::~SmallVolume()
{
    if (m_bound)
        ::umount2(QFile::encodeName(m_place).constData(), MNT_DETACH);
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

bool SmallVolume::bindTo(const QString &place)
{
    if (!m_mounted || m_bound || !QDir().mkpath(place))
        return false;
    if (::mount(QFile::encodeName(m_folder).constData(), QFile::encodeName(place).constData(), nullptr, MS_BIND,
                nullptr)
        != 0)
        return false;
    m_place = place;
    m_bound = true;
    return true;
}

bool SmallVolume::unbind()
{
    if (!m_bound || ::umount2(QFile::encodeName(m_place).constData(), 0) != 0)
        return false;
    m_bound = false;
    return true;
}

bool SmallVolume::fill()
{
    if (!m_mounted)
        return false;
    const int fd = ::open(QFile::encodeName(m_folder + QLatin1String(kFiller)).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Large pieces first, then single bytes, so that not one byte is left.
    // A program writing on the volume meanwhile can give space back just after
    // the last refused write (a database rolling back a transaction the full
    // disk broke truncates its file and removes its journal): the filler then
    // takes that space too, until the volume is seen full right after a
    // refused write.
    static const QByteArray block(64 * 1024, 'f');
    bool full = false;
    for (int round = 0; round < 1000 && !full; ++round) {
        int refused = errno = 0;
        for (int size = block.size(); size >= 1; size /= 2) {
            for (int i = 0; i < 1 << 20; ++i) {
                if (::write(fd, block.constData(), size_t(size)) < 0) {
                    refused = errno;
                    break;
                }
            }
        }
        if (refused != ENOSPC)
            break;
        full = freeBytes() == 0;
    }
    ::close(fd);
    return full;
}

void SmallVolume::release()
{
    QFile::remove(m_folder + QLatin1String(kFiller));
}

qint64 SmallVolume::freeBytes() const
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(m_folder).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace testsupport
