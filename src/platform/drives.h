#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace platform {

// The kind of volume that holds a path, read from statfs. The numbers are the
// client's drive kinds: 0 fixed, 1 removable, 2 read-only (optical),
// 3 remote (network file system), 4 anything else (memory, pseudo or unknown).
enum class DriveKind { Fixed = 0, Removable = 1, ReadOnly = 2, Remote = 3, Other = 4 };

// A path that does not exist is judged by its nearest existing parent folder.
DriveKind driveKind(const QString &path);
bool isRemoteFileSystem(const QString &path);

// Bytes free for the caller on the volume of the path's nearest existing
// folder (statvfs), or -1 when that cannot be read. Answered by the source
// set with setFreeBytesSource while there is one.
qint64 freeBytes(const QString &path);

// Puts another answer of freeBytes in place (tests: a full or a nearly full
// volume); an empty function puts statvfs back. Thread-safe.
using FreeBytesSource = std::function<qint64(const QString &path)>;
void setFreeBytesSource(FreeBytesSource source);

// Sets a source for its lifetime and puts the one before it back.
class ScopedFreeBytes
{
public:
    explicit ScopedFreeBytes(FreeBytesSource source);
    ~ScopedFreeBytes();
    ScopedFreeBytes(const ScopedFreeBytes &) = delete;
    ScopedFreeBytes &operator=(const ScopedFreeBytes &) = delete;

private:
    FreeBytesSource m_previous;
};

// The host of the network file system that holds the path, from the mount
// table ("host:/export", "//host/share", "user@host:dir"); empty for local
// volumes or when it cannot be told.
QString remoteHostOfPath(const QString &path);

// The volume that holds a folder, as recorded when a sync starts: the device
// number of the folder itself (stat). Not valid when the folder cannot be read.
struct VolumeId
{
    quint64 device = 0;
    bool valid = false;
};
VolumeId volumeIdOf(const QString &path);

// Puts another answer of volumeIdOf in place (tests: a folder on another
// volume); an empty function puts stat back. Thread-safe.
using VolumeIdSource = std::function<VolumeId(const QString &path)>;

// Sets a source for its lifetime and puts the one before it back.
class ScopedVolumeIds
{
public:
    explicit ScopedVolumeIds(VolumeIdSource source);
    ~ScopedVolumeIds();
    ScopedVolumeIds(const ScopedVolumeIds &) = delete;
    ScopedVolumeIds &operator=(const ScopedVolumeIds &) = delete;

private:
    VolumeIdSource m_previous;
};

// Whether the volume a folder lives on has gone: the folder no longer exists,
// or it now lies on another device than the one recorded (its volume was
// unmounted and only the mount point is left, which "/" always offers). With
// a recorded id that is not valid, only the folder's existence counts.
bool isVolumeMissing(const QString &path, const VolumeId &recorded);

} // namespace platform
