/*
 * Stores a folder's icon in a small ini record inside the folder and reads it back. Reading goes
 * from hasFolderIcon through readRecord, which limits what it will open, to parseFolderIconRecord,
 * which works on bytes alone. setFolderIcon writes a whole new record beside the old one and
 * renames it into place, so readers see either the old or the new one; keys of an earlier record
 * are not carried over.
 */
#include "foldericon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A record is a few lines; anything far larger is not one.
constexpr qint64 MaxRecordBytes = 64 * 1024;

QString recordPath(const QString &folder)
{
    return folder + QLatin1Char('/') + folderIconRecordName();
}

bool isFolder(const QString &folder)
{
    // isDir follows links, so a link to a folder passes the first test and is turned down by the
    // second.
    const QFileInfo info(folder);
    return info.isDir() && !info.isSymLink();
}

// Reads the record without following a link at its name.
bool readRecord(const QString &path, QByteArray *bytes)
{
    // O_NONBLOCK keeps the open from waiting when a named pipe has the record's name. The type and
    // size are then checked on the open descriptor, so they describe the very file that is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxRecordBytes) {
        ::close(fd);
        return false;
    }
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The limit is applied again here because the file may grow after fstat.
        if (n <= 0 || out.size() + n > MaxRecordBytes)
            break;
        out.append(buffer, int(n));
    }
    ::close(fd);
    *bytes = out;
    return true;
}

// A value no file name can be: control characters (NUL included, which
// ends a name's bytes) or half of a surrogate pair.
bool unusableValue(const QString &value)
{
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
        // A high half followed by a low half is one valid character, so both units are stepped
        // over. A half that reaches the test below stands alone.
        if (c.isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return true;
    }
    return false;
}

} // namespace

QString folderIconRecordName()
{
    return QStringLiteral("desktop.ini");
}

QString parseFolderIconRecord(const QByteArray &record)
{
    QByteArray text = record;
    // A record written by the other desktop may be UTF-16 with its byte order mark.
    QString decoded;
    // The two mark bytes are skipped and the rest is counted in 16-bit units, so an odd last byte
    // is dropped.
    if (text.startsWith("\xff\xfe"))
        decoded = QString::fromUtf16(reinterpret_cast<const char16_t *>(text.constData() + 2), (text.size() - 2) / 2);
    else
        decoded = QString::fromUtf8(text.startsWith("\xef\xbb\xbf") ? text.mid(3) : text);
    bool inSection = false;
    QString iconFile;
    QString iconResource;
    const QStringList lines = decoded.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inSection = line.compare(QLatin1String("[.ShellClassInfo]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // A bad value is passed over, so a good one from an earlier line stays in force.
        if (unusableValue(value))
            continue;
        // The last usable line of a key wins. IconResource carries an icon index after its last
        // comma, so "a,b.ico,3" gives "a,b.ico". IconFile is preferred at the end, whatever the
        // order of the lines.
        if (name.compare(QLatin1String("IconFile"), Qt::CaseInsensitive) == 0)
            iconFile = value;
        else if (name.compare(QLatin1String("IconResource"), Qt::CaseInsensitive) == 0)
            iconResource = value.left(value.lastIndexOf(QLatin1Char(',')) >= 0 ? value.lastIndexOf(QLatin1Char(','))
                                                                               : value.size());
    }
    return !iconFile.isEmpty() ? iconFile : iconResource.trimmed();
}

bool setFolderIcon(const QString &folder, const QString &iconFile)
{
    // A line break in the name would start a new line in the record, which the parser could take
    // for another key.
    if (!isFolder(folder) || iconFile.isEmpty() || iconFile.contains(QLatin1Char('\n'))
        || iconFile.contains(QLatin1Char('\r')))
        return false;
    const QByteArray record = QByteArrayLiteral("[.ShellClassInfo]\r\nIconFile=") + iconFile.toUtf8()
                              + QByteArrayLiteral("\r\nIconIndex=0\r\n");
    // The temporary file lies in the same folder because rename cannot cross file systems. Until
    // the rename succeeds, a failure deletes it and leaves the old record untouched.
    QTemporaryFile temporary(folder + QStringLiteral("/.desktop.ini-XXXXXX.tmp"));
    temporary.setAutoRemove(true);
    if (!temporary.open() || temporary.write(record) != record.size() || !temporary.flush())
        return false;
    temporary.close();
    // rename(2) replaces whatever entry has the name, a link included, and
    // never writes through it.
    if (::rename(QFile::encodeName(temporary.fileName()).constData(),
                 QFile::encodeName(recordPath(folder)).constData())
        != 0)
        return false;
    temporary.setAutoRemove(false);
    // QTemporaryFile creates its file for the owner alone; this lets other users read the record
    // too.
    QFile::setPermissions(recordPath(folder), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

bool hasFolderIcon(const QString &folder, QString *iconFile)
{
    QByteArray bytes;
    if (!isFolder(folder) || !readRecord(recordPath(folder), &bytes))
        return false;
    const QString icon = parseFolderIconRecord(bytes);
    if (icon.isEmpty())
        return false;
    if (iconFile)
        *iconFile = icon;
    return true;
}

bool clearFolderIcon(const QString &folder)
{
    const QString path = recordPath(folder);
    // unlink removes the entry itself, not what a link points to. A record that was not there
    // counts as cleared.
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return true;
    return errno == ENOENT;
}

} // namespace platform
