/*
 * Gives the plain values of the file service what little behaviour they have: picking a file's
 * current revision, texts for log lines, and the check that keeps paths from the service below a
 * local root. checkRelativeServicePath() judges a path and changes nothing;
 * SharedFolderInfo::prependPath() calls it before joining and then tests the joined result again.
 * registerMetaTypes() makes the values known to Qt by name, which queued signals between threads
 * need.
 */
#include "yftptypes.h"

#include <QDir>

#include <mutex>

namespace Yftp {

Revision File::activeRevision() const
{
    // The first marked revision wins, and the returned copy takes its chunk list along.
    for (const Revision &revision : revisions) {
        if (revision.current)
            return revision;
    }
    return Revision();
}

QString User::deviceNames() const
{
    QString names;
    for (const Device &device : devices)
        names += QLatin1Char('"') + device.name + QLatin1String("\", ");
    // Every device leaves a comma and a blank behind it, so the last pair is cut off; without
    // devices the text is empty and stays so.
    if (names.size() > 2)
        names.chop(2);
    return names;
}

QString Channel::describe() const
{
    // Each arg() fills the lowest marker left, so the calls must stay in the order of the numbers.
    return QStringLiteral("\nWin: [ %1 : %2 ] %3 \nMac: [ %4 : %5 ] %6")
        .arg(winInstaller.md5)
        .arg(winInstaller.size)
        .arg(winInstaller.url)
        .arg(macInstaller.md5)
        .arg(macInstaller.size)
        .arg(macInstaller.url);
}

static bool isControl(QChar c)
{
    const ushort u = c.unicode();
    // The C0 controls and DEL, the C1 range 0x80 to 0x9f, and the Unicode line and paragraph
    // separators, which can break a line as well.
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029;
}

Error checkRelativeServicePath(QStringView relative)
{
    if (relative.isEmpty() || (relative.size() == 1 && relative.at(0) == QLatin1Char('/')))
        return Error();
    // One leading "/" joins the path below its root; a second one would make it absolute.
    const int begin = relative.startsWith(QLatin1Char('/')) ? 1 : 0;
    const int size = int(relative.size());
    int partStart = begin;
    for (int i = begin; i <= size; ++i) {
        // The end counts as one more "/", so the last part is checked like the others: "a/" has an
        // empty last part and is refused.
        const QChar c = i < size ? relative.at(i) : QLatin1Char('/');
        if (c == QLatin1Char('\\'))
            return Error(Error::InvalidRequest,
                         QStringLiteral("Refused path with a backslash from the service: %1").arg(relative));
        if (isControl(c))
            return Error(Error::InvalidRequest, QStringLiteral("Refused path with a control character from the service"));
        if (c != QLatin1Char('/'))
            continue;
        const int length = i - partStart;
        const QChar *part = relative.data() + partStart;
        if (length == 0 || (length == 1 && part[0] == QLatin1Char('.'))
            || (length == 2 && part[0] == QLatin1Char('.') && part[1] == QLatin1Char('.')))
            return Error(Error::InvalidRequest,
                         QStringLiteral("Refused path with an empty, \".\" or \"..\" part from the service: %1")
                             .arg(relative));
        // A drive such as "C:" is looked for in the first part alone, also when a leading "/" was
        // skipped, as in "/C:/x".
        if (partStart == begin && length == 2 && part[1] == QLatin1Char(':') && part[0].isLetter())
            return Error(Error::InvalidRequest, QStringLiteral("Refused absolute path from the service: %1").arg(relative));
        partStart = i + 1;
    }
    return Error();
}

Error checkRelativeServicePath(const QString &relative)
{
    return checkRelativeServicePath(QStringView(relative));
}

Error SharedFolderInfo::prependPath(const QString &root)
{
    const Error check = checkRelativeServicePath(localPath);
    if (check.isError())
        return check;
    QString joined = root + localPath;
    joined.replace(QLatin1String("//"), QLatin1String("/"));
    // The checked parts cannot climb out of the root; this guards the join itself.
    const QString cleanRoot = QDir::cleanPath(root);
    // With the root "/r/u", "/a" gives "/r/u/a" and passes; "a" without its slash gives "/r/ua",
    // which does not start with "/r/u/" and is refused.
    const QString cleanJoined = QDir::cleanPath(joined);
    if (!root.isEmpty() && cleanJoined != cleanRoot
        && !cleanJoined.startsWith(cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/')))
        return Error(Error::InvalidRequest,
                     QStringLiteral("Refused shared folder outside its root: %1").arg(localPath));
    localPath = joined;
    return Error();
}

void registerMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<Yftp::Chunk>("Yftp::Chunk");
        qRegisterMetaType<Yftp::Revision>("Yftp::Revision");
        qRegisterMetaType<Yftp::File>("Yftp::File");
        qRegisterMetaType<Yftp::Folder>("Yftp::Folder");
        qRegisterMetaType<Yftp::Mountpoint>("Yftp::Mountpoint");
        qRegisterMetaType<Yftp::Device>("Yftp::Device");
        qRegisterMetaType<Yftp::User>("Yftp::User");
        qRegisterMetaType<Yftp::SharedFolderInfo>("Yftp::SharedFolderInfo");
        qRegisterMetaType<Yftp::YShareFolderStartRequest>("Yftp::YShareFolderStartRequest");
        qRegisterMetaType<Yftp::ErrorDocument>("Yftp::ErrorDocument");
        qRegisterMetaType<Yftp::Channel>("Yftp::Channel");
        qRegisterMetaType<Yftp::ModeListFolder>("Yftp::ModeListFolder");
        qRegisterMetaType<Yftp::FileMetaData>("Yftp::FileMetaData");
        // The same type under its unqualified name, for signatures that spell it without the
        // namespace.
        qRegisterMetaType<Yftp::FileMetaData>("FileMetaData");
    });
}

} // namespace Yftp
