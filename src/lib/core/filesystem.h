#pragma once

#include "fileio.h"
#include "ipaddress.h"
#include "utils.h" // collapse_space_before_slash and the other text helpers

#include <QFileInfo>
#include <QIODevice>
#include <QString>
#include <QStringList>

class QFile;
class QFileDevice;

// The helpers through which the client touches local files. Paths use "/" as
// separator. None of them throws; failures answer false, -1, an empty value
// or the input unchanged, and write a line to qDebug.
namespace FileSystem {

// Path kinds, stored in records by their texts.
enum PathTypes { Invalid = 0, Local = 1, External = 2, Remote = 3 };

// --- path forms (pure text functions) ---------------------------------------

// The Windows long form: "\\?\" + path with "\" separators ("\\?\UNC\" for a
// "//server/share" path), white space before a separator collapsed to one blank.
QString LongPath(const QString &path);
// The long name of a path with 8.3 short components; there are no short names
// here, so the path comes back unchanged.
QString LongPathName(const QString &path);
// The 8.3 short name of a path; unchanged here (no short names).
QString ShortPathName(const QString &path);
// "C:/" for "c:/x"-style paths (first two characters a drive letter and
// colon), else "/".
QString DriveLetter(const QString &path);

// --- path kinds --------------------------------------------------------------

// 3 for "//host" or "\\host" paths and paths on network file systems, else 1.
int PathType(const QString &path);
QString PathTypeName(int type);
int PathTypeFromName(const QString &name); // case-sensitive inverse, else 0
// The address of the host that holds the path: "127.0.0.1" for local paths,
// the host's (last listed) address for network paths, invalid when the path
// does not exist or the host does not resolve.
Network::IPAddress GetIpForPath(const QString &path);

// --- tests -------------------------------------------------------------------

bool Exists(const QString &path);
bool ExistsAnyNormalization(const QString &path);
// The entry itself is a folder, or (for a link) what it points to is one.
bool IsDir(const QString &path);
// The entry itself is a folder (a link to one is not).
bool IsDirectory(const QString &path);
// A folder that lists no readable file or folder (hidden ones included,
// links not counted); false for a path that is not a folder.
bool IsEmptyDir(const QString &path);
// The last name begins with "."; a path that cannot be read also counts.
bool IsHidden(const QString &path);
// Devices, sockets and pipes: entries no backup should touch.
bool IsSystem(const QString &path);
// Strictly below parent (prefix parent + "/", compared case-sensitively: on
// Linux two names that differ only in case are different files).
bool IsSubPath(const QString &parent, const QString &path);
qint64 FileSize(const QFileInfo &info);
// The modification time in milliseconds since 1970 (UTC), following a link
// as QFileInfo::lastModified does; 0 when the file is not there. Read
// without a local date in between: converting one makes the C library look
// at the zone file again each time.
qint64 ModifiedMs(const QFileInfo &info);
// Bytes free for the caller on the volume of the path; -1 when unknown.
qint64 FreeSpace(const QString &path);
// Names in the folder without "." and ".."; empty when it cannot be listed.
QStringList ListDir(const QString &folder);

// --- changes (true on success) -------------------------------------------------

// The file system the changes below go through: the real one unless a test
// (or a caller) put another in its place. SetBackend(nullptr) restores the real one.
std::shared_ptr<yfs::FileSystem> Backend();
void SetBackend(std::shared_ptr<yfs::FileSystem> backend);
// Puts a file system in place for its lifetime.
class ScopedBackend
{
public:
    explicit ScopedBackend(std::shared_ptr<yfs::FileSystem> backend);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;

private:
    std::shared_ptr<yfs::FileSystem> m_previous;
};

// The changes below come in two forms: a bool one through Backend(), and one
// that takes the file system and reports why it failed (codes 6 no space,
// 7 permission, 10 missing, 11 name too long, 30 not open, 4 other).

bool MakePath(const QString &folder);
// Copies a file. Any failed or short read or write fails the copy, and the
// target is left as it was (the copy is written beside it and renamed into place).
bool CopyFile(const QString &source, const QString &target);
Error CopyFile(yfs::FileSystem &fs, const QString &source, const QString &target);
// Renames, or copies and then deletes the source when a rename cannot cross
// volumes; an incomplete copy never deletes the source.
bool Move(const QString &source, const QString &target);
Error Move(yfs::FileSystem &fs, const QString &source, const QString &target);
// Rename never replaces an existing entry at the new path.
bool Rename(const QString &oldPath, const QString &newPath);
Error Rename(yfs::FileSystem &fs, const QString &oldPath, const QString &newPath);
bool RenamePath(const QString &oldPath, const QString &newPath);
bool RenameFile(const QString &oldPath, const QString &newPath);
// Deletes the entry. force = false sends a path of up to 260 characters to the
// Trash (recoverable); longer paths, paths ending in a blank and forced
// deletes are removed for good. True when the entry is gone.
bool Remove(const QString &path, bool force);
bool RemoveRecursively(const QString &path);
// Removes one file, link or empty folder.
bool RemoveEntry(const QString &path);
Error RemoveEntry(yfs::FileSystem &fs, const QString &path);
// Hidden means a leading "."; true when the path is hidden already, otherwise
// nothing can be changed here and the call reports false.
bool SetHidden(const QString &path);
bool SetModified(const QString &path, qint64 seconds);
bool SetDeviceModified(QFileDevice *file, uint seconds);
// Opens the file; when that fails, tries its name in normalisation form D.
bool Open(QFile *file, QIODevice::OpenMode mode);

// --- process-wide switches -------------------------------------------------------

// While deletion is off, Remove deletes nothing and answers false.
void SetDeletionEnabled(bool enabled);
bool IsDeletionEnabled();
// The local root of the running sync ("" when none).
void SetSyncRoot(const QString &path);
QString SyncRoot();

} // namespace FileSystem

// Same as FileSystem::LongPathName.
QString long_path_name_win32(const QString &path);

// folder + "/iconshared.ico" with every "/" turned into "\".
QString shared_icon_path(const QString &folder);
// a.tar.gz with X gives a.tarX.gz; .bashrc with X gives X.bashrc.
QString insert_before_extension(const QString &name, const QString &text);
// "first \ second".
QString join_backslash_pair(const QPair<QString, QString> &pair);

// The next name for a conflicting copy: report.txt -> report(Conflicted).txt ->
// report(Conflicted 1).txt -> report(Conflicted 2).txt. A name whose marker
// cannot be counted further comes back unchanged (a caller that repeats the
// step stops when the name no longer changes).
QString next_conflict_name(const QString &name);
// The same for the last "/" section of a path.
QString next_conflict_path(const QString &path);

// The user's Links folder; there is none here, so "" (after "ERROR. NO SUCH KEY").
QString links_folder_path();
// Gives the folder a custom icon: its "desktop.ini" record (platform/foldericon.h).
bool set_folder_custom_icon(const QString &folder, const QString &iconFile);

namespace Yelvo {
enum drive_type { DriveFixed = 0, DriveRemovable = 1, DriveReadOnly = 2, DriveRemote = 3, DriveOther = 4 };
drive_type get_drive_type(const QString &path);
} // namespace Yelvo
