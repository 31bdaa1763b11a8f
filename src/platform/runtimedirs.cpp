/*
 * Creates or checks folders that only the current user can enter, and builds the per-user runtime
 * and temporary folders on that check. Both pickers hand out a path only after ensure_private_dir
 * accepted it. The runtime folder goes under XDG_RUNTIME_DIR when that is usable and otherwise
 * under the temporary root, where a failure gives a warning and an empty string. Nothing is
 * cached, so every call repeats the checks.
 */
#include "runtimedirs.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The system temporary folder, read the way Qt reads it (TMPDIR, else /tmp).
QString temp_root()
{
    return QDir::tempPath();
}

// "<temp>/<name>" made private, or empty (with a warning) when it cannot be.
QString private_temp_subdir(const QString &name, const char *what)
{
    const QString dir = temp_root() + QLatin1Char('/') + name;
    QString error;
    if (ensure_private_dir(dir, &error))
        return dir;
    qWarning("No private %s folder: %s", what, qPrintable(error));
    return QString();
}

} // namespace

bool ensure_private_dir(const QString &path, QString *error)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        set_error(error, QStringLiteral("not an absolute path: %1").arg(path));
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure: the checks below decide whether what is there will do. One level is
    // made, so a missing parent fails here.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        set_error(error, QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    struct stat st {};
    // lstat does not follow a link at the path itself, so a symbolic link fails the folder test
    // below.
    if (::lstat(native.constData(), &st) != 0) {
        set_error(error, QStringLiteral("cannot inspect %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error(error, QStringLiteral("%1 is not a folder").arg(path));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        set_error(error, QStringLiteral("%1 belongs to another user").arg(path));
        return false;
    }
    // 0077 picks the group and other bits: 0755 leaves 0055 and is tightened, 0700 leaves 0 and
    // needs no chmod.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        set_error(error, QStringLiteral("cannot make %1 private: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    return true;
}

QString private_runtime_dir()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(xdg);
        // A folder with a looser mode is not tightened here, unlike in ensure_private_dir; it
        // selects the fallback.
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
            && (st.st_mode & 0077) == 0) {
            const QString dir = QDir::cleanPath(xdg) + QStringLiteral("/yelvo");
            if (ensure_private_dir(dir))
                return dir;
        }
    }
    return private_temp_subdir(QStringLiteral("yelvo-runtime-%1").arg(::geteuid()), "runtime");
}

QString private_temp_dir()
{
    return private_temp_subdir(QStringLiteral("yelvo-%1").arg(::geteuid()), "temporary");
}

} // namespace platform
