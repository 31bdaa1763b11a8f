#pragma once

// The values the file service answers with. They are plain values: copying
// one copies every field, nested lists included. The XML readers that fill
// them live with the file-service client (yftpxml.h there), and so do the
// reading constructors below: only code linked with that client calls them.

#include "error.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <vector>

class QXmlStreamReader;

namespace Yftp {

// One checksummed piece of a file revision ("chunk").
struct Chunk
{
    Chunk() = default;
    // Reads the element from the reader, as the matching reader of yftpxml.h does.
    explicit Chunk(QXmlStreamReader &reader);

    qint64 length = -1;
    qint64 start = -1;
    QString checksum;
};

// One revision of a file ("currentRevision", "latestRevision" or "revision").
struct Revision
{
    Revision() = default;
    explicit Revision(QXmlStreamReader &reader);

    int number = 0;
    QString state;
    QDateTime created;
    QDateTime modified;
    QDateTime updated;
    QString mime;
    QString mstyle;
    qint64 size = 0;
    QString md5;
    bool current = false; // came as "currentRevision"
    bool latest = false;  // came as "latestRevision"
    std::vector<Chunk> chunks;
};

// A stored file ("file").
struct File
{
    File() = default;
    explicit File(QXmlStreamReader &reader);

    QString name;
    bool deleted = false;
    QString uuid;
    QString abspath;
    QString path;
    std::vector<Revision> revisions;

    // The revision that came as "currentRevision"; a default revision
    // (number 0, empty state) when there is none.
    Revision activeRevision() const;
};

// A folder tree ("folder").
struct Folder
{
    Folder() = default;
    explicit Folder(QXmlStreamReader &reader);

    QString name;
    bool deleted = false;
    QString path;
    QString abspath;
    std::vector<Folder> folders;
    std::vector<File> files;
};

// A backed-up folder of a device ("mountPoint").
struct Mountpoint
{
    Mountpoint() = default;
    explicit Mountpoint(QXmlStreamReader &reader);

    QString name;
    bool deleted = false;
    QString path;
    QString abspath;
    qint64 size = 0;
    QDateTime modified;
    QString device;
    QString user;
    std::vector<Folder> folders;
    std::vector<File> files;
};

// A device of the account ("device").
struct Device
{
    Device() = default;
    explicit Device(QXmlStreamReader &reader);

    QString name;
    QString type;
    QString sid;
    qint64 size = 0;
    QDateTime modified;
    QString user;
    std::vector<Mountpoint> mountpoints;
};

// The account record ("user").
struct User
{
    User() = default;
    explicit User(QXmlStreamReader &reader);

    enum BusinessRole { NoRole = 0, Admin = 1, Member = 2 };

    QString userName;
    QString accountType;
    bool locked = false;
    qint64 capacity = 0;
    int maxDevices = 0;
    int maxMobileDevices = 0;
    qint64 usage = 0;
    bool readLocked = false;
    bool writeLocked = false;
    bool soonTerminated = false;
    // The account's lock state as an Error (codes 43 to 53), code 0 when unlocked.
    Error lockError;
    bool quotaWriteLocked = false;
    bool syncEnabled = false;
    bool folderSharingEnabled = false;
    QString businessName;
    int businessRole = NoRole;
    std::vector<Device> devices;

    // The account's Error: the lock error.
    const Error &error() const { return lockError; }
    // "\"a\", \"b\"" for the devices a and b; for log lines.
    QString deviceNames() const;
};

// One shared folder of a share list ("sharedFolder").
struct SharedFolderInfo
{
    QString operationType;
    QString operation;
    QString title;
    QString status;
    QString uuid;
    QString path;      // the remote path, rewritten into the local user's sync area
    QString localPath; // the path below the local sync root
    QString owner;
    QStringList members;

    // Puts root in front of the local path and collapses "//". The local
    // path must be a safe relative path (no "..", "." or empty parts, no
    // backslashes or control characters); otherwise nothing changes and the
    // error says why.
    Error prependPath(const QString &root);
};

// The answer to starting a folder share.
struct YShareFolderStartRequest
{
    YShareFolderStartRequest() = default;
    explicit YShareFolderStartRequest(QXmlStreamReader &reader);

    bool ok = false;
    QString webGuiUrl;
    QString reserved;
    QString path;
    QString uuid;
    QString title;
    QDateTime time;
    QString host;
};

// The body of an error answer ("error").
struct ErrorDocument
{
    int code = 0;
    QString message;
    QString reason;
    QString hostname;
    QString requestId; // "x-id"
    QString cause;
};
using ServerError = ErrorDocument;

// One downloadable file of an update channel ("bin" or "script").
struct ChannelFile
{
    ChannelFile() = default;
    explicit ChannelFile(QXmlStreamReader &reader);

    QString url;
    qint64 size = 0;
    QString md5;
    QString name;
};

// An update channel as the software-update server describes it.
struct Channel
{
    Channel() = default;
    explicit Channel(QXmlStreamReader &reader);

    QString version;
    ChannelFile winInstaller;
    ChannelFile winScript;
    ChannelFile macInstaller;
    ChannelFile macScript;
    bool forceUpdate = false;

    // "\nWin: [ md5 : size ] url \nMac: [ md5 : size ] url"; for log lines.
    QString describe() const;
};

// One folder of a recursive "list" answer.
struct ModeListFolder
{
    QString name;
    QString path;
    bool deleted = false;
    QString extra;
};

// The description of a local file that backup, upload and download pass around.
struct FileMetaData
{
    uint created = 0;  // seconds since 1970, UTC
    uint modified = 0; // seconds since 1970, UTC
    int queue = -1;    // the download job on return; -1 for downloads of the sync engine
    QString localPath;
    QString currentPath; // where the file is now, when not empty
    // The folder a download writes inside, never leaving it through a link;
    // empty: the local path's own folder.
    QString confinedTo;
    QString remotePath;
    qint64 size = 0;
    QString checksum; // MD5, hex
    int id = -1;      // the caller's id of a download
    int revision = 0;
    int flags = 0;
};

// The full path of a listed element: its parent path, "/" and its name.
inline QString fullPath(const File &file) { return file.path + QLatin1Char('/') + file.name; }
inline QString fullPath(const Folder &folder) { return folder.path + QLatin1Char('/') + folder.name; }

// Checks a path that the service hands us before it is joined below a local
// root: it must be relative, with "/" separators and without "..", ".",
// empty parts, backslashes or control characters. An empty path is the root
// itself and passes.
Error checkRelativeServicePath(const QString &relative);
Error checkRelativeServicePath(QStringView relative);

// Registers the values above as meta types, under their qualified names.
// Safe to call more than once.
void registerMetaTypes();

} // namespace Yftp

Q_DECLARE_METATYPE(Yftp::Chunk)
Q_DECLARE_METATYPE(Yftp::Revision)
Q_DECLARE_METATYPE(Yftp::File)
Q_DECLARE_METATYPE(Yftp::Folder)
Q_DECLARE_METATYPE(Yftp::Mountpoint)
Q_DECLARE_METATYPE(Yftp::Device)
Q_DECLARE_METATYPE(Yftp::User)
Q_DECLARE_METATYPE(Yftp::SharedFolderInfo)
Q_DECLARE_METATYPE(Yftp::YShareFolderStartRequest)
Q_DECLARE_METATYPE(Yftp::ErrorDocument)
Q_DECLARE_METATYPE(Yftp::Channel)
Q_DECLARE_METATYPE(Yftp::ModeListFolder)
Q_DECLARE_METATYPE(Yftp::FileMetaData)
