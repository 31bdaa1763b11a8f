/*
 * Makes folders and files with owner-only rights and replaces file contents through a temporary
 * file.
 */
#include "privatefiles.h"

#include "runtimedirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool makePrivateDir(const QString &path)
{
    const QString absolute = QDir(path).absolutePath();
    // An empty path would otherwise mean the current folder. Parents made here get ordinary
    // rights; only the last folder is made private.
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(absolute).absolutePath()))
        return false;
    return ensure_private_dir(absolute);
}

bool makePrivateFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // No O_TRUNC, so existing contents survive. The mode counts only for a new file, which is why
    // fchmod follows.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    // QSaveFile keeps the rights of the file it replaces, so the target is
    // made private first; its new contents never exist with wider rights.
    if (!makePrivateFile(path))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // After a short write nothing is committed, and the old contents stay.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit() && makePrivateFile(path);
}

int permissionBits(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type, but keeps the set-id and sticky bits.
    return int(info.st_mode & 07777);
}

} // namespace platform
